// Dictation into Home's ask box with Chromium's fake microphone playing speech made with espeak-ng.
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { consoleLines, expect, expectKeptSecret, shoot, test } from "./fixtures";

const speechDir = join(import.meta.dirname, "..", "..", "test-results", "dictation");
mkdirSync(speechDir, { recursive: true });
const speechFile = join(speechDir, "said.wav");
execFileSync("espeak-ng", ["-w", join(speechDir, "raw.wav"), "Remind me to send the budget on Friday."]);
execFileSync("sox", [join(speechDir, "raw.wav"), "-r", "16000", "-c", "1", "-b", "16", speechFile]);

test.use({
  viewport: { width: 1180, height: 760 },
  launchOptions: {
    executablePath: "/usr/bin/chromium",
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--use-fake-ui-for-media-stream",
      "--use-fake-device-for-media-stream",
      `--use-file-for-fake-audio-capture=${speechFile}`,
    ],
  },
});

const EMAIL = "ada@example.com";

test("dictation fills the ask box from the microphone and reports the time used", async ({
  page,
  context,
  openMain,
  service,
}) => {
  const post = async (name: string, body: unknown = {}) =>
    (await fetch(`${service.url}/__stand-in/${name}`, { method: "POST", body: JSON.stringify(body) })).json();
  await service.account(EMAIL);
  const token = await service.session(EMAIL);
  const lines = consoleLines(page);
  await openMain({ token });
  await context.grantPermissions(["microphone"]);
  const box = page.getByRole("textbox", { name: "Ask the assistant" });
  await box.fill("Note:");
  await page.getByRole("button", { name: "Dictate" }).click();
  await expect(page.getByRole("button", { name: "Stop dictating" })).toBeVisible();
  await expect
    .poll(async () => ((await post("speech")) as Array<{ chunkSizes: number[] }>)[0]?.chunkSizes.length ?? 0)
    .toBeGreaterThan(2);
  const [connection] = (await post("speech")) as Array<{ key: string; first: Record<string, unknown> }>;
  expect(connection.key.startsWith("dk")).toBe(true);
  expect(connection.first).toEqual({
    model: "stt-rt-v5",
    enable_speaker_diarization: false,
    audio_format: "pcm_s16le",
    sample_rate: 16000,
    num_channels: 1,
  });
  await post("speech-send", {
    answer: {
      tokens: [
        { text: "Remind me", is_final: true },
        { text: " to send", is_final: false },
      ],
    },
  });
  await expect(box).toHaveValue("Note: Remind me to send");
  await shoot(page, "dictation");
  await post("speech-finish", { tokens: [{ text: " to send the budget.", is_final: true }] });
  await page.getByRole("button", { name: "Stop dictating" }).click();
  await expect(page.getByRole("button", { name: "Dictate" })).toBeVisible();
  await expect(box).toHaveValue("Note: Remind me to send the budget.");
  const used = ((await post("calls")) as Array<{ path: string; input: { id: string; ms: number } }>).filter(
    (c) => c.path === "me.dictationUsed",
  );
  expect(used).toHaveLength(1);
  expect(used[0].input.ms).toBeGreaterThan(0);
  // The dictation key travels only in the subprotocol.
  await expectKeptSecret(page, service, lines, [connection.key]);
});

test("dictation is off while a recording has the microphone", async ({ page, openMain, service }) => {
  await service.account(EMAIL);
  const token = await service.session(EMAIL);
  await openMain({
    token,
    answers: {
      recording_status: {
        json: {
          recordingId: "0193b3c2-8f00-7000-8000-0000000000b1",
          run: 0,
          continued: false,
          fromMs: null,
          title: null,
          dir: "/tmp/rec/b",
          source: "mic",
          sampleRate: 48000,
          channels: 1,
          pieceSeconds: 30,
          startedAtMs: Date.now(),
          origin: { kind: "manual" },
          paused: false,
        },
      },
    },
  });
  await page.getByRole("button", { name: "Dictate" }).click();
  await expect(page.getByRole("status")).toHaveText("Dictation is off while a recording has the microphone.");
});
