// Importing spoken audio made with espeak-ng and sox, and adding a file to a recording: each reaches the
// stand-in service sealed and opens there to its original bytes.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { randomUUID } from "node:crypto";
import { expect, shoot, test } from "./fixtures";

test.use({ viewport: { width: 1180, height: 760 } });

const EMAIL = "ada@example.com";

async function signedIn(service: {
  account: (email: string) => Promise<unknown>;
  session: (email: string) => Promise<string>;
}) {
  await service.account(EMAIL);
  return service.session(EMAIL);
}

/** A WAV of spoken words, and the same as FLAC and Ogg. */
function spokenFiles(): string[] {
  const dir = mkdtempSync(join(tmpdir(), "quon-import-"));
  const wav = join(dir, "Talk 2.wav");
  execFileSync("espeak-ng", ["-w", wav, "Welcome to the quarterly review."]);
  const flac = join(dir, "Talk 10.flac");
  const ogg = join(dir, "Talk 3.ogg");
  execFileSync("sox", [wav, flac]);
  execFileSync("sox", [wav, ogg]);
  return [flac, wav, ogg];
}

test("importing a WAV, a FLAC and an Ogg file reaches the service sealed, then opens the new recording", async ({
  page,
  openMain,
  service,
}) => {
  const token = await signedIn(service);
  const files = spokenFiles();
  await openMain({ token });
  await page.getByRole("button", { name: "Import a recording" }).click();
  const dialog = page.getByRole("dialog", { name: "Import a recording" });
  await dialog
    .getByLabel("Choose files")
    .setInputFiles([...files, join(import.meta.dirname, "..", "..", "package.json")]);
  // Names with numbers sort by value; a file of another type is left out.
  await expect(dialog.locator("[data-file]")).toHaveText([/Talk 2\.wav/, /Talk 3\.ogg/, /Talk 10\.flac/]);
  await expect(dialog.locator("[data-left-out]")).toContainText("A file was left out");
  await expect(dialog.locator("[data-left-out]")).toContainText(
    "Choose an audio or video file: MP3, M4A, WAV, FLAC, Ogg, WebM or MP4.",
  );
  await expect(dialog.getByRole("textbox", { name: "Title" })).toHaveValue("Talk 2");
  await shoot(page, "import-left-out");
  await dialog.getByRole("button", { name: "Transcribe 3 files" }).click();
  await expect(page.locator("[data-screen=recording]")).toBeVisible({ timeout: 15_000 });

  const received = await service.received();
  expect(received).toHaveLength(3);
  const byRun = [...received].sort((a, b) => a.run - b.run);
  const originals = [files[1], files[2], files[0]].map((path) => readFileSync(path));
  byRun.forEach((object, position) => {
    expect(object.error).toBeNull();
    expect(Buffer.from(object.plain!, "base64").equals(originals[position])).toBe(true);
  });
  const calls = await service.calls();
  const imports = calls
    .filter((c) => c.path === "recordings.importAudio")
    .map((c) => c.input as Record<string, unknown>);
  expect(imports.map((i) => [i.mime, (i.part as { position: number }).position, i.title])).toEqual([
    ["audio/wav", 0, "Talk 2"],
    ["audio/ogg", 1, "Talk 2"],
    ["audio/flac", 2, "Talk 2"],
  ]);
  expect(new Set(imports.map((i) => i.id)).size).toBe(1);
  // Lengths come from the media metadata: about two seconds each, and their total.
  const lengths = imports.map((i) => i.durationMs as number);
  expect(lengths.every((ms) => ms > 1_000 && ms < 5_000)).toBe(true);
  expect(imports.every((i) => i.totalMs === lengths.reduce((a, b) => a + b, 0))).toBe(true);
  const finish = calls
    .filter((c) => c.path === "recordings.finishImport")
    .map((c) => c.input as { id: string; parts: unknown[] });
  expect(finish).toHaveLength(1);
  expect(finish[0].parts).toHaveLength(3);
  await expect(page).toHaveURL(/index\.html/);
  expect(await page.evaluate(() => document.querySelector("[data-screen=recording]") !== null)).toBe(true);
});

