// The test drives this page through a small HTTP server of its own, whose
// address driver.js names (the test writes it into its copy of this folder):
// it asks for the next messages, sends each to the launcher at once, and
// posts back each reply or the browser's error text, in order.
async function answer(message) {
  try {
    return { reply: await browser.runtime.sendNativeMessage("com.tolvane.launcher", message) };
  } catch (e) {
    return { browserError: e.message };
  }
}

async function drive() {
  for (;;) {
    let job;
    try {
      job = await (await fetch(`${DRIVER}/next`)).json();
    } catch {
      await new Promise((r) => setTimeout(r, 200));
      continue;
    }
    const answers = await Promise.all(job.messages.map(answer));
    await fetch(`${DRIVER}/answer`, { method: "POST", body: JSON.stringify({ id: job.id, answers }) }).catch(() => {});
  }
}

drive();
