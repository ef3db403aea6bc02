// The end-to-end run that e2e_test.sh sets up: drives the program's main window through WebKitWebDriver,
// signs in to the local test service, records speech from the start dialog, finishes, and checks the
// upload on both ends: the pieces the service received are the folder's byte for byte and opened with the
// recording key, their joined stream passes opusinfo, upload.json is settled, the recording plays back in
// the page, and a record-more uploads as run 1.
import { execFileSync, spawn } from "node:child_process";
import { readFileSync, readdirSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { check, click, control, endSession, env, pressPlay, run, shot, signIn, sleep, startProgram, step, visible, waitFor } from "./page_driver.mjs";

const scratch = env("QUON_E2E_SCRATCH");

// About 80 s of speech, played into the rig's microphone while a recording runs.
const sentence =
  "This is the weekly planning meeting. We talk about the budget, the release date and who writes the notes. " +
  "Please keep the microphone on while we go through every item on the list one by one. ";
const speech = join(scratch, "speech.wav");
execFileSync("espeak-ng", ["-s", "150", "-w", speech, sentence.repeat(12)]);
const speak = () => spawn("paplay", ["-d", "micfeed", speech], { stdio: "ignore" });

// Every piece below the recordings folder: its run folder, sequence number and bytes.
function folders() {
  const base = join(process.env.XDG_DATA_HOME, "app.quon", "recordings");
  return readdirSync(base)
    .map((name) => join(base, name))
    .filter((path) => statSync(path).isDirectory());
}
function piecesOf(folder) {
  return readdirSync(folder)
    .filter((name) => /^\d{4}\.zvr$/.test(name))
    .sort()
    .map((name) => ({ seq: Number(name.slice(0, 4)), bytes: readFileSync(join(folder, name)) }));
}
const uploadOf = (folder) => JSON.parse(readFileSync(join(folder, "upload.json"), "utf8"));

async function recordAndFinish(seconds, label) {
  await waitFor("the recording screen", () => visible("[data-screen=record]"));
  const player = speak();
  try {
    await sleep(seconds * 1000);
    await shot(`${label}-recording`);
    await click("button", "Finish");
  } finally {
    player.kill();
  }
  // The upload may be done before the first look: "Uploaded" then has replaced "Saved".
  await waitFor('the "Saved" note', () => visible("[data-notice=saved], [data-notice=uploaded]"), 30_000);
}

// Checks one uploaded run: every piece of its folder reached the service byte for byte and opened, the
// joined stream passes opusinfo, and upload.json is settled with a `sent` mark per piece.
async function checkUploaded(folder, run) {
  const upload = await waitFor(`upload.json of run ${run} settled`, () => {
    const json = uploadOf(folder);
    return json.outcome === "uploaded" ? json : null;
  }, 60_000);
  const pieces = piecesOf(folder);
  const received = (await control("received")).filter((p) => p.run === run).sort((a, b) => a.seq - b.seq);
  check(received.length === pieces.length, `run ${run}: the service has ${received.length} pieces, the folder ${pieces.length}`);
  for (const [i, piece] of pieces.entries()) {
    const got = received[i];
    check(got.seq === piece.seq, `run ${run}: piece ${piece.seq} is missing at the service`);
    check(Buffer.from(got.bytes, "base64").equals(piece.bytes), `run ${run}: piece ${piece.seq} differs from the folder's`);
    check(got.error === null && got.plain !== null, `run ${run}: piece ${piece.seq} did not open: ${got.error}`);
  }
  const sent = (upload.sent ?? []).length;
  check(sent === pieces.length, `run ${run}: upload.json has ${sent} sent marks for ${pieces.length} pieces: ${JSON.stringify(upload)}`);
  const joined = join(scratch, `run-${run}.opus`);
  writeFileSync(joined, Buffer.concat(received.map((p) => Buffer.from(p.plain, "base64"))));
  const info = execFileSync("opusinfo", [joined], { encoding: "utf8" });
  step(`run ${run}: ${pieces.length} pieces; opusinfo: ${info.split("\n").find((line) => /Playback length/.test(line))?.trim()}`);
  return { pieces, upload };
}

async function main() {
  step("starting the program through WebKitWebDriver");
  await startProgram();

  step("signing in to the local test service");
  await signIn("e2e@example.com");
  // The session token went to the credential store, the Secret Service on the test bus. Debian's own
  // Python has python3-dbus; another python3 earlier on PATH may not.
  const stored = execFileSync("/usr/bin/python3", [join(import.meta.dirname, "stored_secret.py"), "service=app.quon", "user=session"], { encoding: "utf8" }).trim();
  check((await control("tokens")).includes(stored), "the credential store does not hold the session token");

  step("recording about 70 s of speech from the start dialog");
  await click("button", "Record");
  await click("button", "Start", "[role=dialog]");
  await recordAndFinish(70, "first");
  await waitFor('the "Uploaded" note', () => visible("[data-notice=uploaded]"), 60_000);
  const [folder] = folders();
  const first = await checkUploaded(folder, 0);
  check(first.pieces.length === 3, `about 70 s make 3 pieces, not ${first.pieces.length}`);

  step("opening the recording and playing it back");
  await click("button", "Open", "[data-notice=uploaded]");
  await waitFor("the recording screen", () => visible("[data-screen=recording]"));
  await waitFor("the upload step done", () => run("return document.querySelector('[data-step=upload]')?.dataset.state === 'done';"));
  await shot("recording-screen");
  await click("button", "Play");
  // "Play" fetches, opens and loads the audio; the person then starts it in the element's own controls.
  const loaded = await waitFor("the audio loaded", () =>
    run(`const a = document.querySelector("[data-player] audio");
         return a && a.readyState >= 1 && Number.isFinite(a.duration) ? a.duration : null;`),
  );
  check(loaded > 60, `the player's audio lasts ${loaded} s`);
  await pressPlay();
  const played = await waitFor("the audio playing", () =>
    run(`const a = document.querySelector("[data-player] audio");
         if (!a) return null;
         if (a.error) return "error " + a.error.code;
         return a.readyState >= 2 && a.currentTime > 0.5 ? { duration: a.duration, at: a.currentTime } : null;`),
    30_000,
  );
  check(typeof played === "object", `the audio did not play: ${played}`);
  await shot("player");
  step(`played back ${played.at.toFixed(1)} s of ${played.duration.toFixed(1)} s`);

  step("recording more");
  // The service has written the notes (what a real one does after the upload): record-more is allowed.
  const [made] = await control("recordings");
  await control("recording", { id: made.id, status: "ready" });
  // A ready recording shows no progress steps.
  await waitFor("the recording ready", () => run("return !!document.querySelector('[data-screen=recording]') && !document.querySelector('[data-step]');"));
  await click("button", "Record more");
  await recordAndFinish(12, "more");
  const more = await waitFor("the run 1 folder", () => folders().find((path) => path !== folder), 30_000);
  await checkUploaded(more, 1);
  const recordings = await control("recordings");
  check(recordings.length === 1, `the service has ${recordings.length} recordings`);
  check(recordings[0].runs.map((r) => r.run).sort().join() === "0,1", `runs at the service: ${JSON.stringify(recordings[0].runs)}`);

  // The program is stopped by its pid afterwards.
  await endSession(false);
  console.log("e2e: passed");
}

try {
  await main();
} catch (error) {
  console.error(`e2e: FAILED: ${error.stack ?? error}`);
  await endSession(true);
  process.exit(1);
}
