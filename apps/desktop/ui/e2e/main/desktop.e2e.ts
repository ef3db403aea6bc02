// The desktop's services on the main page, against the stand-in bridge and service: saving files into
// Downloads, the update offer and the meeting settings.
import { randomUUID } from "node:crypto";
import type { Page } from "@playwright/test";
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

const home = (page: Page) => expect(page.locator("[data-screen=home]")).toBeVisible();

async function openSection(page: Page, name: string) {
  await home(page);
  await page.keyboard.press("Control+,");
  const settings = page.getByRole("dialog", { name: "Settings" });
  await settings
    .getByRole("navigation", { name: "Settings sections" })
    .getByRole("button", { name, exact: true })
    .click();
  return settings;
}

const started = {
  recordingId: "0193b3c2-8f00-7000-8000-000000000001",
  run: 0,
  continued: false,
  fromMs: null,
  title: null,
  dir: "/tmp/rec/a",
  source: "mic",
  sampleRate: 48000,
  channels: 1,
  pieceSeconds: 30,
  startedAtMs: Date.now(),
  origin: { kind: "manual" },
  paused: false,
};

const stopped = {
  dir: "/tmp/rec/a",
  source: "mic",
  sampleRate: 48000,
  pieces: [],
  durationMs: 5_000,
  gapMs: 0,
  micPeak: 0.5,
  systemPeak: null,
  error: null,
};

test("a recording of two runs downloads as two named files, each saved raw and revealed", async ({
  page,
  openMain,
  service,
}) => {
  const token = await signedIn(service);
  const id = randomUUID();
  const device = randomUUID();
  const runs = [0, 1].map((run) => ({
    deviceId: device,
    run,
    pieces: 1,
    mime: "audio/ogg;codecs=opus",
    durationMs: 1_000,
  }));
  await service.recording(id, { email: EMAIL, status: "ready", title: "a/b", runs });
  await fetch(`${service.url}/__stand-in/audio`, {
    method: "POST",
    body: JSON.stringify({ id, deviceId: device, runs: [0, 1] }),
  });
  const shell = await openMain({
    token,
    raw: true,
    answers: { save_download: { json: "/home/ada/Downloads/a b (1).ogg" } },
  });
  await page.getByRole("link", { name: "a/b" }).first().click();
  await page.locator("[data-player]").getByRole("button", { name: "Download" }).click();
  await expect.poll(() => shell.count("plugin:opener|reveal_item_in_dir")).toBe(2);
  const saves = await shell.argsOf("save_download");
  expect(saves.map((s) => (s.headers as Record<string, string>)["x-file-name"])).toEqual([
    "a%20b%20(1).ogg",
    "a%20b%20(2).ogg",
  ]);
  expect(saves.map((s) => Buffer.from(s.body as string, "base64").toString())).toEqual(["OggS run 0", "OggS run 1"]);
  expect(await shell.argsOf("plugin:opener|reveal_item_in_dir")).toEqual([
    { paths: ["/home/ada/Downloads/a b (1).ogg"] },
    { paths: ["/home/ada/Downloads/a b (1).ogg"] },
  ]);
  await expect(page.locator("[data-player]").getByRole("alert")).toHaveCount(0);

  // A refused save shows the native text as the player's error.
  await shell.answer("save_download", { error: "Disk full." });
  await page.locator("[data-player]").getByRole("button", { name: "Download" }).click();
  await expect(page.locator("[data-player]").getByRole("alert")).toHaveText("Disk full.");
});

