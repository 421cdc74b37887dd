// What both browser tests share: waiting with a deadline, the port, the
// example server's answer, a process's end, and the test project's tree.
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

// The test project's files are this user's alone, whatever umask the test was
// started with: start refuses what others may write.
process.umask(0o022);

export const TOP = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
export const REFUSAL = "A tolvane is running that this launcher did not start; stop it where it was started.";

export async function waitFor(what, condition, limitMs = 15000) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    if (await condition()) return;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

export function portOpen() {
  return new Promise((resolve) => {
    const socket = net.connect({ host: "127.0.0.1", port: 9124 });
    socket.once("connect", () => (socket.destroy(), resolve(true)));
    socket.once("error", () => resolve(false));
  });
}

export async function httpAnswer() {
  try {
    const response = await fetch("http://127.0.0.1:9124/");
    return response.ok ? await response.json() : null;
  } catch {
    return null;
  }
}

export function processGone(pid) {
  try {
    process.kill(pid, 0);
    return false;
  } catch (e) {
    return e.code === "ESRCH";
  }
}

// A temporary tree, by its real path as the launcher reports it (on a Mac
// os.tmpdir() is under /var, a link into /private), with a launcher folder
// whose name is not ASCII, holding the example server and a packaged server
// that runs it, so that launched_via carries that name back to the extension.
export function projectTree(prefix) {
  const root = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), prefix)));
  const host = path.join(root, "project", "hôst-ünïcode");
  fs.mkdirSync(host, { recursive: true });
  fs.copyFileSync(path.join(TOP, "examples/server.py"), path.join(host, "server.py"));
  fs.writeFileSync(path.join(host, "tolvane-server"), '#!/bin/sh\nexec python3 "$(dirname "$0")/server.py"\n', { mode: 0o755 });
  return { root, host };
}

// Replaced by rename, never rewritten: a host the browser started last may
// still be running it (ETXTBSY).
function replaceFile(file, data) {
  fs.writeFileSync(`${file}.new`, data, { mode: 0o755 });
  fs.chmodSync(`${file}.new`, 0o755);
  fs.renameSync(`${file}.new`, file);
}

