// The launcher as the extension meets it: headless Chromium with a test
// extension loaded, the host manifest installed into a fresh profile by
// scripts/install-host, and the built launcher in a temporary project tree whose
// launcher folder has non-ASCII letters in its name. Run through ./run, which
// gives it a private network namespace of its own.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const HERE = path.dirname(fileURLToPath(import.meta.url));
const TOP = path.resolve(HERE, "../..");
const LAUNCHER = process.env.TOLVANE_LAUNCHER || path.join(TOP, "build/tolvane-launcher");
const CHROMIUM = process.env.TOLVANE_CHROMIUM || "/usr/bin/chromium";
// The installer built beside the launcher.
const INSTALL_TOOL = process.env.TOLVANE_INSTALL_HOST || path.join(path.dirname(LAUNCHER), "tolvane-install-host");
const EXTENSION = path.join(HERE, "extension");
const REFUSAL = "A tolvane is running that this launcher did not start; stop it where it was started.";

// Chrome's extension ID: the first 32 hex digits of the SHA-256 of the public
// key, each digit as a letter a-p.
function extensionId(manifest) {
  const der = Buffer.from(manifest.key, "base64");
  const hex = createHash("sha256").update(der).digest("hex").slice(0, 32);
  return [...hex].map((d) => String.fromCharCode(97 + parseInt(d, 16))).join("");
}

async function waitFor(what, condition, limitMs = 15000) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    if (await condition()) return;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

function portOpen() {
  return new Promise((resolve) => {
    const socket = net.connect({ host: "127.0.0.1", port: 9124 });
    socket.once("connect", () => (socket.destroy(), resolve(true)));
    socket.once("error", () => resolve(false));
  });
}

async function httpAnswer() {
  try {
    const response = await fetch("http://127.0.0.1:9124/");
    return response.ok ? await response.json() : null;
  } catch {
    return null;
  }
}

function processGone(pid) {
  try {
    process.kill(pid, 0);
    return false;
  } catch (e) {
    return e.code === "ESRCH";
  }
}

let root, host, profile, extensionIdOfTest, keyedId, context, worker;

before(async () => {
  // By its real path, as the launcher reports it: on a Mac os.tmpdir() is
  // under /var, a link into /private.
  root = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), "tolvane-e2e-")));
  host = path.join(root, "project", "hôst-ünïcode");
  fs.mkdirSync(host, { recursive: true });
  fs.copyFileSync(path.join(TOP, "examples/server.py"), path.join(host, "server.py"));
  // A packaged server beside the launcher, so that launched_via carries the
  // launcher folder's non-ASCII name back to the extension.
  fs.writeFileSync(path.join(host, "tolvane-server"), '#!/bin/sh\nexec python3 "$(dirname "$0")/server.py"\n', { mode: 0o755 });

  // Deployed and registered as a user would: --into the launcher folder, then
  // --check, which must find everything wired before the browser starts.
  profile = path.join(root, "profile");
  fs.mkdirSync(profile);
  const id = extensionIdOfTest = extensionId(JSON.parse(fs.readFileSync(path.join(EXTENSION, "manifest.json"), "utf8")));
  const installer = { stdio: "inherit", env: { ...process.env, TOLVANE_INSTALL_HOST: INSTALL_TOOL } };
  const where = ["--browser", "chromium", "--user-data-dir", profile, "--extension-id", id];
  execFileSync(path.join(TOP, "scripts/install-host"), ["--launcher", LAUNCHER, "--into", host, ...where], installer);
  execFileSync(path.join(TOP, "scripts/install-host"), ["--check", ...where], installer);
  // Every Chromium-based browser, Chrome for Testing on a Mac included, reads
  // its per-user manifests from <user data dir>/NativeMessagingHosts
  // (DIR_USER_NATIVE_MESSAGING in chrome_paths.cc): the profile serves any of them.
  assert.ok(fs.existsSync(path.join(profile, "NativeMessagingHosts", "com.tolvane.launcher.json")),
            "the manifest is not where the browser reads it");

  // A second copy of the extension with a key of scripts/extension-key's
  // making: Chromium must give it the ID that the script printed.
  const keyed = path.join(root, "keyed-extension");
  fs.cpSync(EXTENSION, keyed, { recursive: true });
  const made = execFileSync(path.join(TOP, "scripts/extension-key"), ["new", path.join(root, "key.pem")],
                            { encoding: "utf8" });
  const madeKey = made.match(/"key": "([A-Za-z0-9+/=]+)",/);
  const madeId = made.match(/its ID: ([a-p]{32})$/m);
  assert.ok(madeKey && madeId, `scripts/extension-key new printed:\n${made}`);
  keyedId = madeId[1];
  const keyedManifest = JSON.parse(fs.readFileSync(path.join(keyed, "manifest.json"), "utf8"));
  fs.writeFileSync(path.join(keyed, "manifest.json"), JSON.stringify({ ...keyedManifest, key: madeKey[1] }));

  if (!fs.existsSync(CHROMIUM)) throw new Error(`Chromium is not installed at ${CHROMIUM}`);
  const args = [
    "--disable-gpu", "--disable-background-networking", "--disable-component-update",
    "--disable-sync", "--no-first-run", "--disable-quic",
    `--disable-extensions-except=${EXTENSION},${keyed}`, `--load-extension=${EXTENSION},${keyed}`,
  ];
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      headless: true,
      args,
      ignoreDefaultArgs: ["--disable-extensions"],
    });
  } catch (e) {
    throw new Error(`Chromium could not start: ${e.message}`);
  }
  worker = await workerOf(id);
});