test("a required update during a recording: a note that can't install or close, then the blocking screen after the stop", async ({
  page,
  openMain,
  service,
}) => {
  const token = await signedIn(service);
  const shell = await openMain({ token });
  await home(page);
  await shell.listening("update:ready", "recorder:started", "recorder:stopped");
  await shell.send("recorder:started", started);
  await shell.send("update:ready", { version: "0.3.0", notes: "Faster.", required: true });
  const note = page.locator("[data-notice=update]");
  await expect(note).toContainText("Update required: Quon 0.3.0");
  await expect(note).toContainText("It installs after this recording: updating restarts the app.");
  await expect(note.getByRole("button", { name: "Restart to update" })).toBeDisabled();
  await expect(note.getByRole("button", { name: "Close" })).toHaveCount(0);
  await expect(note).toHaveAttribute("data-notice-id", "update-0.3.0");
  await expect(page.getByRole("alertdialog")).toHaveCount(0);
  await shoot(page, "update-note-required");

  await shell.send("recorder:stopped", stopped);
  const screen = page.getByRole("alertdialog", { name: "Update Quon to keep using it" });
  await expect(screen).toBeVisible();
  await expect(screen.getByRole("button", { name: "Restart to update" })).toBeFocused();
  await expect(page.locator("#root")).toHaveAttribute("inert", "");
  await expect(screen.locator("[data-drag-region]")).toHaveCSS("height", "40px");
  await shoot(page, "update-required");
  // Pressing the top strip moves the window, even with everything else inert; a press below it does not.
  await page.mouse.move(200, 300);
  await page.mouse.down();
  await page.mouse.up();
  await page.mouse.move(200, 20);
  await page.mouse.down();
  await page.mouse.up();
  await expect.poll(() => shell.argsOf("plugin:window|start_dragging")).toEqual([{ label: "main" }]);

  await shell.answer("update_install", { error: "The download is damaged." });
  await screen.getByRole("button", { name: "Restart to update" }).click();
  const failed = page.getByRole("alertdialog", { name: "The update didn't install" });
  await expect(failed).toContainText("The download is damaged.");
  const site = new URL(service.url).host;
  await failed.getByRole("button", { name: `Download from ${site}` }).click();
  await expect.poll(() => shell.argsOf("plugin:opener|open_url")).toEqual([{ url: `${service.url}/download` }]);
});

test("after a reload during a recording the note's button is enabled and the native refusal shows", async ({
  page,
  openMain,
  service,
}) => {
  const token = await signedIn(service);
  const refusal = "Finish the recording first; the update restarts the app.";
  const shell = await openMain({
    token,
    answers: {
      update_status: { json: { version: "0.3.0", notes: null, required: false } },
      recording_status: { json: started },
      update_install: { error: refusal },
    },
  });
  const note = page.locator("[data-notice=update]");
  await expect(note).toContainText("Quon 0.3.0 is ready");
  await expect(note).toContainText("Restart to update.");
  await expect(note.getByRole("button", { name: "Close" })).toBeVisible();
  await shoot(page, "update-note");
  await note.getByRole("button", { name: "Restart to update" }).click();
  await expect(note).toContainText("The update didn't install");
  await expect(note).toContainText(refusal);
  await expect(note.getByRole("button", { name: /^Download from / })).toBeVisible();
  expect(await shell.count("update_install")).toBe(1);
  // A running recording is never covered by the blocking screen, and this update isn't required anyway.
  await expect(page.getByRole("alertdialog")).toHaveCount(0);
});

test("the About row: checks, offers the waiting update and shows a failed install", async ({
  page,
  openMain,
  service,
}) => {
  const token = await signedIn(service);
  // The first check and the install wait until the test lets them answer, so their own states show.
  const shell = await openMain({
    token,
    answers: { update_status: { json: null } },
    hold: ["update_status", "update_install"],
  });
  const settings = await openSection(page, "About");
  await expect(settings.locator("[data-row=version]")).toContainText("0.2.0");
  const row = settings.locator("[data-row=updates]");
  await expect(row).toContainText("Updates install by themselves; check now if you like.");
  await shoot(page, "about-idle");
  await row.getByRole("button", { name: "Check" }).click();
  await expect(row).toContainText("Checking…");
  await expect(row.getByRole("button", { name: "Check" })).toBeDisabled();
  await shoot(page, "about-checking");
  await shell.release("update_status");
  await expect(row).toContainText("You have the latest version.");
  await shoot(page, "about-current");
  await shell.answer("update_status", { json: { version: "0.3.0", notes: null, required: false } });
  await row.getByRole("button", { name: "Check" }).click();
  await expect(row).toContainText("Version 0.3.0 is ready.");
  await shoot(page, "about-ready");
  await shell.answer("update_install", { error: "No update is ready." });
  await row.getByRole("button", { name: "Restart to update" }).click();
  await expect(row).toContainText("Restarting…");
  await expect(row.getByRole("button", { name: "Check" })).toBeDisabled();
  await shoot(page, "about-installing");
  await shell.release("update_install");
  await expect(row).toContainText("The update didn't install. Try again.");
  await shoot(page, "about-install-failed");
  await shell.answer("update_status", { error: "gone" });
  await row.getByRole("button", { name: "Check" }).click();
  await expect(row).toContainText("Couldn't check. Try again later.");
  await shoot(page, "about-failed");
});

