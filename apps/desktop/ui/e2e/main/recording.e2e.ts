// Recording and the upload road on the main page, against the stand-in bridge (with its recording
// folders) and the stand-in service.
import { randomUUID } from "node:crypto";
import type { Page } from "@playwright/test";
import { expect, shoot, strayCommands, test } from "./fixtures";
import type { Shell } from "../fixtures";
import { startedOf as recordingStarted } from "../../test-support/recording-started";

test.use({ viewport: { width: 1180, height: 760 } });

const EMAIL = "ada@example.com";
const DEVICE = "0190f2a4-5b6c-7d8e-9f01-23456789abcd";

async function onlyContractCommands(shell: Shell): Promise<void> {
  expect(strayCommands(await shell.commands())).toEqual([]);
}

const startedOf = (over: Record<string, unknown> = {}) =>
  recordingStarted("0193b3c2-8f00-7000-8000-000000000001", "/tmp/rec/a", over);

const stoppedOf = (over: Record<string, unknown> = {}) => ({
  dir: "/tmp/rec/a",
  source: "mic_and_system",
  sampleRate: 48000,
  pieces: [{ index: 0, seq: 0, path: "/tmp/rec/a/0000.zvr", startMs: 0, durationMs: 30_000, bytes: 100 }],
  durationMs: 65_000,
  gapMs: 0,
  micPeak: 0.5,
  systemPeak: null,
  error: null,
  ...over,
});

async function signedIn(service: {
  account: (email: string) => Promise<unknown>;
  session: (email: string) => Promise<string>;
}) {
  await service.account(EMAIL);
  return service.session(EMAIL);
}

const home = (page: Page) => expect(page.locator("[data-screen=home]")).toBeVisible();

test("a recording from the start dialog: followed, paused, resumed and finished", async ({
  page,
  openMain,
  service,
}) => {
  const token = await signedIn(service);
  const started = startedOf();
  const shell = await openMain({
    token,
    answers: { start_recording: { json: started }, stop_recording: { json: stoppedOf() } },
  });
  await page.getByRole("button", { name: "Record", exact: true }).click();
  await page.getByRole("dialog", { name: "Start recording?" }).getByRole("button", { name: "Start" }).click();
  await expect(page.locator("[data-screen=record]")).toBeVisible();
  await shell.listening("recorder:level", "recorder:paused");
  await shell.send("recorder:started", started);
  await shell.send("recorder:level", { elapsedMs: 3_000, mic: 0.5, system: null });
  await expect(page.getByLabel("Elapsed")).toHaveText("00:00:03");
  await expect(page.getByText("Microphone + computer sound")).toBeVisible();
  // A live session runs for it; this folder cannot register the recording, so it keeps connecting.
  await expect(page.getByText("Connecting the live transcript…")).toBeVisible();
  await shoot(page, "record");

  await page.getByRole("button", { name: "Pause" }).click();
  expect(await shell.argsOf("pause_recording")).toEqual([{ paused: true }]);
  await shell.send("recorder:paused", true);
  await page.getByRole("button", { name: "Resume" }).click();
  expect(await shell.argsOf("pause_recording")).toEqual([{ paused: true }, { paused: false }]);
  await shell.send("recorder:paused", false);
  await expect(page.getByRole("button", { name: "Pause" })).toBeVisible();

  await page.getByLabel("Note").fill("ask about the budget");
  await page.getByRole("button", { name: "Add" }).click();
  await expect
    .poll(async () =>
      (await shell.argsOf("upload_mark"))
        .map((a) => (a.state as { notes?: string[] }).notes)
        .filter(Boolean)
        .at(-1),
    )
    .toEqual(["ask about the budget"]);

  await page.getByRole("button", { name: "Finish" }).click();
  await shell.send("recorder:stopped", stoppedOf());
  await home(page);
  await expect(page.locator("[data-notice=saved]")).toContainText("00:01:05 in 1 piece, encrypted on this computer.");
  await shoot(page, "note-saved");
  await page.getByRole("button", { name: "Show folder" }).click();
  expect(await shell.argsOf("plugin:opener|reveal_item_in_dir")).toEqual([{ paths: ["/tmp/rec/a"] }]);
  await onlyContractCommands(shell);
});