// The service worker of extension `id`, once it runs.
async function workerOf(id) {
  const mine = () => context.serviceWorkers().find((w) => w.url().startsWith(`chrome-extension://${id}/`));
  const deadline = Date.now() + 30000;
  while (!mine() && Date.now() < deadline)
    await context.waitForEvent("serviceworker", { timeout: Math.max(1, deadline - Date.now()) }).catch(() => {});
  const found = mine();
  if (!found)
    throw new Error(`no service worker of ${id}; running: ${context.serviceWorkers().map((w) => w.url()).join(", ")}`);
  return found;
}

test("scripts/extension-key gives the IDs that Chromium gives", async () => {
  const read = execFileSync(path.join(TOP, "scripts/extension-key"), ["id", path.join(EXTENSION, "manifest.json")],
                            { encoding: "utf8" });
  assert.equal(read, `${extensionIdOfTest}\n`);
  assert.ok(await workerOf(keyedId), "the extension with the new key did not get the ID printed for it");
});

after(async () => {
  await context?.close();
  // Anything the test started and did not stop goes with the tree.
  const pidFile = path.join(host ?? "", ".tolvane.pid");
  if (host && fs.existsSync(pidFile)) {
    const pid = Number(fs.readFileSync(pidFile, "utf8"));
    if (pid > 1) try { process.kill(-pid, "SIGKILL"); } catch {}
  }
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

// One native message through the extension; the launcher's reply, or the
// browser's error text.
async function send(message) {
  const answer = await worker.evaluate((m) => globalThis.send(m), message);
  if (answer.browserError) throw new Error(`the browser reported: ${answer.browserError}`);
  return answer.reply;
}

test("the launcher's whole job, through the browser", async (t) => {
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

  await t.test("several starts at once launch one server", async () => {
    const answers = await worker.evaluate(
      (messages) => Promise.all(messages.map((m) => globalThis.send(m))),
      Array.from({ length: 6 }, () => ({ command: "start" })),
    );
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
      assert.deepEqual(await send({ command: "status" }), { ok: true, running: true, pid: null, external: true });
      assert.deepEqual(await send({ command: "stop" }), { ok: false, running: true, external: true, error: REFUSAL });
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
});

// What --check predicts, one line per browser: "profile: prediction: ...".
function checkPrediction() {
  let out;
  try {
    out = execFileSync(path.join(TOP, "scripts/install-host"),
      ["--check", "--browser", "chromium", "--user-data-dir", profile, "--extension-id", extensionIdOfTest],
      { env: { ...process.env, TOLVANE_INSTALL_HOST: INSTALL_TOOL }, encoding: "utf8" });
  } catch (e) {
    out = e.stdout;  // a FAULT exits 1
  }
  const line = out.split("\n").find((l) => l.startsWith("profile: prediction: "));
  assert.ok(line, `--check said no prediction:\n${out}`);
  return { prediction: line.slice("profile: prediction: ".length), out };
}

// The browser is the oracle: for each broken manifest or host, what the
// extension gets (its lastError, or the reply) is what --check predicted.
test("--check predicts what the browser answers", async (t) => {
  const manifestPath = path.join(profile, "NativeMessagingHosts", "com.tolvane.launcher.json");
  const launcherPath = path.join(host, "tolvane-launcher");
  const goodManifest = fs.readFileSync(manifestPath, "utf8");
  const goodLauncher = fs.readFileSync(launcherPath);
  fs.chmodSync(path.join(host, "tolvane-server"), 0o755);
  const other = "a".repeat(32);
  const id = extensionIdOfTest;
  const edit = (change) => fs.writeFileSync(manifestPath, JSON.stringify(change(JSON.parse(goodManifest)), null, 2));
  const origins = (...list) => edit((m) => ({ ...m, allowed_origins: list }));
  const raw = (change) => fs.writeFileSync(manifestPath, change(goodManifest));
  // Replaced by rename, never rewritten: the last row's host may still be
  // running it (ETXTBSY).
  const replace = (file, data) => {
    fs.writeFileSync(`${file}.new`, data, { mode: 0o755 });
    fs.chmodSync(`${file}.new`, 0o755);
    fs.renameSync(`${file}.new`, file);
  };
  const hostScript = (body) => replace(launcherPath, `#!/bin/sh\n${body}\n`);
  const ROWS = [
    ["a good install", () => {}],
    ["comments in the manifest", () =>
      fs.writeFileSync(manifestPath, "// written by hand\n" + goodManifest.replace("{", "{ /* the host */"))],
    ["an origin with a path wildcard", () => origins(`chrome-extension://${id}/*`)],
    ["an origin with a longer path", () => origins(`chrome-extension://${id}/x/y`)],
    ["an origin with any port", () => origins(`chrome-extension://${id}:*/`)],
    ["a numeric port", () => origins(`chrome-extension://${id}:80/`)],
    ["a port out of range", () => origins(`chrome-extension://${id}:99999/`)],
    ["the web schemes' wildcard", () => origins(`*://${id}/`)],
    ["a scheme in capitals", () => origins(`CHROME-EXTENSION://${id}/`)],
    ["a trailing dot on the host", () => origins(`chrome-extension://${id}./`)],
    ["an escaped letter in the host", () => origins(`chrome-extension://%${id.charCodeAt(0).toString(16)}${id.slice(1)}/`)],
    ["an IPv4 host beside the ID", () => origins("chrome-extension://1.2.3.4/", `chrome-extension://${id}/`)],
    ["an IPv4 host out of range beside the ID", () => origins("chrome-extension://1.2.3.999/", `chrome-extension://${id}/`)],
    ["the ID in capitals", () => origins(`chrome-extension://${id.toUpperCase()}/`)],
    ["an origin without its trailing slash", () => origins(`chrome-extension://${id}`)],
    ["a wildcard host", () => origins("chrome-extension://*/")],
    ["no allowed origins", () => origins()],
    ["another extension only", () => origins(`chrome-extension://${other}/`)],
    ["a relative path, this extension not allowed", () =>
      edit((m) => ({ ...m, path: "tolvane-launcher", allowed_origins: [`chrome-extension://${other}/`] }))],
    ["a relative path", () => edit((m) => ({ ...m, path: "tolvane-launcher" }))],
    ["a wrong name", () => edit((m) => ({ ...m, name: "com.tolvane.other" }))],
    ["a manifest that is not JSON", () => fs.writeFileSync(manifestPath, '{"name": ')],
    // The manifest as Chromium's JSON reader reads it.
    ["nesting 199 levels deep", () => raw((t) => t.replace("{", `{"deep": ${"[".repeat(198)}${"]".repeat(198)},`))],
    ["nesting 200 levels deep", () => raw((t) => t.replace("{", `{"deep": ${"[".repeat(199)}${"]".repeat(199)},`))],
    ["a trailing comma", () => raw((t) => t.replace(/\n}\s*$/, ",\n}\n"))],
    ["a byte-order mark first", () => raw((t) => "\ufeff" + t)],
    ["a raw line break in a text", () => raw((t) => t.replace('"description": "', '"description": "two\nlines '))],
    ["a raw tab in a text", () => raw((t) => t.replace('"description": "', '"description": "a\ttab '))],
    ["a \\x escape", () => raw((t) => t.replace('"description": "', '"description": "\\x41 '))],
    ["a \\v escape", () => raw((t) => t.replace('"description": "', '"description": "\\v '))],
    ["a lone surrogate escape", () => raw((t) => t.replace('"description": "', '"description": "\\ud800 '))],
    ["a number too large for a double", () => raw((t) => t.replace("{", '{"big": 1e400,'))],
    ["bytes that are not UTF-8", () => fs.writeFileSync(manifestPath,
      Buffer.concat([Buffer.from(goodManifest.replace('"description": "', '"description": "X').split("X")[0]),
                     Buffer.from([0xff]), Buffer.from(goodManifest.split('"description": "')[1])]))],
    ["a key given twice, the last one good", () => raw((t) => t.replace("{", '{"name": "com.tolvane.other",'))],
    ["no manifest", () => fs.rmSync(manifestPath)],
    ["a path to nothing", () => edit((m) => ({ ...m, path: path.join(host, "nothing") }))],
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
    // The end of the host's output is its end, though it lingers.
    ["output closed, then the host stays", () => hostScript("exec >&-; exec sleep 30")],
    ["the message read, output closed, then the host stays", () =>
      hostScript("head -c 4 >/dev/null; exec >&-; exec sleep 30")],
  ];
  for (const [name, breakIt] of ROWS) {
    await t.test(name, async () => {
      fs.writeFileSync(manifestPath, goodManifest);
      replace(launcherPath, goodLauncher);
      breakIt();
      // One answer, or several where it depends on which of two events the
      // browser sees first: "reply {...}" or a quoted lastError, " | " between.
      const { prediction, out } = checkPrediction();
      const answers = prediction.split(" | ");
      const answer = await worker.evaluate((m) => globalThis.send(m), { command: "status" });
      const got = answer.browserError !== undefined ? JSON.stringify(answer.browserError)
                                                    : `reply ${JSON.stringify(answer.reply)}`;
      const same = (a) => a === got ||
        (a.startsWith("reply ") && got.startsWith("reply ") &&
         JSON.stringify(JSON.parse(a.slice(6))) === JSON.stringify(JSON.parse(got.slice(6))));
      assert.ok(answers.some(same), `the browser answered ${got}; --check predicted ${prediction}\n${out}`);
    });
  }
  fs.writeFileSync(manifestPath, goodManifest);
  replace(launcherPath, goodLauncher);
});
