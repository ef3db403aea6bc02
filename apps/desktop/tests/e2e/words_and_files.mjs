// The end-to-end run of live words and saved files that e2e_test.sh sets up (its fifth argument): the
// program, driven through WebKitWebDriver, records speech played into the audio rig's microphone from the
// main page; its preview audio reaches the local test service's speech socket, whose words show on the
// recording screen, reach the service through the live or the late sync and leave upload.json once settled.
// Then the recording's download is saved into the test home's Downloads under the cleaned, de-duplicated
// name the native side chose, and the page reveals that file through the file manager on the test bus.
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, readdirSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { check, click, control, endSession, env, run, shot, signIn, startProgram, step, visible, waitFor } from "./page_driver.mjs";

const scratch = env("QUON_E2E_SCRATCH");
const home = env("HOME");

const token = (text, start, end, speaker, final = true) => ({ text, start_ms: start, end_ms: end, speaker, is_final: final });

// About 20 s of speech, played into the rig's microphone once the live words listen.
const speech = join(scratch, "words.wav");
execFileSync("espeak-ng", ["-s", "150", "-w", speech, "The budget is due on Friday. Ada writes the release notes. ".repeat(4)]);

/** Root mean square of 16-bit little-endian samples. */
function loudness(bytes) {
  let sum = 0;
  const samples = bytes.length / 2;
  for (let i = 0; i < samples; i++) sum += bytes.readInt16LE(i * 2) ** 2;
  return Math.sqrt(sum / Math.max(1, samples));
}

const recordingFolders = () => {
  const base = join(process.env.XDG_DATA_HOME, "app.quon", "recordings");
  return existsSync(base) ? readdirSync(base).map((name) => join(base, name)).filter((path) => statSync(path).isDirectory()) : [];
};
const uploadOf = (folder) => JSON.parse(readFileSync(join(folder, "upload.json"), "utf8"));
const syncedWords = async () =>
  (await control("calls")).filter((c) => c.path === "recordings.sync").flatMap((c) => (c.input.segments ?? []).map((s) => s.t));

async function liveWords() {
  step("live words: recording from the main page");
  await click("button", "Record");
  await click("button", "Start", "[role=dialog]");
  await waitFor("the recording screen", () => visible("[data-screen=record]"));
  await waitFor("the live words listening", () => run("return document.body.textContent.includes(\"Listening. The words appear here as they're said.\");"), 30_000);
  // The rig's microphone is silent until the speech plays: the first second at the socket is quiet.
  const quiet = await waitFor("a second of audio at the speech socket", async () => {
    const [connection] = await control("speech");
    return connection && connection.chunkSizes.length >= 10 ? connection : null;
  });
  const player = spawn("paplay", ["-d", "micfeed", speech], { stdio: "ignore" });
  let heard;
  try {
    heard = await waitFor("the speech at the socket", async () => {
      const [connection] = await control("speech");
      return connection.chunkSizes.length >= quiet.chunkSizes.length + 60 ? connection : null;
    }, 30_000);
  } finally {
    player.kill();
  }
  const first = heard.first;
  check(first && first.model === "stt-rt-v5" && first.audio_format === "pcm_s16le" && first.sample_rate === 16000 && first.num_channels === 1, `the first message: ${JSON.stringify(first)}`);
  check(heard.chunkSizes.every((size) => size === 3_200), `message sizes: ${[...new Set(heard.chunkSizes)].join(", ")}`);
  const bytes = Buffer.from(heard.bytes, "base64");
  const chunks = heard.chunkSizes.map((_, i) => bytes.subarray(i * 3_200, (i + 1) * 3_200));
  const before = Math.max(...chunks.slice(0, 5).map(loudness));
  const during = Math.max(...chunks.slice(quiet.chunkSizes.length + 10).map(loudness));
  check(before < 50 && during > 1_000, `loudness before the speech ${before.toFixed(0)}, during it ${during.toFixed(0)}`);
  // About ten a second; the band is wide on purpose, as a loaded machine delays and bunches messages.
  const seconds = (heard.arrivals.at(-1) - heard.arrivals[0]) / 1_000;
  const rate = (heard.arrivals.length - 1) / seconds;
  check(rate >= 5 && rate <= 20, `message rate ${rate.toFixed(1)} a second over ${seconds.toFixed(1)} s`);
  step(`live words: ${heard.chunkSizes.length} messages of 3,200 bytes, ${rate.toFixed(1)} a second; loudness ${before.toFixed(0)} before the speech, up to ${during.toFixed(0)} in it`);

  await control("speech-send", { answer: { tokens: [token("The budget", 0, 600, "1"), token(" is due on Friday.", 650, 1_900, "1"), token("<end>", 0, 0, "1"), token(" Ada", 2_000, 2_300, "2", false)] } });
  await waitFor("the words on the recording screen", () =>
    run(`const list = document.querySelector('[aria-label="Live transcript"]');
         return !!list && list.textContent.includes("The budget is due on Friday.") && list.textContent.includes("Ada");`),
  );
  await shot("words-recording");
  // A title the native side cleans further when the download is saved (no leading dots).
  const [registered] = await control("recordings");
  await control("recording", { id: registered.id, title: "..Weekly plan" });
  // The service's last words come with the finish.
  await control("speech-finish", { tokens: [token(" Ada writes the notes.", 2_000, 3_400, "2")] });
  await click("button", "Finish");
  // A registered recording's own screen comes next.
  await waitFor("the recording's screen", () => visible("[data-screen=recording]"), 30_000);
  const [folder] = recordingFolders();
  const settled = await waitFor("upload.json settled", () => {
    const state = uploadOf(folder);
    return state.outcome === "uploaded" ? state : null;
  }, 60_000);
  const words = await syncedWords();
  check(words.includes("The budget is due on Friday.") && words.includes("Ada writes the notes."), `words synced: ${JSON.stringify(words)}`);
  check(!("segments" in settled) && !("notes" in settled), `upload.json still holds words: ${JSON.stringify(settled)}`);
  step(`live words: synced ${JSON.stringify(words)}; upload.json settled without them`);
}