// The launcher's whole job as the extension sees it, in the tree of
// projectTree: `send` one message (its reply, or it throws with the browser's
// error text), `sendAll` several at once (each answer: {reply} or {browserError}),
// `startServer` the extension's own (its reply, or {thrown}).
export async function theWholeJob(t, { send, sendAll, startServer, host }) {
  const launchedVia = path.join(host, "tolvane-server");
  let pid;

  await t.test("status with nothing running", async () => {
    assert.deepEqual(await send({ command: "status" }), { ok: true, running: false, pid: null });
  });

  await t.test("start, then the server answers HTTP", async () => {
    const reply = await send({ command: "start" });
    pid = reply.pid;
    assert.ok(Number.isInteger(pid) && pid > 1, `no pid in ${JSON.stringify(reply)}`);
    assert.deepEqual(reply, { ok: true, running: true, pid, launched_via: launchedVia });
    let answer = null;
    await waitFor("the example server to answer", async () => (answer = await httpAnswer()) !== null);
    assert.deepEqual(answer, { name: "tolvane", status: "ok", pid });
  });

  await t.test("status names the PID", async () => {
    assert.deepEqual(await send({ command: "status" }), { ok: true, running: true, pid });
  });

  await t.test("an unknown command word gets the status reply", async () => {
    assert.deepEqual(await send({ command: "restart" }), { ok: true, running: true, pid });
  });

  await t.test("start again answers already running", async () => {
    assert.deepEqual(await send({ command: "start" }), { ok: true, running: true, pid, already_running: true });
  });

  await t.test("stop, then the server is gone", async () => {
    assert.deepEqual(await send({ command: "stop" }), { ok: true, running: false, stopped_pid: pid });
    await waitFor("the port to close", async () => !(await portOpen()));
    await waitFor("the server process to end", () => processGone(pid));
  });

  await t.test("stop again", async () => {
    assert.deepEqual(await send({ command: "stop" }), { ok: true, running: false });
  });

  await t.test("the extension's startServer() returns once its own server answers", async () => {
    const reply = await startServer();
    assert.ok(reply.ok && Number.isInteger(reply.pid) && "launched_via" in reply, JSON.stringify(reply));
    // No wait here: startServer() has waited already.
    assert.deepEqual(await httpAnswer(), { name: "tolvane", status: "ok", pid: reply.pid });
    assert.deepEqual(await send({ command: "stop" }), { ok: true, running: false, stopped_pid: reply.pid });
    await waitFor("the server process to end", () => processGone(reply.pid));
    await waitFor("the port to close", async () => !(await portOpen()));
  });

  await t.test("several starts at once launch one server", async () => {
    const answers = await sendAll(Array.from({ length: 6 }, () => ({ command: "start" })));
    const replies = answers.map((a) => {
      if (a.browserError) throw new Error(`the browser reported: ${a.browserError}`);
      return a.reply;
    });
    const launched = replies.filter((r) => "launched_via" in r);
    assert.equal(launched.length, 1, JSON.stringify(replies));
    const started = launched[0].pid;
    for (const r of replies)
      if (!("launched_via" in r)) assert.deepEqual(r, { ok: true, running: true, pid: started, already_running: true });
    assert.deepEqual(await send({ command: "stop" }), { ok: true, running: false, stopped_pid: started });
    await waitFor("the server process to end", () => processGone(started));
    await waitFor("the port to close", async () => !(await portOpen()));
  });

  await t.test("a server started by hand is reported and left alone", async () => {
    const byHand = spawn("python3", [path.join(host, "server.py")], { stdio: "ignore" });
    try {
      await waitFor("the hand-started server to answer", async () => (await httpAnswer()) !== null);
      // Linux names the listener by its command name and PID; a Mac says only that another program listens.
      const detail =
        process.platform === "linux"
          ? `another program listens on 127.0.0.1:9124: ${fs.readFileSync(`/proc/${byHand.pid}/comm`, "utf8").trim()} (PID ${byHand.pid})`
          : "another program listens on 127.0.0.1:9124";
      assert.deepEqual(await send({ command: "status" }), { ok: true, running: true, pid: null, external: true, detail });
      assert.deepEqual(await send({ command: "stop" }), { ok: false, running: true, external: true, error: REFUSAL, detail });
      assert.equal(byHand.exitCode, null, "the hand-started server was stopped");
    } finally {
      byHand.kill("SIGTERM");
      await new Promise((r) => (byHand.exitCode !== null ? r() : byHand.once("exit", r)));
    }
    await waitFor("the port to close", async () => !(await portOpen()));
  });

  await t.test("a start that fails reaches the extension as a reply", async () => {
    fs.chmodSync(launchedVia, 0o644);
    assert.deepEqual(await send({ command: "start" }), { ok: false, error: `${launchedVia}: Permission denied` });
    assert.equal(fs.existsSync(path.join(host, ".tolvane.pid")), false);
  });
}

// Broken launchers and hosts, the rows of --check's table that are the same in
// every browser: `edit` changes the manifest's JSON.
export function hostRows({ launcherPath, edit, host }) {
  const replace = replaceFile;
  const hostScript = (body) => replace(launcherPath, `#!/bin/sh\n${body}\n`);
  return [
    ["a launcher that is not executable", () => fs.chmodSync(launcherPath, 0o644)],
    ["a folder as the launcher", () => edit((m) => ({ ...m, path: host }))],
    ["a missing interpreter", () => replace(launcherPath, "#!/nonexistent/interpreter\n")],
    ["fewer than 4 bytes, then an exit", () => hostScript("printf 'ab'")],
    ["a body cut short, then an exit", () => hostScript("printf '\\020\\000\\000\\000{}'")],
    ["a frame over 1 MiB", () => hostScript(
      `exec python3 -c 'import sys; b = b"\\"" + b"x" * (1024 * 1024 + 8) + b"\\""; ` +
      `sys.stdout.buffer.write(len(b).to_bytes(4, "little") + b)'`)],
    ["bytes after the frame", () => hostScript("printf '\\002\\000\\000\\000{}trailing'")],
    ["a reply, then exit status 1", () => hostScript("printf '\\002\\000\\000\\000{}'; exit 1")],
    ["the message read, a reply, then exit status 1", () =>
      hostScript("head -c 4 >/dev/null; printf '\\002\\000\\000\\000{}'; exit 1")],
    ["a reply, then the host stays", () => hostScript("printf '\\002\\000\\000\\000{}'; exec sleep 30")],
    ["a body that is not JSON", () => hostScript("printf '\\003\\000\\000\\000abc'")],
    // The reply as the extension's JSON.parse takes it.
    ["a reply after a byte-order mark", () => hostScript("printf '\\005\\000\\000\\000\\357\\273\\277{}'")],
    ["a reply with a trailing NUL", () => hostScript("printf '\\003\\000\\000\\000{}\\000'")],
    ["a reply with a raw 0xFF in a text", () => hostScript("printf '\\003\\000\\000\\000\"\\377\"'")],
    ["a reply too large for a double", () => hostScript("printf '\\005\\000\\000\\0001e400'")],
    ["a reply with a lone surrogate escape", () => hostScript("printf '\\010\\000\\000\\000\"\\\\ud800\"'")],
    // What the extension's script holds: keys as JavaScript orders them, the
    // last of a key given twice, any depth that JSON.parse reads.
    ["a reply with its keys out of JavaScript's order, one given twice", () =>
      hostScript(`printf '\\043\\000\\000\\000{"b":1,"2":2,"a":3,"b":4,"1":1e400}'`)],
    ["a reply nested 100,000 levels deep", () => hostScript(
      `exec python3 -c 'import sys; b = b"[" * 100000 + b"]" * 100000; ` +
      `sys.stdout.buffer.write(len(b).to_bytes(4, "little") + b)'`)],
    // The end of the host's output is its end, though it lingers.
    ["output closed, then the host stays", () => hostScript("exec >&-; exec sleep 30")],
    ["the message read, output closed, then the host stays", () =>
      hostScript("head -c 4 >/dev/null; exec >&-; exec sleep 30")],
  ];
}

