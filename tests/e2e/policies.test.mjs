// An administrator's native messaging policies, with Chromium as the oracle:
// for each row, policy files in /etc/chromium/policies and the manifests, a
// fresh start of headless Chromium with the example extension, and what the
// extension gets is both what --check predicted and what the row expects.
// Run through ./run chromium-policies, which gives it a mount namespace of its
// own whose /etc is an overlay (so nothing is written to the machine's /etc)
// and a private network namespace.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { chromium } from "playwright-core";
import { TOP, checkPrediction, projectTree } from "./common.mjs";

const LAUNCHER = process.env.TOLVANE_LAUNCHER || path.join(TOP, "build/tolvane-launcher");
const CHROMIUM = process.env.TOLVANE_CHROMIUM || "/usr/bin/chromium";
const INSTALL_TOOL = process.env.TOLVANE_INSTALL_HOST || path.join(path.dirname(LAUNCHER), "tolvane-install-host");
const EXTENSION = path.join(TOP, "examples/extension");
const POLICIES = "/etc/chromium/policies";
const SYSTEM_HOSTS = "/etc/chromium/native-messaging-hosts";
const HOST = "com.tolvane.launcher";

const PROHIBITED = "Access to the native messaging host was disabled by the system administrator.";
const NOT_FOUND = "Specified native messaging host not found.";

// Chrome's extension ID: the first 32 hex digits of the SHA-256 of the public
// key, each digit as a letter a-p.
function extensionId(manifest) {
  const der = Buffer.from(manifest.key, "base64");
  const hex = createHash("sha256").update(der).digest("hex").slice(0, 32);
  return [...hex].map((d) => String.fromCharCode(97 + parseInt(d, 16))).join("");
}

let root, host, profile, id;
const installer = () => ({ stdio: "inherit", env: { ...process.env, TOLVANE_INSTALL_HOST: INSTALL_TOOL } });

before(() => {
  // Written only where /etc is not the machine's: the /etc this process
  // sees last must be the overlay that ./run mounts in a namespace of its own.
  const etc = fs.readFileSync("/proc/self/mountinfo", "utf8").split("\n")
    .map((l) => l.split(" ")).filter((f) => f[4] === "/etc").pop();
  assert.ok(etc && etc[etc.indexOf("-") + 1] === "overlay",
            "/etc here is not an overlay of the test's own: run the test through ./run chromium-policies");
  ({ root, host } = projectTree("tolvane-e2e-policies-"));
  profile = path.join(root, "profile");
  fs.mkdirSync(profile);
  id = extensionId(JSON.parse(fs.readFileSync(path.join(EXTENSION, "manifest.json"), "utf8")));
  execFileSync(path.join(TOP, "scripts/install-host"),
               ["--launcher", LAUNCHER, "--into", host, "--browser", "chromium", "--user-data-dir", profile,
                "--extension-id", id], installer());
  if (!fs.existsSync(CHROMIUM)) throw new Error(`Chromium is not installed at ${CHROMIUM}`);
});

after(() => {
  fs.rmSync(POLICIES, { recursive: true, force: true });
  fs.rmSync(SYSTEM_HOSTS, { recursive: true, force: true });
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

// The policy folders as a row wants them: each managed/ or recommended/ file
// by name, with its text.
function layPolicies({ managed = {}, recommended = {} }) {
  fs.rmSync(POLICIES, { recursive: true, force: true });
  for (const [level, files] of [["managed", managed], ["recommended", recommended]]) {
    if (Object.keys(files).length === 0) continue;
    fs.mkdirSync(path.join(POLICIES, level), { recursive: true });
    for (const [name, text] of Object.entries(files))
      fs.writeFileSync(path.join(POLICIES, level, name), typeof text === "string" ? text : JSON.stringify(text));
  }
}

// A system-wide manifest, by the installer's own --system, or none.
function laySystemManifest(wanted) {
  fs.rmSync(SYSTEM_HOSTS, { recursive: true, force: true });
  if (!wanted) return;
  execFileSync(path.join(TOP, "scripts/install-host"),
               ["--launcher", LAUNCHER, "--into", host, "--browser", "chromium", "--system", "--extension-id", id],
               installer());
}

// One status message from the extension in a Chromium started afresh, so
// that it reads the policies as they are now: {reply} or {browserError}.
async function askFreshChromium() {
  const args = [
    "--disable-gpu", "--disable-background-networking", "--disable-component-update",
    "--disable-sync", "--no-first-run", "--disable-quic",
    `--disable-extensions-except=${EXTENSION}`, `--load-extension=${EXTENSION}`,
  ];
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM, headless: true, args, ignoreDefaultArgs: ["--disable-extensions"],
  });
  try {
    const mine = () => context.serviceWorkers().find((w) => w.url().startsWith(`chrome-extension://${id}/`));
    const deadline = Date.now() + 30000;
    while (!mine() && Date.now() < deadline)
      await context.waitForEvent("serviceworker", { timeout: Math.max(1, deadline - Date.now()) }).catch(() => {});
    const worker = mine();
    assert.ok(worker, "the extension's service worker did not start");
    return await worker.evaluate(async () => {
      try {
        return { reply: await send("status") };
      } catch (e) {
        return { browserError: e.message };
      }
    });
  } finally {
    await context.close();
  }
}