test("the tray and the island route the page", async ({ page, openMain, service }) => {
  const token = await signedIn(service);
  const shell = await openMain({ token, answers: { start_recording: { json: startedOf() } } });
  await home(page);
  await shell.listening("ui:confirm-start", "ui:confirm-finish", "ui:open-recording");
  await shell.send("ui:confirm-start");
  await expect(page.getByRole("dialog", { name: "Start recording?" })).toBeVisible();
  await page.getByRole("dialog", { name: "Start recording?" }).getByRole("button", { name: "Start" }).click();
  await expect(page.locator("[data-screen=record]")).toBeVisible();
  await page.getByRole("link", { name: "Home" }).click();
  await shell.send("ui:confirm-finish");
  await expect(page.locator("[data-screen=record]")).toBeVisible();
  await page.getByRole("link", { name: "Home" }).click();
  await shell.send("ui:open-recording");
  await expect(page.locator("[data-screen=record]")).toBeVisible();
  // Stopped from the tray: the recording screen has nothing left to show.
  await shell.send("recorder:stopped", stoppedOf());
  await home(page);
  await onlyContractCommands(shell);
});

test("a failed channel and a failed recording show Recording stopped with the code", async ({
  page,
  openMain,
  service,
}) => {
  const token = await signedIn(service);
  const started = startedOf();
  const shell = await openMain({ token, answers: { recording_status: { json: started } }, path: "/index.html" });
  await page.getByRole("link", { name: "Recording now" }).click();
  await shell.listening("recorder:status");
  await shell.send("recorder:status", { kind: "channelFailed", channel: "mic", error: "mic_open_failed" });
  await expect(page.locator("[data-notice=error]")).toContainText("Recording stopped");
  await expect(page.locator("[data-notice=error]")).toContainText("mic_open_failed");
  await expect(page.locator("[data-screen=record]").getByRole("alert")).toContainText("mic_open_failed");
  await shoot(page, "note-error");
  await shell.send("recorder:stopped", stoppedOf({ error: "the capture ended" }));
  await expect(page.locator("[data-notice=error]")).toContainText("the capture ended");
  await onlyContractCommands(shell);
});

test("a reload during a recording takes it back from recording_status", async ({ page, openMain, service }) => {
  const token = await signedIn(service);
  const started = startedOf({ startedAtMs: Date.now() - 65_000, paused: true });
  await openMain({ token, answers: { recording_status: { json: started } } });
  await page.reload();
  await page.getByRole("link", { name: "Recording now" }).click();
  await expect(page.getByRole("button", { name: "Resume" })).toBeVisible();
  await expect(page.getByLabel("Elapsed")).toHaveText(/^00:01:0\d$/);
});

test("the five-hour notice, then the page finishes the recording", async ({ page, openMain, service }) => {
  const token = await signedIn(service);
  await page.clock.install();
  const started = startedOf({ continued: true, fromMs: 17_000_000 });
  const shell = await openMain({
    token,
    answers: { recording_status: { json: started }, stop_recording: { json: stoppedOf() } },
  });
  await expect(page.getByRole("link", { name: "Recording now" })).toBeVisible();
  await shell.listening("recorder:level");
  await shell.send("recorder:level", { elapsedMs: 700_000, mic: 0.1, system: null });
  await expect(page.getByText("This recording finishes by itself at 5 hours")).toBeVisible();
  await shell.send("recorder:level", { elapsedMs: 701_000, mic: 0.1, system: null });
  await expect(page.getByText("This recording finishes by itself at 5 hours")).toHaveCount(1);
  await shell.send("recorder:level", { elapsedMs: 1_000_000, mic: 0.1, system: null });
  await expect(page.getByText("Finished at 5 hours")).toBeVisible();
  await expect.poll(() => shell.count("stop_recording")).toBe(1);
  await shell.send("recorder:stopped", stoppedOf());
  await expect(page.locator("[data-screen=recording]")).toBeVisible();
});