test("the Recording section: switches round-trip, roll back on a failed save and follow meeting:settings", async ({
  page,
  openMain,
  service,
}) => {
  const token = await signedIn(service);
  const settings = {
    detectMeetings: true,
    respectFocus: true,
    ignoredApps: [{ id: "zoom", name: "Zoom" }],
    alwaysAskApps: [{ id: "teams", name: "Teams" }],
  };
  const shell = await openMain({
    token,
    hold: ["meeting_settings"],
    answers: {
      meeting_settings: { json: settings },
      set_meeting_settings: { json: { ...settings, detectMeetings: false } },
    },
  });
  const dialog = await openSection(page, "Recording");
  await expect(dialog.locator("[data-placeholder]")).toHaveCount(2);
  await shell.release("meeting_settings");
  const notice = dialog.getByRole("switch", { name: "Notice meetings" });
  const focus = dialog.getByRole("switch", { name: "Quiet during Focus" });
  await expect(notice).toHaveAttribute("aria-checked", "true");
  await expect(dialog.locator("[data-row=ignored-apps]")).toContainText("Zoom");
  await shoot(page, "settings-recording");

  await notice.click();
  await expect(notice).toHaveAttribute("aria-checked", "false");
  await expect(focus).toBeDisabled();
  expect(await shell.argsOf("set_meeting_settings")).toEqual([{ settings: { ...settings, detectMeetings: false } }]);

  await shell.answer("set_meeting_settings", { error: "No config folder." });
  await notice.click();
  await expect(dialog.getByRole("alert")).toHaveText("Not saved. Try again");
  await expect(notice).toHaveAttribute("aria-checked", "false");
  await expect(focus).toBeDisabled();

  await shell.listening("meeting:settings");
  await shell.send("meeting:settings", { ...settings, respectFocus: false, ignoredApps: [] });
  await expect(notice).toHaveAttribute("aria-checked", "true");
  await expect(focus).toHaveAttribute("aria-checked", "false");
  await expect(focus).toBeEnabled();
  await expect(dialog.locator("[data-row=ignored-apps]")).toContainText("None");
});

test("outside the desktop the Recording section says so and the check answers failed", async ({ page, offlineUrl }) => {
  await page.goto(`${offlineUrl}/index.html`);
  await expect(page.locator("[data-screen=home]")).toBeVisible();
  await page.keyboard.press("Control+,");
  const settings = page.getByRole("dialog", { name: "Settings" });
  await settings.getByRole("button", { name: "Recording", exact: true }).click();
  await expect(settings.locator("[data-section=recording]")).toContainText("Only in the desktop app.");
  await settings.getByRole("button", { name: "About", exact: true }).click();
  await settings.getByRole("button", { name: "Check" }).click();
  await expect(settings.locator("[data-row=updates]")).toContainText("Only in the desktop app.");
});

test("opening the window again replays the arrival greeting on Home, and only there", async ({
  page,
  openMain,
  service,
}) => {
  const shell = await openMain({ token: await signedIn(service) });
  const greeting = page.locator("[data-screen=home] h1");
  await expect(greeting).toHaveAttribute("data-arrival", "1");
  await shell.listening("window-opened");
  // Home again within the page: played already.
  await page.getByRole("link", { name: "Recordings", exact: true }).click();
  await shell.send("window-opened", null);
  await page.getByRole("link", { name: "Home", exact: true }).click();
  await expect(greeting).toHaveAttribute("data-arrival", "1");
  // The window opened anew while Home shows.
  await shell.send("window-opened", null);
  await expect(greeting).toHaveAttribute("data-arrival", "2");
  await shell.send("window-opened", null);
  await expect(greeting).toHaveAttribute("data-arrival", "3");
  // A page loaded again in the same window instance does not greet again.
  await page.reload();
  await expect(page.locator("[data-screen=home]")).toBeVisible();
  await expect(page.locator("[data-screen=home] h1")).not.toHaveAttribute("data-arrival");
});
