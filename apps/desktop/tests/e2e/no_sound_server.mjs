// A recording started while no sound server answers, then the server comes up: the recording runs and
// waits for its devices (the main page offers Finish, the island shows), a failure that repeats every
// second is logged once, and once the server is back the recording gets its pieces and is uploaded like
// any other. Screenshots of the main page and the island at each step.
import { execFileSync, spawn } from "node:child_process";
import { readFileSync, readdirSync, statSync } from "node:fs";
import { join } from "node:path";
import { check, click, configure, control, endSession, env, findByName, run, shot, signIn, sleep, startProgram, step, visible, waitFor, wd, windowOf } from "./page_driver.mjs";

configure({ name: "no_sound_server" });
const scratch = env("QUON_E2E_SCRATCH");
const root = join(import.meta.dirname, "../../../..");
const rig = join(scratch, "rig");
const log = () => readFileSync(join(scratch, "driver.log"), "utf8");
const count = (text, what) => text.split(what).length - 1;
const tone = join(scratch, "tone.wav");
execFileSync("sox", ["-n", "-r", "48000", "-c", "1", "-b", "16", tone, "synth", "60", "sine", "440", "vol", "0.5"]);


const recordingFolder = () => {
  const base = join(env("XDG_DATA_HOME"), "app.quon", "recordings");
  return readdirSync(base).map((name) => join(base, name)).find((path) => statSync(path).isDirectory());
};
const pieces = (folder) => readdirSync(folder).filter((name) => /^\d{4}\.zvr$/.test(name));
const oneLine = (text) => text.replace(/\s+/g, " ").trim();

const pageText = () => run("return document.body.innerText;");

// The main page's and the island's words at one step, and their screenshots.
async function look(main, label) {
  await shot(`no-server-${label}`);
  step(`${label}: page: ${oneLine(await pageText()).slice(0, 400)}`);
  const island = await windowOf("island.html", 5_000).catch(() => null);
  let islandText = null;
  // A hidden window paints nothing to shoot.
  if (island && (await run("return document.visibilityState === 'visible';"))) {
    islandText = oneLine(await pageText());
    step(`${label}: island: ${islandText}`);
    await shot(`no-server-${label}-island`);
  }
  await wd("POST", "/window", { handle: main });
  return islandText;
}

async function main() {
  await startProgram();
  const main = await wd("GET", "/window");
  await signIn("nosound@example.com");

  step("stopping the sound server, then starting a recording");
  execFileSync(join(root, "scripts/audio-rig"), ["stop", rig]);
  await click("button", "Record");
  await click("button", "Start", "[role=dialog]");
  await waitFor("the capture waiting for its device", () => log().includes("capture_source_waiting"), 60_000);
  await waitFor("the recording screen", () => visible("[data-screen=record]"));
  const away = log();
  check(await findByName("button", "Finish"), "the running recording offers no Finish");
  check((await look(main, "1-waiting")) !== null, "no island while the recording runs");
  // Every second's poll of the meeting detector fails while the server is away: one line says so.
  await sleep(3000);
  check(count(log(), "failed_to_refresh_windows_mic_apps") === 1, `the detector's failure is logged ${count(log(), "failed_to_refresh_windows_mic_apps")} times`);
  check(count(away, "capture_source_waiting") <= 2, "the capture's wait is logged again and again");
  // The capture retries its device a few times; the recording's log says once per channel that it failed.
  const failedLines = log().split("\n").filter((line) => line.includes("recording_channel_failed"));
  check(failedLines.length >= 1, "the recording's log does not say that a channel failed");
  check(new Set(failedLines.map((line) => line.match(/channel=(\S+)/)?.[1])).size === failedLines.length, `a channel's failure is logged more than once: ${failedLines.join(" | ")}`);

  step("starting the sound server again");
  execFileSync(join(root, "scripts/audio-rig"), ["start", rig]);
  const speaking = spawn("paplay", ["-d", "micfeed", tone], { stdio: "ignore" });
  try {
    await waitFor("the sound server back", () => log().includes("sound_server_back"), 30_000);
    await waitFor("the detector's polls working again", () => log().includes("windows_mic_apps_refreshed_again"), 30_000);
    await waitFor("the recording's log saying its channels are back", () => count(log(), "recording_channel_back") === failedLines.length, 30_000);
    await waitFor("the recording's time running", () => run("return /00:00:0[3-9]|00:00:[1-5]/.test(document.body.innerText);"), 60_000);
    // Every channel works again: nothing says the running recording stopped.
    await waitFor('no "Recording stopped" while it records', async () => !(await pageText()).includes("Recording stopped"), 30_000);
    await look(main, "2-back");
    await click("button", "Finish");
  } finally {
    speaking.kill();
  }

  step("the finished recording: its pieces, its upload");
  await waitFor('the "Saved" or "Uploaded" note', () => visible("[data-notice=saved], [data-notice=uploaded]"), 30_000);
  await waitFor("the island hidden", async () => {
    const hidden = (await windowOf("island.html", 5_000).catch(() => null)) === null || (await run("return document.visibilityState !== 'visible';"));
    await wd("POST", "/window", { handle: main });
    return hidden;
  });
  check((await look(main, "3-finished")) === null, "the island still shows after the finish");
  const folder = recordingFolder();
  check(pieces(folder).length >= 1, "the recording has no pieces after the server came back");
  await waitFor("upload.json settled", () => JSON.parse(readFileSync(join(folder, "upload.json"), "utf8")).outcome === "uploaded", 60_000);
  const received = await control("received");
  check(received.length === pieces(folder).length, `the service has ${received.length} pieces, the folder ${pieces(folder).length}`);
  check(count(log(), "failed_to_refresh_windows_mic_apps") === 1, "the detector's failure was logged again");
  step(`${pieces(folder).length} pieces uploaded`);
  await endSession(false);
  console.log("no_sound_server: passed");
}

try {
  await main();
} catch (error) {
  console.error(`no_sound_server: FAILED: ${error.stack ?? error}`);
  await endSession(true);
  process.exit(1);
}