test("after the finish every piece reaches the store byte for byte and the note opens the recording", async ({
  page,
  openMain,
  service,
  folders,
}) => {
  const token = await signedIn(service);
  const id = randomUUID();
  const plain = [Buffer.alloc(70_000, 1), Buffer.alloc(30_000, 2), Buffer.from("OggS the end")];
  const dir = folders.record({ recordingId: id, pieces: plain, deviceId: DEVICE });
  folders.running = id;
  const started = startedOf({ recordingId: id, dir });
  const shell = await openMain({
    token,
    folders: true,
    answers: { stop_recording: { json: stoppedOf({ dir }) }, device_id: { json: DEVICE } },
  });
  await home(page);
  await shell.listening("recorder:started");
  await shell.send("recorder:started", started);
  await page.getByRole("link", { name: "Recording now" }).click();
  await expect.poll(() => folders.state(dir)).toMatchObject({ workspaceId: "personal" });
  folders.running = null;
  await page.getByRole("button", { name: "Finish" }).click();
  await shell.send("recorder:stopped", stoppedOf({ dir }));
  await expect(page.locator("[data-notice=uploaded]")).toBeVisible();
  const received = await service.received();
  expect(received.map((p) => [p.seq, p.error, Buffer.from(p.plain!, "base64").equals(plain[p.seq])])).toEqual([
    [0, null, true],
    [1, null, true],
    [2, null, true],
  ]);
  for (const piece of received)
    expect(Buffer.from(piece.bytes, "base64").equals(folders.sealedPiece(dir, piece.seq))).toBe(true);
  expect(folders.state(dir)).toMatchObject({ outcome: "uploaded", sent: ["0/0", "0/1", "0/2"] });
  await shoot(page, "note-uploaded");
  await page.locator("[data-notice=uploaded]").getByRole("button", { name: "Open" }).click();
  await expect(page.locator("[data-screen=recording]")).toBeVisible();
  await expect(page.locator("[data-step=upload]")).toHaveAttribute("data-state", "done");
  await expect(page.locator("[data-step=transcribe]")).toHaveAttribute("data-state", "running");
  await shoot(page, "recording-steps");
  await onlyContractCommands(shell);
});

test("the recording screen shows the upload step with the pieces sent", async ({
  page,
  openMain,
  service,
  folders,
}) => {
  const token = await signedIn(service);
  const id = randomUUID();
  const dir = folders.record({
    recordingId: id,
    pieces: [Buffer.alloc(10), Buffer.alloc(10), Buffer.alloc(10)],
    state: { ownerId: "someone-else", workspaceId: "personal", sent: ["0/0"] },
  });
  await service.recording(id, { email: EMAIL, status: "recording", title: "Standup" });
  const shell = await openMain({ token, folders: true, path: "/index.html" });
  await home(page);
  await page.getByRole("link", { name: "Standup" }).first().click();
  await expect(page.locator("[data-step=upload]")).toContainText("1 of 3 pieces sent");
  await shoot(page, "recording-upload");
  void dir;
  await onlyContractCommands(shell);
});

test("opening a recording whose pieces wait here sends them without waiting for the next pass", async ({
  page,
  openMain,
  service,
  folders,
}) => {
  const token = await signedIn(service);
  const id = randomUUID();
  folders.record({ recordingId: id, pieces: [Buffer.alloc(10, 1), Buffer.alloc(10, 2)] });
  await service.recording(id, { email: EMAIL, status: "recording", title: "Standup" });
  // The pass at start stops on an outage; the next timed one is minutes away.
  await service.scriptOnce("recordings.pieceUrl", [{ status: 200, body: { error: "unavailable" } }]);
  await openMain({ token, folders: true, path: "/index.html" });
  await home(page);
  await expect.poll(async () => (await service.calls()).filter((c) => c.path === "recordings.pieceUrl").length).toBe(1);
  expect(await service.received()).toEqual([]);
  await page.getByRole("link", { name: "Standup" }).first().click();
  await expect(page.locator("[data-screen=recording]")).toBeVisible();
  await expect.poll(async () => (await service.received()).length, { timeout: 10_000 }).toBe(2);
});