const blockAll = { NativeMessagingBlocklist: ["*"] };
// Each row: its name, the policy files, whether a system-wide manifest is
// there, and what the extension must get: a lastError's text, or "reply".
const ROWS = [
  ["no policy", {}, false, "reply"],
  ['NativeMessagingBlocklist ["*"]', { managed: { "p.json": blockAll } }, false, PROHIBITED],
  ["the host blocked by name", { managed: { "p.json": { NativeMessagingBlocklist: [HOST] } } }, false, PROHIBITED],
  ['["*"] blocked, the host allowed', { managed: { "p.json": { ...blockAll, NativeMessagingAllowlist: [HOST] } } },
   false, "reply"],
  ['["*"] blocked, the host allowed in capitals', {
    managed: { "p.json": { ...blockAll, NativeMessagingAllowlist: [HOST.toUpperCase()] } } }, false, PROHIBITED],
  ["another host blocked", { managed: { "p.json": { NativeMessagingBlocklist: ["com.other.host"] } } }, false, "reply"],
  ["a blocklist with a trailing comma and a comment",
   { managed: { "p.json": '// by hand\n{"NativeMessagingBlocklist": ["*",],}' } }, false, PROHIBITED],
  ["a later file's empty blocklist over an earlier one's",
   { managed: { "10.json": blockAll, "20.json": { NativeMessagingBlocklist: [] } } }, false, "reply"],
  ["a blocklist recommended only", { recommended: { "p.json": blockAll } }, false, "reply"],
  ["per-user hosts off, a per-user manifest only",
   { managed: { "p.json": { NativeMessagingUserLevelHosts: false } } }, false, NOT_FOUND],
  ["per-user hosts off, a system-wide manifest too",
   { managed: { "p.json": { NativeMessagingUserLevelHosts: false } } }, true, "reply"],
  // Chromium 156 reads the old name no more: the check reads only the new ones.
  ["the old name NativeMessagingBlacklist", { managed: { "p.json": { NativeMessagingBlacklist: ["*"] } } }, false,
   "reply"],
  ['per-user hosts "false", a text', { managed: { "p.json": { NativeMessagingUserLevelHosts: "false" } } }, false,
   "reply"],
];

test("--check predicts the policies' answer word for word, as Chromium gives it", async (t) => {
  for (const [name, policies, systemManifest, expected] of ROWS) {
    await t.test(name, async () => {
      layPolicies(policies);
      laySystemManifest(systemManifest);
      const { prediction, out } = checkPrediction("profile",
        ["--browser", "chromium", "--user-data-dir", profile, "--extension-id", id],
        { ...process.env, TOLVANE_INSTALL_HOST: INSTALL_TOOL });
      const answer = await askFreshChromium();
      const got = answer.browserError !== undefined ? JSON.stringify(answer.browserError)
                                                    : `reply ${JSON.stringify(answer.reply)}`;
      if (expected === "reply")
        assert.ok(got.startsWith("reply "), `Chromium answered ${got}, not a reply`);
      else
        assert.equal(got, JSON.stringify(expected), "Chromium's answer is not the row's");
      const same = prediction === got ||
        (prediction.startsWith("reply ") && got.startsWith("reply ") &&
         JSON.stringify(JSON.parse(prediction.slice(6))) === JSON.stringify(JSON.parse(got.slice(6))));
      assert.ok(same, `the browser answered ${got}; --check predicted ${prediction}\n${out}`);
      // Never green where the policy refuses.
      if (expected !== "reply")
        assert.match(out, /not wired/, `--check is green where the policy refuses:\n${out}`);
    });
  }
});
