// The launcher as an add-on meets it in Firefox: headless Firefox (ESR here)
// started by web-ext with the README's example extension (examples/extension)
// loaded as it stands as a temporary add-on, the host manifests installed by
// scripts/install-host for Firefox and Chromium at once, in a home folder of
// the test's own, and the built launcher in a temporary project tree. The test
// calls the add-on's own functions in its background through Firefox's remote
// debugging protocol, on the port that web-ext opened for its own use. Run
// through ./run firefox, which gives it a private network namespace of its own.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { TOP, theWholeJob, hostRows, rowsAsPredicted, checkPrediction, projectTree, waitFor, heldText }
  from "./common.mjs";

const LAUNCHER = process.env.TOLVANE_LAUNCHER || path.join(TOP, "build/tolvane-launcher");
const FIREFOX = process.env.TOLVANE_FIREFOX || "/usr/bin/firefox-esr";
const INSTALL_TOOL = process.env.TOLVANE_INSTALL_HOST || path.join(path.dirname(LAUNCHER), "tolvane-install-host");
const EXTENSION = path.join(TOP, "examples/extension");
const ADDON_ID = JSON.parse(fs.readFileSync(path.join(EXTENSION, "manifest.json"), "utf8"))
  .browser_specific_settings.gecko.id;
// A Chromium extension's ID for the same install: the install writes its
// manifest beside Firefox's, which the Chromium test proves in Chromium.
const CHROMIUM_ID = "b".repeat(32);

// A Mac's Firefox finds its manifest folder with FSFindFolder, whose home
// may not follow HOME (unverified): there the test installs into the user's
// own home, which ./run checks holds no manifest of this host already, and
// removes what it wrote. Elsewhere a home of the test's own serves both.
const MAC = process.platform === "darwin";

let root, host, home, env, firefox, rdp, consoleActor;
let nextId = 1;

// Firefox's remote debugging protocol: packets "LENGTH:JSON" both ways; each
// actor answers its requests in order, and a packet with a `type` is an
// event, handed to `onEvent`.
function rdpConnect(port, onEvent) {
  const socket = net.connect({ host: "127.0.0.1", port });
  const pending = new Map();  // actor -> its requests' resolves, in order
  let buffer = Buffer.alloc(0);
  let greeted;
  const greeting = new Promise((resolve, reject) => {
    greeted = resolve;
    socket.once("error", reject);
  });
  socket.on("data", (data) => {
    buffer = Buffer.concat([buffer, data]);
    for (;;) {
      const colon = buffer.indexOf(":");
      if (colon < 0) return;
      const length = Number(buffer.subarray(0, colon).toString());
      if (buffer.length < colon + 1 + length) return;
      const packet = JSON.parse(buffer.subarray(colon + 1, colon + 1 + length).toString());
      buffer = buffer.subarray(colon + 1 + length);
      if (packet.from === "root" && packet.applicationType) greeted();
      else if (packet.type && !packet.error) onEvent(packet);
      else pending.get(packet.from)?.shift()?.(packet);
    }
  });
  return {
    greeting,
    request(packet) {
      return new Promise((resolve, reject) => {
        const queue = pending.get(packet.to) ?? [];
        pending.set(packet.to, queue);
        queue.push((answer) => (answer.error ? reject(new Error(`${answer.error}: ${answer.message}`)) : resolve(answer)));
        const body = Buffer.from(JSON.stringify(packet));
        socket.write(Buffer.concat([Buffer.from(`${body.length}:`), body]));
      });
    },
    close: () => socket.destroy(),
  };
}

// The evaluations' results by resultID: a packet come before its waiter, or
// the waiter's resolve.
const results = new Map();
const targets = [];  // the forms of the add-on's targets, as Firefox names them
function onEvent(packet) {
  if (packet.type === "target-available-form") targets.push(packet.target);
  if (packet.type !== "evaluationResult") return;
  const waiter = results.get(packet.resultID);
  if (typeof waiter === "function") {
    results.delete(packet.resultID);
    waiter(packet);
  } else {
    results.set(packet.resultID, packet);
  }
}