test("record-more sends the continuation the service's answers make", async ({ page, openMain, service }) => {
  const token = await signedIn(service);
  const id = randomUUID();
  await service.recording(id, { email: EMAIL, status: "ready", title: "Standup", durationMs: 60_000 });
  await service.scriptOnce("recordings.playbackKey", [
    { status: 200, body: { key: Buffer.alloc(32, 5).toString("base64") } },
  ]);
  await service.scriptOnce("recordings.recordMore", [
    {
      status: 200,
      body: {
        ok: true,
        liveTranscript: [{ s: 0, e: 70_000, sp: null, t: "x" }],
        runs: [
          { deviceId: DEVICE.toUpperCase(), run: 1, pieces: 2, mime: "audio/ogg;codecs=opus", durationMs: 65_000 },
        ],
      },
    },
  ]);
  const continued = startedOf({ recordingId: id, continued: true, run: 2, fromMs: 70_000, dir: "/tmp/rec/b" });
  const shell = await openMain({
    token,
    answers: { device_id: { json: DEVICE }, start_recording: { json: continued } },
  });
  await page.getByRole("link", { name: "Standup" }).first().click();
  await page.getByRole("button", { name: "Record more" }).click();
  await expect(page.locator("[data-screen=record]")).toBeVisible();
  const [args] = await shell.argsOf("start_recording");
  expect(args.into).toEqual({
    recordingId: id,
    run: 2,
    key: Buffer.alloc(32, 5).toString("base64"),
    fromMs: 70_000,
    title: "Standup",
  });
  expect(args.device).toBeNull();
  await expect
    .poll(async () => (await shell.argsOf("upload_mark")).map((a) => a.state))
    .toContainEqual(expect.objectContaining({ fromMs: 70_000 }));
  await onlyContractCommands(shell);
});

test("a three-run recording whose second fetch fails releases the first address", async ({
  page,
  openMain,
  service,
}) => {
  const token = await signedIn(service);
  const id = randomUUID();
  const device = randomUUID();
  const runs = [0, 1, 2].map((run) => ({
    deviceId: device,
    run,
    pieces: 1,
    mime: "audio/ogg;codecs=opus",
    durationMs: 1_000,
  }));
  await service.recording(id, { email: EMAIL, status: "ready", title: "Three runs", runs });
  await page.addInitScript(() => {
    const made: string[] = [];
    const released: string[] = [];
    const create = URL.createObjectURL.bind(URL);
    const revoke = URL.revokeObjectURL.bind(URL);
    URL.createObjectURL = (blob: Blob | MediaSource) => {
      const url = create(blob);
      made.push(url);
      return url;
    };
    URL.revokeObjectURL = (url: string) => {
      released.push(url);
      revoke(url);
    };
    (window as unknown as { __urls: unknown }).__urls = { made, released };
  });
  // The runs' audio, as the service keeps it once uploaded.
  await service.scriptOnce(`GET /store/audio/${id}/${device}/1`, [{ status: 404, body: "" }]);
  await seedAudio(service, id, device);
  const shell = await openMain({ token, path: "/index.html" });
  await page.getByRole("link", { name: "Three runs" }).first().click();
  await page.getByRole("button", { name: "Play" }).click();
  await expect(page.locator("[data-player]").getByRole("alert")).toHaveText("Couldn't fetch the audio. Try again.");
  const urls = await page.evaluate(
    () => (window as unknown as { __urls: { made: string[]; released: string[] } }).__urls,
  );
  expect(urls.made).toHaveLength(1);
  expect(urls.released).toEqual(urls.made);
  await page.getByRole("button", { name: "Play" }).click();
  await expect(page.locator("[data-player] audio")).toHaveCount(3);
  await shoot(page, "player");
  await onlyContractCommands(shell);
});

async function seedAudio(service: { url: string }, id: string, device: string): Promise<void> {
  await fetch(`${service.url}/__stand-in/audio`, {
    method: "POST",
    body: JSON.stringify({ id, deviceId: device, runs: [0, 1, 2] }),
  });
}

test("the Uploaded note in Persian reads right to left", async ({ page, openMain, service, folders }) => {
  const token = await signedIn(service);
  await page.addInitScript(() => localStorage.setItem("quon:app-lang", "fa"));
  folders.record({ pieces: [Buffer.from("OggS")], deviceId: DEVICE });
  await openMain({ token, folders: true });
  const note = page.locator("[data-notice=uploaded]");
  await expect(note).toContainText("بارگذاری شد");
  await expect(note.locator("[dir=rtl]")).toBeVisible();
  await expect(note.getByRole("button", { name: "باز کردن" })).toBeVisible();
  await shoot(page, "note-uploaded-fa");
});

