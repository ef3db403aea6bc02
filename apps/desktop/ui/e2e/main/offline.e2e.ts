// The build `scripts/run` makes by default, without a service: a new user lands on Home, with no welcome
// flow or sign-in, and can record at once.
import { expect, shoot, test } from "./fixtures";

test.use({ viewport: { width: 1180, height: 760 } });

const started = {
  recordingId: "0193b3c2-8f00-7000-8000-000000000002",
  run: 0,
  continued: false,
  fromMs: null,
  title: null,
  dir: "/tmp/rec/2025-03-03_10-00-00",
  source: "mic_and_system",
  sampleRate: 48000,
  channels: 2,
  pieceSeconds: 30,
  startedAtMs: 1_740_996_000_000,
  origin: { kind: "manual" },
  paused: false,
};

test("the offline build opens on Home and its start dialog starts a recording", async ({ page, openOffline }) => {
  const shell = await openOffline({ answers: { start_recording: { json: started } } });
  await expect(page.getByRole("heading", { name: /^Good (morning|afternoon|evening)$/ })).toBeVisible();
  await expect(page.locator("[data-sidebar]")).toBeVisible();
  await expect(page.getByRole("heading", { name: "Welcome to Quon" })).toHaveCount(0);
  await expect(page.getByRole("button", { name: "Get started" })).toHaveCount(0);
  await shoot(page, "offline-home");

  await page.getByRole("button", { name: "Record", exact: true }).click();
  const dialog = page.getByRole("dialog", { name: "Start recording?" });
  await dialog.getByRole("button", { name: "Start" }).click();
  await expect(page.locator("[data-screen=record]")).toBeVisible();
  expect(await shell.argsOf("start_recording")).toEqual([{ source: "mic_and_system", device: null, into: null }]);
  expect(await shell.count("plugin:credentials|get_password")).toBe(0);
});