// A value as the extension's script holds it, written as --check writes its
// prediction: JSON.stringify's text, but Infinity where the script holds
// Infinity (JSON.stringify would write null), keys in JavaScript's own order
// (Object.keys), and without recursion, so that a value of any depth that
// JSON.parse made can be written. Self-contained: the tests put its source
// into the browser, which writes the value where it holds it.
export function heldText(value) {
  const scalar = (v) => (typeof v === "number" ? String(v) : JSON.stringify(v));
  const open = [];
  let out = "";
  const enter = (v) => {
    if (v === null || typeof v !== "object") {
      out += scalar(v);
      return;
    }
    const list = Array.isArray(v);
    out += list ? "[" : "{";
    open.push({ v, list, keys: list ? null : Object.keys(v), next: 0 });
  };
  enter(value);
  while (open.length) {
    const top = open[open.length - 1];
    if (top.next === (top.list ? top.v.length : top.keys.length)) {
      out += top.list ? "]" : "}";
      open.pop();
      continue;
    }
    if (top.next > 0) out += ",";
    const i = top.next++;
    if (top.list) {
      enter(top.v[i]);
    } else {
      out += JSON.stringify(top.keys[i]) + ":";
      enter(top.v[top.keys[i]]);
    }
  }
  return out;
}

// What --check predicts for the browser `label`, from its line
// "LABEL: prediction: ...", with the whole output for a failure's message.
export function checkPrediction(label, args, env) {
  let out;
  try {
    out = execFileSync(path.join(TOP, "scripts/install-host"), ["--check", ...args], { env, encoding: "utf8" });
  } catch (e) {
    out = e.stdout;  // a FAULT exits 1
  }
  const line = out.split("\n").find((l) => l.startsWith(`${label}: prediction: `));
  assert.ok(line, `--check said no prediction:\n${out}`);
  return { prediction: line.slice(`${label}: prediction: `.length), out };
}

// The browser is the oracle: for each row, the manifest and the launcher as
// they are now, then broken, what the extension gets from `ask` (its
// lastError, or {held}: the reply as heldText wrote it inside the browser) is
// what `predict` says --check predicted, text for text: one answer, or
// several where it depends on which of two events the browser sees first
// ("reply ..." or a quoted lastError, " | " between). Both are as they were
// once the rows are done.
export async function rowsAsPredicted(t, rows, { manifestPath, launcherPath, predict, ask }) {
  const goodManifest = fs.readFileSync(manifestPath);
  const goodLauncher = fs.readFileSync(launcherPath);
  const reset = () => {
    fs.writeFileSync(manifestPath, goodManifest);
    replaceFile(launcherPath, goodLauncher);
  };
  for (const [name, breakIt] of rows) {
    await t.test(name, async () => {
      reset();
      breakIt();
      const { prediction, out } = predict();
      const answers = prediction.split(" | ");
      const answer = await ask();
      const got = answer.browserError !== undefined ? JSON.stringify(answer.browserError) : `reply ${answer.held}`;
      const cut = (text) => (text.length > 400 ? `${text.slice(0, 400)}... (${text.length} characters)` : text);
      assert.ok(answers.includes(got),
                `the browser answered ${cut(got)}; --check predicted ${cut(prediction)}\n${cut(out)}`);
    });
  }
  reset();
}
