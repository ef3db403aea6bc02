// Waits for "update:ready" and then installs the update, as the page's "Restart to update" does.
const shell = window.__quonShell;

async function call(cmd, args = {}) {
  const reply = JSON.parse(await window.webkit.messageHandlers.quon.postMessage(JSON.stringify({ cmd, args })));
  if (!reply.ok) throw new Error(reply.error);
  return reply.json;
}

shell.dispatch = (name, payload) => {
  if (name !== "update:ready" || payload.version !== "0.3.0") return;
  document.title = "update ready";
  call("update_install").catch((error) => {
    document.title = "install failed: " + error.message;
  });
};

call("plugin:event|listen", { event: "update:ready", handler: 1 });