// Evaluates `text` in the add-on's background, as its console would: its
// value, a string or a number; anything else the test reads is JSON in a string.
// A long string (past some 10,000 characters) comes as an actor to read it from.
async function background(text) {
  const { resultID } = await rdp.request({ to: consoleActor, type: "evaluateJSAsync", text });
  const packet = await new Promise((resolve) => {
    const early = results.get(resultID);
    if (early) {
      results.delete(resultID);
      resolve(early);
    } else {
      results.set(resultID, resolve);
    }
  });
  if (packet.exceptionMessage) throw new Error(`the add-on's background threw: ${packet.exceptionMessage}`);
  const value = packet.result;
  if (value && typeof value === "object") {
    if (value.type === "undefined" || value.type === "null") return undefined;
    if (value.type === "longString")
      return (await rdp.request({ to: value.actor, type: "substring", start: 0, end: value.length })).substring;
    throw new Error(`the add-on's background gave ${JSON.stringify(value)}, not a string or a number`);
  }
  return value;
}

// Messages at once through the add-on's own send(); each answer {reply}, or
// {browserError} with the browser's error text. The background keeps each
// answer, as JSON, until the test has read it.
async function sendAll(messages) {
  const id = nextId++;
  await background(`(globalThis.testAnswers ??= {})[${id}] = null;
    Promise.all(${JSON.stringify(messages.map((m) => m.command))}.map((c) => send(c).then(
      (reply) => ({ reply }), (e) => ({ browserError: e.message }))))
      .then((answers) => (testAnswers[${id}] = JSON.stringify(answers)));
    undefined;`);
  return JSON.parse(await answerOf(id));
}

// One status through the add-on's own send(): {held}, the reply as heldText
// writes it in the background, where the add-on holds it; or {browserError}.
async function askHeld() {
  const id = nextId++;
  await background(`(globalThis.testAnswers ??= {})[${id}] = null;
    send("status").then((reply) => ({ held: (${heldText})(reply) }), (e) => ({ browserError: e.message }))
      .then((answer) => (testAnswers[${id}] = JSON.stringify(answer)));
    undefined;`);
  return JSON.parse(await answerOf(id));
}

// The extension's own startServer(): its reply, or the text it throws.
async function startServer() {
  const id = nextId++;
  await background(`(globalThis.testAnswers ??= {})[${id}] = null;
    startServer().catch((e) => ({ thrown: e.message })).then((r) => (testAnswers[${id}] = JSON.stringify(r)));
    undefined;`);
  return JSON.parse(await answerOf(id));
}

async function answerOf(id) {
  let answer = null;
  await waitFor(`the add-on's answer ${id}`, async () =>
    (answer = await background(`testAnswers[${id}] ?? ""`)) !== "", 60000);
  await background(`delete testAnswers[${id}]`);
  return answer;
}

async function send(message) {
  const [answer] = await sendAll([message]);
  if (answer.browserError) throw new Error(`the browser reported: ${answer.browserError}`);
  return answer.reply;
}