async function saveFile() {
  step("saving the recording's download into Downloads");
  const downloads = join(home, "Downloads");
  mkdirSync(downloads, { recursive: true });
  // The page asks for "..Weekly plan.ogg"; the native side cleans it to "Weekly plan.ogg", which is taken,
  // and picks the next free name.
  writeFileSync(join(downloads, "Weekly plan.ogg"), "an earlier download");
  const shown = join(scratch, "shown.txt");
  const ready = join(scratch, "file-manager-ready");
  const manager = spawn("/usr/bin/python3", [join(import.meta.dirname, "file_manager.py"), shown, ready], { stdio: ["ignore", "inherit", "inherit"] });
  try {
    await waitFor("the file manager on the test bus", () => existsSync(ready));
    await click("button", "Download", "[data-player]");
    const uri = await waitFor("the saved file revealed", () => existsSync(shown) && readFileSync(shown, "utf8").trim(), 30_000);
    const saved = join(downloads, "Weekly plan (2).ogg");
    check(decodeURIComponent(new URL(uri).pathname) === saved, `revealed ${uri}, saved ${saved}`);
    check(existsSync(saved), `no ${saved}; Downloads holds ${readdirSync(downloads).join(", ")}`);
    const audio = readFileSync(saved);
    const received = (await control("received")).sort((a, b) => a.seq - b.seq);
    const joined = Buffer.concat(received.map((p) => Buffer.from(p.plain, "base64")));
    check(audio.equals(joined), `the saved file (${audio.length} bytes) is not the recording's audio (${joined.length} bytes)`);
    check(readFileSync(join(downloads, "Weekly plan.ogg"), "utf8") === "an earlier download", "the earlier download was replaced");
    check(readdirSync(downloads).length === 2, `Downloads holds ${readdirSync(downloads).join(", ")}`);
    await shot("words-saved");
    step(`saved ${saved} (${audio.length} bytes) and revealed it`);
  } finally {
    manager.kill();
  }
}

try {
  step("starting the program through WebKitWebDriver");
  await startProgram();
  await signIn("words@example.com");
  await liveWords();
  await saveFile();
  await endSession(false);
  console.log("e2e: passed");
} catch (error) {
  console.error(`e2e: FAILED: ${error.stack ?? error}`);
  await endSession(true);
  process.exit(1);
}
