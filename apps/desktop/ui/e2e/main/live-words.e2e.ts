// Live words on the recording screen: the preview audio streamed to the stand-in speech socket, its words
// shown as turns, kept in the recording folder and synced with the stand-in service.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "@playwright/test";
import { consoleLines, expect, expectKeptSecret, shoot, startedOf, test, type TestFixtures } from "./fixtures";
import type { Shell } from "../fixtures";

test.use({ viewport: { width: 1180, height: 760 } });

const EMAIL = "ada@example.com";
const DEVICE = "0190f2a4-5b6c-7d8e-9f01-23456789abcd";
const ID = "0193b3c2-8f00-7000-8000-0000000000a1";

interface SpeechConnection {
  key: string;
  first: Record<string, unknown> | null;
  texts: string[];
  chunkSizes: number[];
  bytes: string;
  finishAsked: boolean;
  closed: boolean;
}

const post = async (url: string, name: string, body: unknown = {}) =>
  (await fetch(`${url}/__stand-in/${name}`, { method: "POST", body: JSON.stringify(body) })).json();

/** The test side of the stand-in speech socket. */
function speechOf(url: string) {
  const post = async (name: string, body: unknown = {}) =>
    (await fetch(`${url}/__stand-in/${name}`, { method: "POST", body: JSON.stringify(body) })).json();
  return {
    connections: async () => (await post("speech")) as SpeechConnection[],
    send: (answer: unknown) => post("speech-send", { answer }),
    drop: () => post("speech-drop"),
    finish: (tokens: unknown[], withhold = false) => post("speech-finish", { tokens, withhold }),
    calls: async () => (await post("calls")) as Array<{ path: string; input: Record<string, unknown> }>,
  };
}

