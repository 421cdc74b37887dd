// The launcher as an add-on meets it in Firefox: headless Firefox (ESR here)
// started by web-ext with the test add-on loaded as a temporary add-on, the
// host manifests installed by scripts/install-host for Firefox and Chromium at
// once, in a home folder of the test's own, and the built launcher in a
// temporary project tree. The add-on takes its messages from a small HTTP
// server of the test's (firefox-extension/background.js). Run through
// ./run firefox, which gives it a private network namespace of its own.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { TOP, theWholeJob, hostRows, rowsAsPredicted, checkPrediction, projectTree, waitFor }
  from "./common.mjs";

const HERE = path.dirname(fileURLToPath(import.meta.url));
const LAUNCHER = process.env.TOLVANE_LAUNCHER || path.join(TOP, "build/tolvane-launcher");
const FIREFOX = process.env.TOLVANE_FIREFOX || "/usr/bin/firefox-esr";
const INSTALL_TOOL = process.env.TOLVANE_INSTALL_HOST || path.join(path.dirname(LAUNCHER), "tolvane-install-host");
const ADDON_ID = JSON.parse(fs.readFileSync(path.join(HERE, "firefox-extension", "manifest.json"), "utf8"))
  .browser_specific_settings.gecko.id;
// A Chromium extension's ID for the same install: the install writes its
// manifest beside Firefox's, which the Chromium test proves in Chromium.
const CHROMIUM_ID = "b".repeat(32);

// A Mac's Firefox finds its manifest folder with FSFindFolder, whose home
// may not follow HOME (unverified): there the test installs into the user's
// own home, which ./run checks holds no manifest of this host already, and
// removes what it wrote. Elsewhere a home of the test's own serves both.
const MAC = process.platform === "darwin";

let root, host, home, env, firefox, driver;
const jobs = [];       // messages waiting for the add-on to ask for them
const waiting = [];    // the add-on's requests for more, while there are none
const answered = new Map();  // job id -> its resolve
let nextId = 1;

// The driver: GET /next hands the add-on the next messages (held open while
// there are none), POST /answer takes back their answers.
function startDriver() {
  driver = http.createServer((req, res) => {
    res.setHeader("Access-Control-Allow-Origin", "*");
    if (req.url === "/next") {
      const job = jobs.shift();
      if (job) return res.end(JSON.stringify(job));
      return waiting.push(res);
    }
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", () => {
      res.end("{}");
      const { id, answers } = JSON.parse(body);
      answered.get(id)?.(answers);
      answered.delete(id);
    });
  });
  return new Promise((resolve) => driver.listen(0, "127.0.0.1", () => resolve(driver.address().port)));
}

// Several messages at once through the add-on; each answer {reply} or {browserError}.
function sendAll(messages) {
  const job = { id: nextId++, messages };
  const done = new Promise((resolve) => answered.set(job.id, resolve));
  const res = waiting.shift();
  if (res) res.end(JSON.stringify(job));
  else jobs.push(job);
  return done;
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

  const extension = path.join(root, "firefox-extension");
  fs.cpSync(path.join(HERE, "firefox-extension"), extension, { recursive: true });
  const port = await startDriver();
  fs.writeFileSync(path.join(extension, "driver.js"), `const DRIVER = "http://127.0.0.1:${port}";\n`);
  firefox = spawn(path.join(HERE, "node_modules/.bin/web-ext"),
                  ["run", "--source-dir", extension, "--firefox", FIREFOX, "--arg=-headless", "--no-reload",
                   "--no-input"],
                  { env, detached: true, stdio: ["ignore", "inherit", "inherit"] });
  // The add-on is up once it has asked for messages.
  await waitFor("the add-on to ask for messages", () => waiting.length > 0 || firefox.exitCode !== null, 90000);
  assert.equal(firefox.exitCode, null, "web-ext ended before the add-on ran");
});

after(async () => {
  for (const res of waiting.splice(0)) res.destroy();
  driver?.close();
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

test("the launcher's whole job, through Firefox", (t) => theWholeJob(t, { send, sendAll, host }));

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
  await rowsAsPredicted(t, ROWS, { manifestPath: manifestFile, launcherPath, predict: predicted,
    ask: async () => (await sendAll([{ command: "status" }]))[0] });
});
