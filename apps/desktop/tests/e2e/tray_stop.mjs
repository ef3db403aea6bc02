// The tray's stop item while the main window shows another screen: the window comes forward on the
// recording in progress (/app/record), where the person confirms the finish; the tray stops nothing
// itself. The tray is the test's own panel on the session bus (tray_panel.py).
import { execFileSync } from "node:child_process";
import { check, click, configure, endSession, env, findByName, run, shot, signIn, startProgram, step, trayItem, trayMenu, visible, waitFor } from "./page_driver.mjs";

configure({ name: "tray_stop" });
const panel = env("QUON_E2E_PANEL");
const sh = (command, ...args) => execFileSync(command, args, { encoding: "utf8" });

async function main() {
  await startProgram();
  await signIn("tray@example.com");
  const tray = await waitFor("the tray icon registered", () => trayItem(), 30_000);

  step("recording, then another screen");
  await click("button", "Record");
  await click("button", "Start", "[role=dialog]");
  await waitFor("the recording screen", () => visible("[data-screen=record]"));
  const stopItem = await waitFor('the tray\'s "Stop recording"', () => trayMenu(tray).find((entry) => entry.label === "Stop recording"));
  check(stopItem.enabled !== false, `the tray's stop item is not enabled: ${JSON.stringify(stopItem)}`);
  const recordings = await waitFor("the Recordings entry", async () => (await findByName("link", "Recordings")) ?? (await findByName("button", "Recordings")));
  await run("arguments[0].click();", recordings);
  await waitFor("another screen than the recording", async () => !(await visible("[data-screen=record]")));
  await shot("tray-stop-elsewhere");

  step('the tray\'s "Stop recording"');
  sh(panel, "click", tray.name, tray.path, "Stop recording");
  await waitFor("the recording in progress forward", () => visible("[data-screen=record]"), 20_000);
  await waitFor("the window shown", () => run("return document.visibilityState === 'visible';"));
  check(await findByName("button", "Finish"), "the recording screen offers no Finish");
  // The tray stops nothing itself: the recording still runs until the person finishes it.
  check(trayMenu(tray).some((entry) => entry.label === "Stop recording"), "the tray stopped the recording");
  await shot("tray-stop-forward");
  await click("button", "Finish");
  await waitFor('the "Saved" or "Uploaded" note', () => visible("[data-notice=saved], [data-notice=uploaded]"), 30_000);
  await endSession(false);
  console.log("tray_stop: passed");
}

try {
  await main();
} catch (error) {
  console.error(`tray_stop: FAILED: ${error.stack ?? error}`);
  await endSession(true);
  process.exit(1);
}
