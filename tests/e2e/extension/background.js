// The test evaluates send(message) in this service worker: one native message
// to the launcher, answered with its reply or the browser's error text.
globalThis.send = (message) =>
  new Promise((resolve) => {
    chrome.runtime.sendNativeMessage("com.tolvane.launcher", message, (reply) => {
      const error = chrome.runtime.lastError;
      resolve(error ? { browserError: error.message } : { reply });
    });
  });