test("adding a file to a recording seals it with the recording's key", async ({ page, openMain, service }) => {
  const token = await signedIn(service);
  const id = randomUUID();
  const device = randomUUID();
  await service.recording(id, { email: EMAIL, status: "ready", title: "Board" });
  // Gives the recording its key, as one that was recorded and sent.
  await fetch(`${service.url}/__stand-in/audio`, {
    method: "POST",
    body: JSON.stringify({ id, deviceId: device, runs: [] }),
  });
  const [, wav] = spokenFiles();
  await openMain({ token });
  await page.getByRole("link", { name: "Board" }).first().click();
  await page.getByLabel("Choose a file to add").setInputFiles(wav);
  await expect(
    page.getByText("Added. Only the new part is transcribed, then the notes are written again."),
  ).toBeVisible({ timeout: 10_000 });
  const received = await service.received();
  expect(received).toHaveLength(1);
  expect(received[0].error).toBeNull();
  expect(Buffer.from(received[0].plain!, "base64").equals(readFileSync(wav))).toBe(true);
  const calls = await service.calls();
  const [add] = calls.filter((c) => c.path === "recordings.addFile").map((c) => c.input as Record<string, unknown>);
  expect(add).toMatchObject({ id, mime: "audio/wav" });
  expect(received[0].deviceId).toBe(String(add.fileId).toLowerCase());
  expect(calls.filter((c) => c.path === "recordings.finishAddFile").map((c) => c.input)).toEqual([
    { id, fileId: add.fileId, mime: "audio/wav" },
  ]);
});

test("adding a file of another type is refused with the list of types", async ({ page, openMain, service }) => {
  const token = await signedIn(service);
  const id = randomUUID();
  await service.recording(id, { email: EMAIL, status: "ready", title: "Board" });
  await openMain({ token });
  await page.getByRole("link", { name: "Board" }).first().click();
  await page.getByLabel("Choose a file to add").setInputFiles(join(import.meta.dirname, "..", "..", "package.json"));
  await expect(page.getByText("That file can't be imported")).toBeVisible();
  await expect(page.getByText("Choose an audio or video file: MP3, M4A, WAV, FLAC, Ogg, WebM or MP4.")).toBeVisible();
});

test("an import whose PUTs keep failing keeps its files; stopping it then deletes the service recording", async ({
  page,
  openMain,
  service,
}) => {
  test.setTimeout(45_000);
  const token = await signedIn(service);
  const [, wav] = spokenFiles();
  await service.putStatuses([500, 500, 500]);
  await openMain({ token });
  await page.getByRole("button", { name: "Import a recording" }).click();
  const dialog = page.getByRole("dialog", { name: "Import a recording" });
  await dialog.getByLabel("Choose files").setInputFiles(wav);
  await dialog.getByRole("button", { name: "Transcribe" }).click();
  await expect(dialog.getByRole("alert")).toHaveText("Check the connection and try again.", { timeout: 15_000 });
  await expect(dialog.locator("[data-file]")).toHaveAttribute("data-file", "failed");
  const imports = (await service.calls()).filter((c) => c.path === "recordings.importAudio");
  expect(imports).toHaveLength(3);
  await dialog.getByRole("button", { name: "Stop" }).click();
  const ask = dialog.getByRole("alertdialog", { name: "Stop this import?" });
  await expect(ask).toContainText("What was sent is thrown away and nothing is transcribed.");
  await ask.getByRole("button", { name: "Stop import" }).click();
  await expect(dialog).toHaveCount(0);
  const id = (imports[0].input as { id: string }).id;
  await expect
    .poll(async () => (await service.calls()).filter((c) => c.path === "recordings.delete").map((c) => c.input))
    .toEqual([{ id }]);
});

test("closing the import before anything was sent deletes nothing", async ({ page, openMain, service }) => {
  const token = await signedIn(service);
  const [, wav] = spokenFiles();
  await openMain({ token });
  await page.getByRole("button", { name: "Import a recording" }).click();
  const dialog = page.getByRole("dialog", { name: "Import a recording" });
  await dialog.getByLabel("Choose files").setInputFiles(wav);
  await dialog.getByRole("button", { name: "Cancel" }).click();
  await expect(dialog).toHaveCount(0);
  const calls = (await service.calls()).map((c) => c.path);
  expect(calls.filter((path) => path === "recordings.importAudio" || path === "recordings.delete")).toEqual([]);
});

test("importing is refused while a recording runs", async ({ page, openMain, service }) => {
  const token = await signedIn(service);
  const started = {
    recordingId: "0193b3c2-8f00-7000-8000-000000000009",
    run: 0,
    continued: false,
    fromMs: null,
    title: null,
    dir: "/tmp/rec/i",
    source: "mic",
    sampleRate: 48000,
    channels: 1,
    pieceSeconds: 30,
    startedAtMs: Date.now(),
    origin: { kind: "manual" },
    paused: false,
  };
  const shell = await openMain({ token });
  await expect(page.locator("[data-screen=home]")).toBeVisible();
  await shell.listening("recorder:started");
  await shell.send("recorder:started", started);
  await expect(page.getByRole("button", { name: "Recording now" })).toBeVisible();
  await page.getByRole("button", { name: "Import a recording" }).click();
  await expect(page.getByText("Finish the recording first, then import.")).toBeVisible();
  await expect(page.getByRole("dialog", { name: "Import a recording" })).toHaveCount(0);
});
