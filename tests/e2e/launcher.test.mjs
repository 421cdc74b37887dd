// The launcher as the extension meets it: headless Chromium with the README's
// example extension (examples/extension) loaded as it stands, driven through
// its own functions, the host manifest installed into a fresh profile by
// scripts/install-host, and the built launcher in a temporary project tree whose
// launcher folder has non-ASCII letters in its name. Run through ./run, which
// gives it a private network namespace of its own.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { TOP, theWholeJob, hostRows, rowsAsPredicted, checkPrediction, projectTree, heldText } from "./common.mjs";

const HERE = path.dirname(fileURLToPath(import.meta.url));
const LAUNCHER = process.env.TOLVANE_LAUNCHER || path.join(TOP, "build/tolvane-launcher");
const CHROMIUM = process.env.TOLVANE_CHROMIUM || "/usr/bin/chromium";
// The installer built beside the launcher.
const INSTALL_TOOL = process.env.TOLVANE_INSTALL_HOST || path.join(path.dirname(LAUNCHER), "tolvane-install-host");
const EXTENSION = path.join(TOP, "examples/extension");

// Chrome's extension ID: the first 32 hex digits of the SHA-256 of the public
// key, each digit as a letter a-p.
function extensionId(manifest) {
  const der = Buffer.from(manifest.key, "base64");
  const hex = createHash("sha256").update(der).digest("hex").slice(0, 32);
  return [...hex].map((d) => String.fromCharCode(97 + parseInt(d, 16))).join("");
}

let root, host, profile, extensionIdOfTest, keyedId, context, worker;

before(async () => {
  ({ root, host } = projectTree("tolvane-e2e-"));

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

// Messages at once through the extension's own send(); each answer {reply},
// or {browserError} with the browser's error text.
function sendAll(messages) {
  return worker.evaluate((commands) => Promise.all(commands.map(async (c) => {
    try {
      return { reply: await send(c) };
    } catch (e) {
      return { browserError: e.message };
    }
  })), messages.map((m) => m.command));
}

// One status through the extension's own send(): {held}, the reply as
// heldText writes it in the service worker, where the extension holds it; or
// {browserError}. An expression, not a function, so that heldText's source
// goes with it.
const askHeld = () => worker.evaluate(`send("status").then((reply) => ({ held: (${heldText})(reply) }),
  (e) => ({ browserError: e.message }))`);

async function send(message) {
  const [answer] = await sendAll([message]);
  if (answer.browserError) throw new Error(`the browser reported: ${answer.browserError}`);
  return answer.reply;
}

// The extension's own startServer(): its reply, or the text it throws.
const startServer = () => worker.evaluate(() => startServer().catch((e) => ({ thrown: e.message })));

test("the launcher's whole job, through the browser", (t) => theWholeJob(t, { send, sendAll, startServer, host }));

// What --check predicts for the test's profile.
const predicted = () => checkPrediction("profile",
  ["--browser", "chromium", "--user-data-dir", profile, "--extension-id", extensionIdOfTest],
  { ...process.env, TOLVANE_INSTALL_HOST: INSTALL_TOOL });

// The browser is the oracle: for each broken manifest or host, what the
// extension gets (its lastError, or the reply) is what --check predicted.
test("--check predicts what the browser answers", async (t) => {
  const manifestPath = path.join(profile, "NativeMessagingHosts", "com.tolvane.launcher.json");
  const launcherPath = path.join(host, "tolvane-launcher");
  const goodManifest = fs.readFileSync(manifestPath, "utf8");
  fs.chmodSync(path.join(host, "tolvane-server"), 0o755);
  const other = "a".repeat(32);
  const id = extensionIdOfTest;
  const edit = (change) => fs.writeFileSync(manifestPath, JSON.stringify(change(JSON.parse(goodManifest)), null, 2));
  const origins = (...list) => edit((m) => ({ ...m, allowed_origins: list }));
  const raw = (change) => fs.writeFileSync(manifestPath, change(goodManifest));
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
    ...hostRows({ launcherPath, edit, host }),
  ];
  await rowsAsPredicted(t, ROWS, { manifestPath, launcherPath, predict: predicted, ask: askHeld });
});
