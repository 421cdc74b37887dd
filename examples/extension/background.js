// tolvane's launcher from the extension's background: a service worker in
// Chromium, a background script in Firefox (the manifest names both).
const runtime = (globalThis.browser ?? globalThis.chrome).runtime;

// One command ("start", "stop" or "status") to the launcher: its reply, or it
// throws with the browser's error text.
async function send(command) {
  return runtime.sendNativeMessage("com.tolvane.launcher", {command});
}

// Starts the server and waits until it answers HTTP: start replies as soon as
// the server runs, not once it listens.
async function startServer() {
  const reply = await send("start");
  if (!reply.ok) throw new Error(reply.error);
  // Another program holds the port: the launcher started nothing, and what
  // answers there is not a server of the launcher's.
  if (reply.external) throw new Error("another program listens on 127.0.0.1:9124; stop it first");
  for (const deadline = Date.now() + 15000; Date.now() < deadline; ) {
    try {
      const response = await fetch("http://127.0.0.1:9124/");
      // A server that names its PID (the example server does) must name the
      // one start replied: another answers while it is on its way down.
      const answer = response.ok ? await response.json().catch(() => ({})) : null;
      if (answer && (answer.pid === undefined || answer.pid === reply.pid)) return reply;
    } catch {}
    await new Promise((r) => setTimeout(r, 25));
  }
  throw new Error("the server did not answer within 15 s: its log is .tolvane.log in the launcher folder");
}

async function stopServer() {
  const reply = await send("stop");
  if (!reply.ok) throw new Error(reply.error);
  return reply;
}