/** Speech made with espeak-ng, as the recorder sends it: 16 kHz mono signed 16-bit little-endian. */
function speechPcm(text: string): Buffer {
  const dir = mkdtempSync(join(tmpdir(), "quon-speech-"));
  try {
    execFileSync("espeak-ng", ["-w", join(dir, "said.wav"), text]);
    execFileSync("sox", [
      join(dir, "said.wav"),
      "-r",
      "16000",
      "-c",
      "1",
      "-b",
      "16",
      "-e",
      "signed-integer",
      "-t",
      "raw",
      join(dir, "said.raw"),
    ]);
    return readFileSync(join(dir, "said.raw"));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

const stoppedOf = (dir: string) => ({
  dir,
  source: "mic_and_system",
  sampleRate: 48000,
  pieces: [{ index: 0, seq: 0, path: `${dir}/0000.zvr`, startMs: 0, durationMs: 30_000, bytes: 100 }],
  durationMs: 65_000,
  gapMs: 0,
  micPeak: 0.5,
  systemPeak: null,
  error: null,
});

const token = (text: string, start: number, end: number, speaker: string, final = true) => ({
  text,
  start_ms: start,
  end_ms: end,
  speaker,
  is_final: final,
});

async function openRecording(
  page: Page,
  openMain: TestFixtures["openMain"],
  service: { url: string; account: (e: string) => Promise<unknown>; session: (e: string) => Promise<string> },
  folders: TestFixtures["folders"],
  answers: Record<string, unknown> = {},
) {
  await service.account(EMAIL);
  const session = await service.session(EMAIL);
  const dir = folders.record({ recordingId: ID, deviceId: DEVICE, pieces: [] }) as string;
  folders.running = ID;
  const started = startedOf(ID, dir);
  const shell = (await openMain({
    token: session,
    folders: true,
    answers: {
      recording_status: { json: started },
      device_id: { json: DEVICE },
      stop_recording: { json: stoppedOf(dir) },
      ...answers,
    },
  })) as Shell;
  await page.getByRole("link", { name: "Recording now" }).click();
  await expect(page.locator("[data-screen=record]")).toBeVisible();
  return { shell, dir, started };
}

test("the preview audio reaches the speech socket, its words show as turns, sync and finish keep them", async ({
  page,
  openMain,
  service,
  folders,
}) => {
  const speech = speechOf(service.url);
  const lines = consoleLines(page);
  const { shell, dir } = await openRecording(page, openMain, service, folders);
  await shell.listening("recorder:audio", "recorder:piece");
  await expect.poll(async () => (await speech.connections()).length).toBe(1);
  const [first] = await speech.connections();
  expect(Object.keys(first.first!)).toEqual([
    "model",
    "language_hints",
    "enable_speaker_diarization",
    "context",
    "enable_endpoint_detection",
    "audio_format",
    "sample_rate",
    "num_channels",
  ]);
  expect(first.first).toEqual({
    model: "stt-rt-v5",
    language_hints: ["en"],
    enable_speaker_diarization: true,
    context: { general: [{ key: "domain", value: "Meeting or call" }] },
    enable_endpoint_detection: false,
    audio_format: "pcm_s16le",
    sample_rate: 16000,
    num_channels: 1,
  });
  await expect(page.getByText("Listening. The words appear here as they're said.")).toBeVisible();

  // Ten events a second of 3,200 bytes each, as the recorder sends them.
  const pcm = speechPcm("Hello world, this is Quon listening.");
  const chunks: Buffer[] = [];
  for (let at = 0; at + 3_200 <= pcm.length; at += 3_200) chunks.push(pcm.subarray(at, at + 3_200));
  for (const chunk of chunks) {
    await shell.emit("recorder:audio", chunk.toString("base64"));
    await page.waitForTimeout(100);
  }
  const sent = Buffer.concat(chunks).toString("base64");
  await expect.poll(async () => (await speech.connections())[0].bytes).toBe(sent);
  expect((await speech.connections())[0].chunkSizes.every((size) => size === 3_200)).toBe(true);
  // The speech traffic counts as live words in the network meter.
  const liveUp = () =>
    page.evaluate(() => {
      let up = 0;
      for (const key of Object.keys(localStorage).filter((k) => k.startsWith("quon:network:v1:"))) {
        const days = (JSON.parse(localStorage.getItem(key) ?? "{}").days ?? {}) as Record<
          string,
          { live?: { up: number } }
        >;
        for (const day of Object.values(days)) up += day.live?.up ?? 0;
      }
      return up;
    });
  await expect.poll(liveUp, { timeout: 15_000 }).toBeGreaterThanOrEqual(Buffer.concat(chunks).length);
  // The key travels only in the subprotocol: it is in no console line, error report or storage.
  await expectKeptSecret(page, service, lines, [(await speech.connections())[0].key]);

  await speech.send({
    tokens: [
      token("Hello", 0, 400, "1"),
      token(" world", 450, 900, "1"),
      token(" <b>there</b>", 950, 1_400, "2"),
      token(" and", 1_450, 1_600, "2", false),
    ],
  });
  const transcript = page.getByRole("list", { name: "Live transcript" });
  await expect(transcript.locator("li")).toHaveCount(2);
  await expect(transcript.locator("li").nth(0)).toContainText("Speaker 1");
  await expect(transcript.locator("li").nth(0)).toContainText("Hello world");
  await expect(transcript.locator("li").nth(1)).toContainText("Speaker 2");
  // Words are text, never markup; the pending tail is muted.
  await expect(transcript.locator("li").nth(1).locator("p")).toHaveText("<b>there</b> and");
  await expect(transcript.locator("[data-pending]")).toHaveText(" and");
  await expect(transcript.locator("b")).toHaveCount(0);

  await page.getByLabel("Note").fill("budget by Friday");
  await page.getByRole("button", { name: "Add" }).click();
  await expect(page.getByRole("region", { name: "Your notes" })).toContainText("budget by Friday");
  await shoot(page, "record-live");

  // A native piece syncs the settled segments at once.
  await shell.send("recorder:piece", {
    dir,
    index: 0,
    seq: 0,
    path: `${dir}/0000.zvr`,
    startMs: 0,
    durationMs: 30_000,
    bytes: 100,
  });
  await expect
    .poll(async () =>
      (await speech.calls())
        .filter((c) => c.path === "recordings.sync")
        .flatMap((c) => (c.input.segments as Array<{ t: string }>).map((s) => s.t)),
    )
    .toContain("Hello world");

  // Naming a speaker reaches the service.
  await page.getByRole("button", { name: "Name Speaker 1" }).click();
  await page.getByLabel("Speaker name").fill("  Ada  ");
  await page.getByLabel("Speaker name").press("Enter");
  await expect(transcript.locator("li").nth(0)).toContainText("Ada");
  await expect(transcript.locator("li").nth(1)).toContainText("Speaker 1");
  await expect
    .poll(async () =>
      (await speech.calls()).filter((c) => c.path === "recordings.setSpeakers").map((c) => c.input.names),
    )
    .toEqual([{ "100": "Ada" }]);

  // Finishing asks for the last words, syncs, keeps them in the folder and goes to the recording.
  await speech.finish([token(" bye", 2_000, 2_300, "2")]);
  await page.getByRole("button", { name: "Finish" }).click();
  await shell.send("recorder:stopped", stoppedOf(dir));
  // A registered recording's screen comes next.
  await expect(page.locator("[data-screen=recording]")).toBeVisible();
  expect((await speech.connections())[0].finishAsked).toBe(true);
  const synced = (await speech.calls())
    .filter((c) => c.path === "recordings.sync")
    .flatMap((c) => (c.input.segments as Array<{ t: string }>).map((s) => s.t));
  expect(synced).toEqual(["Hello world", "<b>there</b> bye"]);
  const state = folders.state(dir) as { segments: Array<{ t: string; sp: number }>; stored: number };
  expect(state.segments.map((s) => [s.sp, s.t])).toEqual([
    [100, "Hello world"],
    [101, "<b>there</b> bye"],
  ]);
  expect(state.stored).toBe(2);
  await expectKeptSecret(
    page,
    service,
    lines,
    (await speech.connections()).map((c) => c.key),
  );
});

test("a dropped socket shows Reconnecting and connects again 3 s later", async ({
  page,
  openMain,
  service,
  folders,
}) => {
  await page.clock.install();
  const speech = speechOf(service.url);
  const lines = consoleLines(page);
  await openRecording(page, openMain, service, folders);
  await expect.poll(async () => (await speech.connections()).length).toBe(1);
  await speech.send({ tokens: [token("Hello", 0, 400, "1")] });
  await expect(page.getByRole("list", { name: "Live transcript" })).toContainText("Hello");
  await speech.drop();
  await expect(page.locator("[data-live-note]")).toHaveText("Reconnecting");
  await page.clock.runFor(2_999);
  expect(await speech.connections()).toHaveLength(1);
  await page.clock.runFor(1);
  await expect.poll(async () => (await speech.connections()).length).toBe(2);
  await expect(page.locator("[data-live-note]")).toHaveCount(0);
  // An error answer is a failure like a drop; the reconnection before reset the ladder.
  await post(service.url, "speech-error", { code: 503, message: "busy" });
  await expect(page.locator("[data-live-note]")).toHaveText("Reconnecting");
  await page.clock.runFor(3_000);
  await expect.poll(async () => (await speech.connections()).length).toBe(3);
  // Nor do the failures tell any of the three keys.
  await expectKeptSecret(
    page,
    service,
    lines,
    (await speech.connections()).map((c) => c.key),
  );
});

test("offline shows the offline text and going online connects at once", async ({
  page,
  context,
  openMain,
  service,
  folders,
}) => {
  const speech = speechOf(service.url);
  await openRecording(page, openMain, service, folders);
  await expect.poll(async () => (await speech.connections()).length).toBe(1);
  await context.setOffline(true);
  await expect(
    page.getByText("Offline. Everything is still recorded; the live words come back with the connection."),
  ).toBeVisible();
  await shoot(page, "record-offline");
  await context.setOffline(false);
  await expect.poll(async () => (await speech.connections()).length).toBe(2);
  await expect(page.getByText("Listening. The words appear here as they're said.")).toBeVisible();
});

test("pausing finalizes the connection and says so", async ({ page, openMain, service, folders }) => {
  const speech = speechOf(service.url);
  const { shell } = await openRecording(page, openMain, service, folders);
  await expect.poll(async () => (await speech.connections()).length).toBe(1);
  await shell.listening("recorder:paused");
  await shell.send("recorder:paused", true);
  await expect(page.getByText("Paused. Nothing is heard until you resume.")).toBeVisible();
  await expect.poll(async () => (await speech.connections())[0].finishAsked).toBe(true);
  await shoot(page, "record-paused");
  await shell.send("recorder:paused", false);
  await expect.poll(async () => (await speech.connections()).length).toBe(2);
});

test("a refused live key leaves the recording going without live words", async ({
  page,
  openMain,
  service,
  folders,
}) => {
  await service.script("recordings.liveKey", { status: 200, body: { error: "rate" } });
  const speech = speechOf(service.url);
  await openRecording(page, openMain, service, folders);
  await expect(
    page.getByText(
      "Too many live transcripts this hour. Everything is still recorded; the transcript is written when you finish.",
    ),
  ).toBeVisible();
  await expect(page.locator("[data-live-note]")).toHaveText("No live words");
  await expect(page.getByLabel("Elapsed")).toBeVisible();
  await shoot(page, "record-unavailable");
  expect(await speech.connections()).toEqual([]);
});

test("a page loaded again during the recording syncs on from what the service stored", async ({
  page,
  openMain,
  service,
  folders,
}) => {
  const speech = speechOf(service.url);
  const { shell, dir } = await openRecording(page, openMain, service, folders);
  await expect.poll(async () => (await speech.connections()).length).toBe(1);
  await speech.send({ tokens: [token("First", 0, 400, "1"), token("<end>", 0, 0, "1")] });
  await expect(page.getByRole("list", { name: "Live transcript" })).toContainText("First");
  await shell.listening("recorder:piece");
  await shell.send("recorder:piece", {
    dir,
    index: 0,
    seq: 0,
    path: `${dir}/0000.zvr`,
    startMs: 0,
    durationMs: 30_000,
    bytes: 100,
  });
  await expect.poll(() => (folders.state(dir) as { stored?: number } | null)?.stored).toBe(1);

  await page.reload();
  await page.getByRole("link", { name: "Recording now" }).click();
  await expect.poll(async () => (await speech.connections()).filter((c) => !c.closed).length).toBe(1);
  await speech.send({ tokens: [token("Second", 0, 400, "1"), token("<end>", 0, 0, "1")] });
  await expect(page.getByRole("list", { name: "Live transcript" })).toContainText("Second");
  await shell.listening("recorder:piece");
  await shell.send("recorder:piece", {
    dir,
    index: 1,
    seq: 1,
    path: `${dir}/0001.zvr`,
    startMs: 30_000,
    durationMs: 30_000,
    bytes: 100,
  });
  await expect
    .poll(async () =>
      (await speech.calls())
        .filter((c) => c.path === "recordings.sync" && (c.input.segments as unknown[]).length > 0)
        .map((c) => [c.input.base, (c.input.segments as Array<{ t: string; sp: number }>).map((x) => [x.sp, x.t])]),
    )
    .toEqual([
      [0, [[100, "First"]]],
      [1, [[200, "Second"]]],
    ]);
});

test("a finish the service leaves unanswered still keeps the open words", async ({
  page,
  openMain,
  service,
  folders,
}) => {
  const speech = speechOf(service.url);
  const { shell, dir } = await openRecording(page, openMain, service, folders);
  await expect.poll(async () => (await speech.connections()).length).toBe(1);
  await speech.send({ tokens: [token("Still", 0, 400, "1"), token(" open", 450, 800, "1")] });
  await expect(page.getByRole("list", { name: "Live transcript" })).toContainText("Still open");
  await speech.finish([], true);
  await page.getByRole("button", { name: "Finish" }).click();
  await shell.send("recorder:stopped", stoppedOf(dir));
  await expect(page.locator("[data-screen=recording]")).toBeVisible({ timeout: 10_000 });
  expect((await speech.connections())[0].finishAsked).toBe(true);
  const state = folders.state(dir) as { segments: Array<{ t: string }>; stored: number };
  expect(state.segments.map((s) => s.t)).toEqual(["Still open"]);
  expect(state.stored).toBe(1);
});

test("key points and plans heard show beside the turns", async ({ page, openMain, service, folders }) => {
  await page.clock.install();
  await service.script("recordings.highlight", {
    status: 200,
    body: { points: ["The budget is due on Friday", "Ada owns the launch plan"] },
  });
  await service.script("recordings.eventsSoFar", {
    status: 200,
    body: {
      events: [
        {
          eventId: "e1",
          title: "Launch review",
          day: "2026-12-21",
          time: "10:00",
          saidAtMs: 30_000,
          added: false,
          calledOff: false,
        },
      ],
    },
  });
  const speech = speechOf(service.url);
  await openRecording(page, openMain, service, folders);
  await expect.poll(async () => (await speech.connections()).length).toBe(1);
  await speech.send({
    tokens: [
      token("We need the budget by Friday", 0, 40_000, "1"),
      token(" and", 40_100, 40_200, "1"),
      token("<end>", 0, 0, "1"),
    ],
  });
  await speech.send({ tokens: [token("Ada owns the launch", 41_000, 70_000, "2"), token("<end>", 0, 0, "2")] });
  await expect(page.getByRole("list", { name: "Live transcript" }).locator("li")).toHaveCount(2);
  await page.clock.runFor(15_000);
  await expect(page.getByRole("region", { name: "Key points" })).toContainText("The budget is due on Friday");
  await expect(page.getByRole("region", { name: "Talk share" })).toContainText("Speaker 1");
  await page.clock.runFor(300_000);
  await expect(page.getByRole("region", { name: "Plans heard" })).toContainText("Launch review");
  const asked = (await speech.calls())
    .filter((c) => c.path === "recordings.highlight" || c.path === "recordings.eventsSoFar")
    .map((c) => [c.path, c.input.sinceMs]);
  expect(asked).toEqual([
    ["recordings.highlight", 0],
    ["recordings.eventsSoFar", 0],
  ]);
  await shoot(page, "record-insights");
});

test("a question about the recording in progress goes after the words heard so far", async ({
  page,
  openMain,
  service,
  folders,
}) => {
  await post(service.url, "assistant-script", {
    frames: [{ data: { type: "text", text: "Ada said the budget is due on Friday." } }, { data: { type: "done" } }],
  });
  const speech = speechOf(service.url);
  await openRecording(page, openMain, service, folders);
  await expect.poll(async () => (await speech.connections()).length).toBe(1);
  // The live words registered the recording with the service; it shows among the recordings.
  await service.recording(ID, { email: EMAIL, title: "Standup" });
  await speech.send({ tokens: [token("The budget is due on Friday", 0, 2_000, "1"), token("<end>", 0, 0, "1")] });
  await expect(page.getByRole("list", { name: "Live transcript" })).toContainText("The budget is due on Friday");
  const syncsOf = (calls: Array<{ path: string; input: Record<string, unknown> }>) =>
    calls.filter((c) => c.path === "recordings.sync" && (c.input.segments as unknown[]).length > 0);
  // Nothing is due yet: the words wait for the next piece or the quiet check.
  expect(syncsOf(await speech.calls())).toEqual([]);

  await page.getByRole("link", { name: "Recordings", exact: true }).click();
  await page
    .getByRole("link", { name: /Standup/ })
    .first()
    .click();
  await expect(page.locator("[data-screen=recording]")).toBeVisible();
  await page.getByRole("button", { name: "Ask about this one" }).click();
  const panel = page.locator("[data-assistant-panel]");
  await panel.getByRole("textbox", { name: "Ask the assistant" }).fill("When is the budget due?");
  await panel.getByRole("button", { name: "Ask" }).click();
  await expect(panel.locator("[data-answer]").last()).toHaveAttribute("data-state", "done");

  // The words reached the service before the question did (the answer's events read the chat again after).
  const calls = await speech.calls();
  const synced = calls.findIndex(
    (c) =>
      c.path === "recordings.sync" &&
      (c.input.segments as Array<{ t: string }>).some((s) => s.t === "The budget is due on Friday"),
  );
  const asked = calls.findLastIndex((c) => c.path === "assistant.chat");
  expect(synced).toBeGreaterThanOrEqual(0);
  expect(asked).toBeGreaterThan(synced);
});
