// Playback in the real window, which plays through WebKitGTK's media player: a tone played into the rig's
// microphone is recorded and uploaded; the recording's page then plays it, its position advances, and the
// tone is heard back on the rig's speakers (their monitor's level and pitch). A screenshot of the playing
// page.
import { execFileSync, spawn } from "node:child_process";
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { audioState, check, click, configure, control, endSession, env, pressPlay, run, shot, signIn, startProgram, step, visible, waitFor } from "./page_driver.mjs";

configure({ name: "playback" });
const scratch = env("QUON_E2E_SCRATCH");
const TONE_HZ = 440;
// Long enough for several pieces (25 s each), as most recordings are.
const SECONDS = 30;
// The moment the recording's notes cite.
const CITED_MS = 4000;

const tone = join(scratch, "tone.wav");
execFileSync("sox", ["-n", "-r", "48000", "-c", "1", "-b", "16", tone, "synth", String(SECONDS + 20), "sine", String(TONE_HZ), "vol", "0.5"]);

function recordingFolder() {
  const base = join(process.env.XDG_DATA_HOME, "app.quon", "recordings");
  return readdirSync(base).map((name) => join(base, name)).find((path) => statSync(path).isDirectory());
}

// What the rig's speakers play during about one second: its RMS level (full scale 1) and its pitch from
// the zero crossings.
function listen() {
  return new Promise((resolve, reject) => {
    const reader = spawn("parec", ["-d", "speakers.monitor", "--raw", "--format=s16le", "--rate=48000", "--channels=1", "--latency-msec=100"]);
    const parts = [];
    reader.stdout.on("data", (part) => parts.push(part));
    reader.on("error", reject);
    setTimeout(() => reader.kill(), 1200);
    reader.on("close", () => {
      const bytes = Buffer.concat(parts);
      const count = Math.floor(bytes.length / 2);
      // The first part may be the stream's start-up silence: look at the last second only.
      const from = Math.max(0, count - 48000);
      let sum = 0;
      let crossings = 0;
      for (let i = from; i < count; i++) {
        const value = bytes.readInt16LE(i * 2) / 32768;
        sum += value * value;
        if (i > from && Math.sign(value) !== Math.sign(bytes.readInt16LE((i - 1) * 2))) crossings++;
      }
      const n = count - from;
      resolve({ rms: n ? Math.sqrt(sum / n) : 0, hz: n ? (crossings / 2) * (48000 / n) : 0 });
    });
  });
}

async function main() {
  step("starting the program through WebKitWebDriver");
  await startProgram();
  await signIn("playback@example.com");

  step(`recording ${SECONDS} s of a tone`);
  await click("button", "Record");
  await click("button", "Start", "[role=dialog]");
  await waitFor("the recording screen", () => visible("[data-screen=record]"));
  const player = spawn("paplay", ["-d", "micfeed", tone], { stdio: "ignore" });
  try {
    const shown = `00:0${Math.floor(SECONDS / 60)}:${String(SECONDS % 60).padStart(2, "0")}`;
    await waitFor(`${SECONDS} s recorded`, () => run("return document.body.innerText.includes(arguments[0]);", shown), (SECONDS + 60) * 1000);
  } finally {
    player.kill();
  }
  await click("button", "Finish");
  await waitFor('the "Uploaded" note', () => visible("[data-notice=uploaded]"), 90_000);
  const folder = recordingFolder();
  await waitFor("upload.json settled", () => JSON.parse(readFileSync(join(folder, "upload.json"), "utf8")).outcome === "uploaded", 60_000);

  // The recording's notes cite a moment of it, as written notes do.
  const [recording] = await control("recordings");
  await control("content", { id: recording.id, content: { notesMarkdown: `The tone at [[cite:${recording.id}:${CITED_MS}-${CITED_MS + 5000}]].` } });

  step("opening the recording and playing it");
  await click("button", "Open", "[data-notice=uploaded]");
  await waitFor("the recording screen", () => visible("[data-screen=recording]"));
  await waitFor("the upload step done", () => run("return document.querySelector('[data-step=upload]')?.dataset.state === 'done';"));
  const quiet = await listen();
  check(quiet.rms < 0.01, `the speakers play before playback: RMS ${quiet.rms}`);
  await click("button", "Play");
  const loaded = await waitFor("the audio loaded", async () => {
    const state = await audioState();
    if (state?.error) return `error ${state.error}`;
    return state && state.ready >= 1 && Number.isFinite(state.duration) ? state : null;
  });
  check(typeof loaded === "object", `the audio did not load: ${loaded}`);
  check(Math.abs(loaded.duration - SECONDS) < 3, `the player's audio lasts ${loaded.duration} s`);

  // A citation (or a voice sample) starts the player from the page's own code, in the real window once
  // the recording's audio is read, long after the click. Pressed from script here, so that no gesture is
  // in progress, and none has reached the media element yet.
  step("starting playback from a citation in the notes");
  await run("arguments[0].click();", await waitFor("the citation", () => run(`return document.querySelector("[data-citation='${CITED_MS}-${CITED_MS + 5000}']");`)));
  let cited = null;
  const fromCitation = await waitFor("the position advancing from the cited moment", async () => {
    const state = (cited = await audioState());
    return state && !state.paused && state.at > CITED_MS / 1000 + 0.3 ? state : null;
  }, 30_000).catch((error) => {
    throw new Error(`${error.message}; the audio element: ${JSON.stringify(cited)}`);
  });
  step(`started from the citation: position ${fromCitation.at.toFixed(2)} s`);
  await run(`const a = document.querySelector("[data-player] audio"); a.pause(); a.currentTime = 0;`);
  await waitFor("the player paused at the start", async () => {
    const state = await audioState();
    return state && state.paused && state.at < 0.1;
  });
  await shot("playback-loaded");
  await pressPlay();

  let seen = null;
  const first = await waitFor("the position advancing", async () => {
    const state = (seen = await audioState());
    if (state?.error) return `error ${state.error}`;
    return state && !state.paused && state.at > 0.3 ? state : null;
  }, 30_000).catch((error) => {
    throw new Error(`${error.message}; the audio element: ${JSON.stringify(seen)}`);
  });
  check(typeof first === "object", `the audio did not play: ${first}`);
  const later = await waitFor("the position advancing further", async () => {
    const state = await audioState();
    return state && state.at > first.at + 0.5 ? state : null;
  });
  step(`position ${first.at.toFixed(2)} s, then ${later.at.toFixed(2)} s of ${loaded.duration.toFixed(1)} s`);

  const heard = await waitFor("the tone on the speakers", async () => {
    const sound = await listen();
    return sound.rms > 0.05 && Math.abs(sound.hz - TONE_HZ) < 30 ? sound : null;
  }, 20_000);
  step(`the speakers' monitor: RMS ${heard.rms.toFixed(3)} at about ${heard.hz.toFixed(0)} Hz`);
  await shot("playback-light");

  await endSession(false);
  console.log("playback: passed");
}

try {
  await main();
} catch (error) {
  console.error(`playback: FAILED: ${error.stack ?? error}`);
  await endSession(true);
  process.exit(1);
}
