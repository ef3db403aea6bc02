// Waits for "update:ready" and then installs an update to 0.3.0, as the page's "Restart to update" does.
// Other versions are left to the tray. The tray's "Record" and "Stop recording" ask the page to confirm;
// this page confirms at once, as a person would.
const shell = window.__quonShell;

async function call(cmd, args = {}) {
  const reply = JSON.parse(await window.webkit.messageHandlers.quon.postMessage(JSON.stringify({ cmd, args })));
  if (!reply.ok) throw new Error(reply.error);
  return reply.json;
}

const failed = (what) => (error) => {
  document.title = what + " failed: " + error.message;
};

shell.dispatch = (name, payload) => {
  if (name === "ui:confirm-start") {
    call("start_recording", { source: "mic" }).catch(failed("start"));
    return;
  }
  if (name === "ui:confirm-finish") {
    call("stop_recording").catch(failed("stop"));
    return;
  }
  if (name !== "update:ready" || payload.version !== "0.3.0") return;
  document.title = "update ready";
  call("update_install").catch(failed("install"));
};

call("plugin:event|listen", { event: "update:ready", handler: 1 });
call("plugin:event|listen", { event: "ui:confirm-start", handler: 2 });
call("plugin:event|listen", { event: "ui:confirm-finish", handler: 3 });