before(async () => {
  if (!fs.existsSync(FIREFOX)) throw new Error(`Firefox is not installed at ${FIREFOX}`);
  ({ root, host } = projectTree("tolvane-firefox-"));
  home = MAC ? os.userInfo().homedir : path.join(root, "home");
  fs.mkdirSync(home, { recursive: true });
  // The home of the installer and of Firefox alike. Firefox's profile for
  // web-ext is a temporary one.
  env = { ...process.env, HOME: home, TOLVANE_INSTALL_HOST: INSTALL_TOOL };
  if (!MAC) {
    // Firefox run once, as a user would before installing: it makes its profiles.
    execFileSync(FIREFOX, ["--headless", "--screenshot", path.join(root, "first-run.png"), "about:blank"],
                 { env, stdio: "ignore", timeout: 60000 });
    // Chromium, for the install of both kinds at once: its profile root as a
    // used one has it.
    fs.mkdirSync(path.join(home, ".config/chromium"), { recursive: true });
    fs.writeFileSync(path.join(home, ".config/chromium/Local State"), "{}");
  } else if (!fs.existsSync(path.join(home, "Library/Application Support/Firefox/profiles.ini"))) {
    execFileSync(FIREFOX, ["--headless", "--screenshot", path.join(root, "first-run.png"), "about:blank"],
                 { env, stdio: "ignore", timeout: 60000 });
  }

  const installer = { stdio: "inherit", env };
  execFileSync(path.join(TOP, "scripts/install-host"),
               ["--launcher", LAUNCHER, "--into", host, "--browser", MAC ? "firefox" : "all",
                "--extension-id", ADDON_ID, ...(MAC ? [] : ["--extension-id", CHROMIUM_ID])], installer);
  execFileSync(path.join(TOP, "scripts/install-host"), ["--check", "--browser", "firefox", "--extension-id", ADDON_ID],
               installer);

  // web-ext says, with --verbose, the port it opened Firefox's debugger on.
  // The background's idle suspension is off: the test's evaluations are no
  // event that would keep an event page awake between its messages.
  firefox = spawn(path.join(TOP, "tests/e2e/node_modules/.bin/web-ext"),
                  ["run", "--verbose", "--source-dir", EXTENSION, "--firefox", FIREFOX, "--arg=-headless",
                   "--no-reload", "--no-input", "--pref=extensions.background.idle.enabled=false"],
                  { env, detached: true, stdio: ["ignore", "pipe", "inherit"] });
  let said = "";
  firefox.stdout.on("data", (d) => (said += d));
  let port, addon;
  await waitFor("web-ext to install the add-on", () => {
    port ??= said.match(/-start-debugger-server (\d+)/)?.[1];
    return (port && /Installed .* as a temporary add-on/.test(said)) || firefox.exitCode !== null;
  }, 90000);
  assert.equal(firefox.exitCode, null, `web-ext ended before the add-on ran:\n${said}`);
  rdp = rdpConnect(Number(port), onEvent);
  await rdp.greeting;
  const { addons } = await rdp.request({ to: "root", type: "listAddons" });
  addon = addons.find((a) => a.id === ADDON_ID);
  assert.ok(addon, `no add-on ${ADDON_ID} among ${addons.map((a) => a.id).join(", ")}`);
  // The add-on's targets come as events once watched: its background page
  // is the one whose console the test evaluates in.
  const watcher = await rdp.request({ to: addon.actor, type: "getWatcher" });
  await rdp.request({ to: watcher.actor, type: "watchTargets", targetType: "frame" });
  await waitFor("the add-on's background page", () =>
    (consoleActor = targets.find((t) => /^moz-extension:.*background/.test(t.url ?? ""))?.consoleActor), 30000)
    .catch((e) => { throw new Error(`${e.message}; targets: ${JSON.stringify(targets.map((t) => t.url))}`); });
  assert.equal(await background("typeof send + ' ' + typeof startServer"), "function function");
});

