// Times status round trips through Chromium, measured in the extension's
// service worker from sendNativeMessage to its callback: the launcher and the
// static status floor (bench/floor.c) in turn, the host manifest's path
// switched between them before each message (Chromium reads the manifest for
// every message). Prints the medians and the launcher's ratio to the floor.
//   node bench/browser_round_trip.mjs [ROUNDS]
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { createRequire } from "node:module";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const HERE = path.dirname(fileURLToPath(import.meta.url));
const TOP = path.resolve(HERE, "..");
const BUILD = process.env.TOLVANE_BUILD || path.join(TOP, "build");
const { chromium } = createRequire(path.join(TOP, "tests/e2e/package.json"))("playwright-core");
const EXTENSION = path.join(TOP, "examples/extension");
const ROUNDS = Number(process.argv[2] ?? 200);
if (!Number.isInteger(ROUNDS) || ROUNDS < 1) {
  console.error("usage: bench/browser-round-trip [ROUNDS]   (a whole number, 200 unless given)");
  process.exit(2);
}

function extensionId(manifest) {
  const der = Buffer.from(manifest.key, "base64");
  const hex = createHash("sha256").update(der).digest("hex").slice(0, 32);
  return [...hex].map((d) => String.fromCharCode(97 + parseInt(d, 16))).join("");
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const root = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), "tolvane-round-trip-")));
let context;
try {
  const launcherFolder = path.join(root, "project", "host");
  const floorFolder = path.join(root, "floor");
  fs.mkdirSync(launcherFolder, { recursive: true });
  fs.mkdirSync(floorFolder);
  // The status scenario with nothing running: a server to start beside the
  // launcher, as the installer asks, and none running.
  fs.copyFileSync(path.join(BUILD, "bench/tolvane-bench-exit"), path.join(launcherFolder, "tolvane-server"));
  fs.chmodSync(path.join(launcherFolder, "tolvane-server"), 0o755);
  const floor = path.join(floorFolder, "floor");
  fs.copyFileSync(path.join(BUILD, "bench/tolvane-bench-floor"), floor);
  fs.chmodSync(floor, 0o755);
  const profile = path.join(root, "profile");
  fs.mkdirSync(profile);
  const id = extensionId(JSON.parse(fs.readFileSync(path.join(EXTENSION, "manifest.json"), "utf8")));
  execFileSync(path.join(TOP, "scripts/install-host"),
    ["--launcher", path.join(BUILD, "tolvane-launcher"), "--into", launcherFolder, "--browser", "chromium",
     "--user-data-dir", profile, "--extension-id", id],
    { stdio: ["ignore", "ignore", "inherit"], env: { ...process.env, TOLVANE_INSTALL_HOST: path.join(BUILD, "tolvane-install-host") } });
  const manifestPath = path.join(profile, "NativeMessagingHosts", "com.tolvane.launcher.json");
  const manifest = JSON.parse(fs.readFileSync(manifestPath, "utf8"));
  const hosts = { launcher: manifest.path, floor };
  const point = (host) => fs.writeFileSync(manifestPath, JSON.stringify({ ...manifest, path: hosts[host] }));

  const args = ["--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--no-first-run", `--disable-extensions-except=${EXTENSION}`, `--load-extension=${EXTENSION}`];
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.TOLVANE_CHROMIUM, headless: true, args, ignoreDefaultArgs: ["--disable-extensions"],
  });
  const worker = context.serviceWorkers()[0] ?? (await context.waitForEvent("serviceworker", { timeout: 30000 }));
  const once = () => worker.evaluate(async () => {
    const begun = performance.now();
    // The example extension's own send(): the reply, or it throws.
    const answer = await send("status").then((reply) => ({ reply }), (e) => ({ browserError: e.message }));
    return { ms: performance.now() - begun, answer };
  });

  const times = { launcher: [], floor: [] };
  for (let i = 0; i < ROUNDS + 5; ++i)
    for (const host of i % 2 ? ["launcher", "floor"] : ["floor", "launcher"]) {
      point(host);
      const { ms, answer } = await once();
      if (!answer.reply || answer.reply.ok !== true)
        throw new Error(`${host} did not answer: ${JSON.stringify(answer)}`);
      if (i >= 5) times[host].push(ms);  // the first few warm the browser up
    }
  const a = median(times.launcher), f = median(times.floor);
  console.log(`browser round trip, ${ROUNDS} status messages each, median ms from sendNativeMessage to its callback:`);
  console.log(`  launcher ${a.toFixed(2)}  floor ${f.toFixed(2)}  ratio ${(a / f).toFixed(2)}x`);
} finally {
  await context?.close();
  fs.rmSync(root, { recursive: true, force: true });
}