test("sign-out with recordings still waiting asks first", async ({ page, openMain, service, folders }) => {
  const token = await signedIn(service);
  folders.record({ pieces: [Buffer.from("OggS")], state: { ownerId: "another-account", workspaceId: "personal" } });
  const shell = await openMain({ token, folders: true });
  await home(page);
  await page.keyboard.press("Control+,");
  const settings = page.getByRole("dialog", { name: "Settings" });
  await settings.getByRole("button", { name: "Account", exact: true }).click();
  await settings.getByRole("button", { name: "Sign out" }).click();
  await expect(settings.getByText("Some recordings aren't sent yet")).toBeVisible();
  await settings.getByRole("button", { name: "Stay signed in" }).click();
  expect(await service.tokens()).toEqual([token]);
  await onlyContractCommands(shell);
});

test("moving a recording shows at once and can be undone; a failed step is tried again", async ({
  page,
  openMain,
  service,
}) => {
  const token = await signedIn(service);
  const id = randomUUID();
  const team = randomUUID();
  await service.script("workspaces.list", {
    status: 200,
    body: [
      { organizationId: null, name: "Personal", role: null, active: true },
      { organizationId: team, name: "Team", role: "owner", active: false },
    ],
  });
  await service.recording(id, { email: EMAIL, status: "failed", error: "transcribe_failed", title: "Planning" });
  const shell = await openMain({ token });
  await page.getByRole("link", { name: "Planning" }).first().click();
  await expect(page.locator("[data-step=transcribe]")).toHaveAttribute("data-state", "failed");
  await page.locator("[data-step=transcribe]").getByRole("button", { name: "Try again" }).click();
  await expect
    .poll(async () =>
      (await service.calls()).filter((c) => c.path === "recordings.transcribeAgain").map((c) => c.input),
    )
    .toEqual([{ id }]);

  await page.getByLabel("Workspace").selectOption(team);
  await expect(page.getByText("Moved to Team")).toBeVisible();
  await page.getByRole("button", { name: "Undo" }).click();
  await expect(page.getByLabel("Workspace")).toHaveValue("personal");
  const moves = (await service.calls()).filter((c) => c.path === "recordings.move").map((c) => c.input);
  expect(moves).toEqual([
    { id, organizationId: team },
    { id, organizationId: null },
  ]);
  await onlyContractCommands(shell);
});

test("the recordings screen and the sidebar row of a recording on another device", async ({
  page,
  openMain,
  service,
}) => {
  const token = await signedIn(service);
  const elsewhere = randomUUID();
  await service.recording(elsewhere, {
    email: EMAIL,
    status: "recording",
    title: "On the phone",
    recordingOn: { deviceId: randomUUID(), device: "Phone", heardAt: new Date().toISOString() },
  });
  await service.recording(randomUUID(), { email: EMAIL, status: "ready", title: "Yesterday" });
  const shell = await openMain({ token });
  await page.getByRole("link", { name: "Recordings", exact: true }).click();
  await expect(page.locator("[data-screen=recordings]").getByRole("link", { name: /Yesterday/ })).toBeVisible();
  await page.locator("[data-sidebar]").getByRole("link", { name: "On the phone" }).first().click();
  await expect(page.locator("[data-screen=recording]")).toBeVisible();
  const lists = (await service.calls())
    .filter((c) => c.path === "recordings.list")
    .map((c) => c.input as { limit: number });
  expect(lists.every((input) => input.limit === 100)).toBe(true);
  await onlyContractCommands(shell);
});

test("a recording made while nobody was signed in is sent as soon as someone signs in", async ({
  page,
  openMain,
  service,
  folders,
}) => {
  await service.account(EMAIL, { password: "secret-pass" });
  const id = randomUUID();
  const dir = folders.record({ recordingId: id, pieces: [Buffer.from("OggS alone")] });
  await openMain({ folders: true });
  await page.getByRole("button", { name: "Get started" }).click();
  for (let card = 0; card < 5; card++) await page.getByRole("button", { name: "Next" }).click();
  await page.getByLabel("E-mail").fill(EMAIL);
  await page.getByRole("button", { name: "Continue", exact: true }).click();
  await page.getByLabel("Password").fill("secret-pass");
  await page.getByRole("button", { name: "Sign in" }).click();
  await expect.poll(() => folders.state(dir)).toMatchObject({ outcome: "uploaded", sent: ["0/0"] });
  const me = (await service.calls()).find((c) => c.path === "me.get");
  expect(me).toBeDefined();
  expect((await service.received()).map((p) => Buffer.from(p.plain!, "base64").toString())).toEqual(["OggS alone"]);
});