after(async () => {
  rdp?.close();
  if (firefox && firefox.exitCode === null) {
    // web-ext and the Firefox it started, which runs in its process group.
    try { process.kill(-firefox.pid, "SIGTERM"); } catch {}
    await waitFor("web-ext to end", () => firefox.exitCode !== null || firefox.signalCode !== null, 30000)
      .catch(() => { try { process.kill(-firefox.pid, "SIGKILL"); } catch {} });
  }
  const pidFile = path.join(host ?? "", ".tolvane.pid");
  if (host && fs.existsSync(pidFile)) {
    const pid = Number(fs.readFileSync(pidFile, "utf8"));
    if (pid > 1) try { process.kill(-pid, "SIGKILL"); } catch {}
  }
  if (MAC) fs.rmSync(manifestPath(), { force: true });
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

function manifestPath() {
  return MAC ? path.join(home, "Library/Application Support/Mozilla/NativeMessagingHosts/com.tolvane.launcher.json")
             : path.join(home, ".mozilla/native-messaging-hosts/com.tolvane.launcher.json");
}

test("one install writes each browser's manifest of its kind", { skip: MAC && "the user's own home on a Mac" }, () => {
  const read = (file) => JSON.parse(fs.readFileSync(file, "utf8"));
  const { description, ...mozilla } = read(manifestPath());
  const chromium = read(path.join(home, ".config/chromium/NativeMessagingHosts/com.tolvane.launcher.json"));
  const launcher = path.join(host, "tolvane-launcher");
  assert.deepEqual(mozilla, { name: "com.tolvane.launcher", path: launcher, type: "stdio",
                              allowed_extensions: [ADDON_ID] });
  assert.deepEqual(chromium, { name: "com.tolvane.launcher", description, path: launcher, type: "stdio",
                               allowed_origins: [`chrome-extension://${CHROMIUM_ID}/`] });
});

test("the launcher's whole job, through Firefox", (t) => theWholeJob(t, { send, sendAll, startServer, host }));

// Firefox is the oracle: for each broken manifest or host, what the add-on
// gets (its lastError, or the reply) is what --check predicted.
test("--check predicts what Firefox answers", async (t) => {
  const manifestFile = manifestPath();
  const launcherPath = path.join(host, "tolvane-launcher");
  const goodManifest = fs.readFileSync(manifestFile, "utf8");
  fs.chmodSync(path.join(host, "tolvane-server"), 0o755);
  const edit = (change) => fs.writeFileSync(manifestFile, JSON.stringify(change(JSON.parse(goodManifest)), null, 2));
  const allowed = (...list) => edit((m) => ({ ...m, allowed_extensions: list }));
  const raw = (change) => fs.writeFileSync(manifestFile, change(goodManifest));
  const ROWS = [
    ["a good install", () => {}],
    ["comments in the manifest", () => raw((t) => "// written by hand\n" + t)],
    ["a trailing comma", () => raw((t) => t.replace(/\n}\s*$/, ",\n}\n"))],
    ["a byte-order mark first", () => raw((t) => "\ufeff" + t)],
    ["bytes that are not UTF-8", () => fs.writeFileSync(manifestFile,
      Buffer.concat([Buffer.from(goodManifest.split('"description": "')[0] + '"description": "'),
                     Buffer.from([0xff]), Buffer.from(goodManifest.split('"description": "')[1])]))],
    ["a manifest that is not JSON", () => fs.writeFileSync(manifestFile, '{"name": ')],
    ["a key given twice, the last one good", () => raw((t) => t.replace("{", '{"name": "com.tolvane.other",'))],
    ["a lone surrogate escape", () => raw((t) => t.replace('"description": "', '"description": "\\ud800 '))],
    ["a number too large for a double, the last one good", () => raw((t) => t.replace("{", '{"description": 1e400,'))],
    ["Chromium's allowed_origins beside it", () =>
      edit((m) => ({ ...m, allowed_origins: [`chrome-extension://${CHROMIUM_ID}/`] }))],
    ["Chromium's allowed_origins instead", () =>
      edit(({ allowed_extensions, ...m }) => ({ ...m, allowed_origins: [`chrome-extension://${CHROMIUM_ID}/`] }))],
    ["no allowed extensions", () => allowed()],
    ["another add-on only", () => allowed("other@tolvane.test")],
    ["the add-on beside another", () => allowed("other@tolvane.test", ADDON_ID)],
    ["the add-on's ID in capitals", () => allowed(ADDON_ID.toUpperCase())],
    ["an entry that is no add-on ID beside it", () => allowed("not an id", ADDON_ID)],
    ["a {uuid} ID beside it", () => allowed("{12345678-abcd-ef01-2345-6789abcdef01}", ADDON_ID)],
    ["an empty description", () => edit((m) => ({ ...m, description: "" }))],
    ["no description", () => edit(({ description, ...m }) => m)],
    ["type pkcs11", () => edit((m) => ({ ...m, type: "pkcs11" }))],
    ["a wrong name", () => edit((m) => ({ ...m, name: "com.tolvane.other" }))],
    ["a relative path", () => edit((m) => ({ ...m, path: "tolvane-launcher" }))],
    ["no manifest", () => fs.rmSync(manifestFile)],
    ["a path to nothing", () => edit((m) => ({ ...m, path: path.join(host, "nothing") }))],
    ...hostRows({ launcherPath, edit, host }),
  ];
  const predicted = () => checkPrediction("firefox", ["--browser", "firefox", "--extension-id", ADDON_ID], env);
  await rowsAsPredicted(t, ROWS, { manifestPath: manifestFile, launcherPath, predict: predicted, ask: askHeld });
});
