import { join } from "node:path";
import type { Page } from "@playwright/test";
import { expect, fakeClock, screenshotDir, test, type Shell } from "./fixtures";
import type { StandInOptions } from "../test-support/stand-in-bridge.js";

test.use({ viewport: { width: 420, height: 260 } });

// The page's time once the fake clock has stopped (see fakeClock).
const NOW = new Date("2025-03-03T09:00:01Z").getTime();
const started = (overrides: object = {}) => ({
  recordingId: "0190a0b0-0000-7000-8000-000000000001",
  run: 1,
  continued: false,
  fromMs: null,
  title: null,
  dir: "/rec/one",
  source: "mic_and_system",
  sampleRate: 48_000,
  channels: 1,
  pieceSeconds: 30,
  startedAtMs: NOW - 5_300,
  origin: { kind: "manual" },
  paused: false,
  ...overrides,
});

const EVENTS = [
  "recorder:started",
  "recorder:stopped",
  "recorder:paused",
  "recorder:level",
  "island:show",
  "island:hide",
];

/** Opens the island on a fake clock that moves only by hand. */
async function openIsland(
  open: (path: string, options?: StandInOptions) => Promise<Shell>,
  page: Page,
  options: StandInOptions = {},
) {
  const clock = await fakeClock(page);
  // The status answer waits for the clock to stop, so that its elapsed time is known exactly.
  const shell = await open("/island.html", { label: "island", hold: ["recording_status"], ...options });
  await shell.listening(...EVENTS);
  await clock.stop();
  await shell.release("recording_status");
  await shell.settle();
  await shell.settle();
  return shell;
}

const pill = (page: Page) => page.getByRole("group");
const elapsed = (page: Page) => page.getByTestId("elapsed");
const barScales = (page: Page) =>
  page
    .locator(".island__bar")
    .evaluateAll((bars) => bars.map((bar) => new DOMMatrix(getComputedStyle(bar).transform).d));

test("shows the time from the status answer, then moves it with level events by whole seconds", async ({
  open,
  page,
}) => {
  const shell = await openIsland(open, page, { answers: { recording_status: { json: started() } } });
  await expect(elapsed(page)).toHaveText("00:00:05");
  await shell.send("recorder:level", { elapsedMs: 5_900, mic: 0.5, system: null });
  await expect(elapsed(page)).toHaveText("00:00:05");
  await shell.send("recorder:level", { elapsedMs: 4_900, mic: 0.5, system: null });
  await expect(elapsed(page)).toHaveText("00:00:04");
  await shell.send("recorder:level", { elapsedMs: 360_000_000, mic: 0.5, system: null });
  await expect(elapsed(page)).toHaveText("100:00:00");
});

test("waits with no recording known, and a start in the future reads zero", async ({ open, page }) => {
  const shell = await openIsland(open, page);
  await expect(elapsed(page)).toHaveText("00:00:00");
  expect(await barScales(page)).toEqual([0.25, 0.25, 0.25, 0.25, 0.25]);
  await shell.send("recorder:started", started({ startedAtMs: NOW + 60_000 }));
  await expect(elapsed(page)).toHaveText("00:00:00");
});

test("moves the bars with the level and holds them still while paused", async ({ open, page }) => {
  const shell = await openIsland(open, page, { answers: { recording_status: { json: started() } } });
  await shell.send("recorder:level", { elapsedMs: 6_000, mic: 0, system: null });
  await page.clock.runFor(50);
  expect(await barScales(page)).toEqual([0.2, 0.2, 0.2, 0.2, 0.2]);

  await shell.send("recorder:level", { elapsedMs: 6_100, mic: 0.01, system: 1 });
  await page.clock.runFor(50);
  const loud = await barScales(page);
  for (const scale of loud) {
    expect(scale).toBeGreaterThanOrEqual(0.39);
    expect(scale).toBeLessThanOrEqual(1);
  }
  expect(new Set(loud.map((scale) => scale.toFixed(3))).size).toBeGreaterThan(1);

  await shell.send("recorder:paused", true);
  await page.clock.runFor(50);
  expect(await barScales(page)).toEqual([0.25, 0.25, 0.25, 0.25, 0.25]);
});

test("with reduced motion the bars stand still while recording", async ({ open, page }) => {
  await page.emulateMedia({ reducedMotion: "reduce" });
  const shell = await openIsland(open, page, { answers: { recording_status: { json: started() } } });
  await shell.send("recorder:level", { elapsedMs: 6_000, mic: 1, system: null });
  await page.clock.runFor(100);
  expect(await barScales(page)).toEqual([0.25, 0.25, 0.25, 0.25, 0.25]);
});

test("pauses and resumes through pause_recording and follows recorder:paused", async ({ open, page }) => {
  const shell = await openIsland(open, page, { answers: { recording_status: { json: started() } } });
  await page.getByRole("button", { name: "Pause" }).click();
  expect(await shell.argsOf("pause_recording")).toEqual([{ paused: true }]);
  await expect(page.getByRole("button", { name: "Pause" })).toBeVisible();

  await shell.send("recorder:paused", true);
  await expect(page.getByRole("group", { name: "Recording paused" })).toBeVisible();
  await page.getByRole("button", { name: "Resume" }).click();
  expect(await shell.argsOf("pause_recording")).toEqual([{ paused: true }, { paused: false }]);
  await shell.send("recorder:paused", false);
  await expect(page.getByRole("group", { name: "Recording", exact: true })).toBeVisible();
  expect(await shell.count("island_open")).toBe(0);
});

test("asks before finishing and stops only on Finish", async ({ open, page }) => {
  const shell = await openIsland(open, page, {
    answers: { recording_status: { json: started() }, stop_recording: { error: "Not recording." } },
  });
  await page.getByRole("button", { name: "Stop recording" }).click();
  const confirm = page.getByRole("alertdialog", { name: "Finish recording?" });
  await expect(confirm).toContainText("00:00:05 so far. Your notes are written next.");
  await expect(pill(page)).toHaveCount(0);
  await page.getByRole("button", { name: "Keep recording" }).click();
  await expect(pill(page)).toBeVisible();
  expect(await shell.count("stop_recording")).toBe(0);

  await page.getByRole("button", { name: "Stop recording" }).click();
  await page.getByRole("button", { name: "Finish" }).click();
  await expect(pill(page)).toBeVisible();
  expect(await shell.count("stop_recording")).toBe(1);

  await page.getByRole("button", { name: "Stop recording" }).click();
  await shell.send("recorder:stopped", { dir: "/rec/one" });
  await expect(pill(page)).toBeVisible();
  expect(await shell.count("island_open")).toBe(0);
});

test.describe("press, click and drag", () => {
  const centre = async (page: Page) => {
    const box = (await page.getByTestId("elapsed").boundingBox())!;
    return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
  };

  test("a press released without moving opens the recording", async ({ open, page }) => {
    const shell = await openIsland(open, page);
    await pill(page).click();
    expect(await shell.count("island_open")).toBe(1);
    expect(await shell.count("plugin:window|start_dragging")).toBe(0);
  });

  for (const [distance, dragged] of [
    [3.9, false],
    [4, true],
    [12, true],
  ] as const) {
    test(`a press moved ${distance} px ${dragged ? "drags the window" : "still opens"}`, async ({ open, page }) => {
      const shell = await openIsland(open, page);
      const { x, y } = await centre(page);
      await page.mouse.move(x, y);
      await page.mouse.down();
      await page.mouse.move(x + distance, y);
      await page.mouse.up();
      expect(await shell.argsOf("plugin:window|start_dragging")).toEqual(dragged ? [{ label: "island" }] : []);
      expect(await shell.count("island_open")).toBe(dragged ? 0 : 1);
    });
  }

  test("presses with another button, on a button, or cancelled do neither", async ({ open, page }) => {
    const shell = await openIsland(open, page);
    const { x, y } = await centre(page);
    await page.mouse.move(x, y);
    await page.mouse.down({ button: "right" });
    await page.mouse.move(x + 30, y);
    await page.mouse.up({ button: "right" });

    const pause = (await page.getByRole("button", { name: "Pause" }).boundingBox())!;
    await page.mouse.move(pause.x + 5, pause.y + 5);
    await page.mouse.down();
    await page.mouse.move(pause.x + 25, pause.y + 5);
    await page.mouse.up();

    await pill(page).dispatchEvent("pointerdown", { button: 0, screenX: 100, screenY: 100 });
    await pill(page).dispatchEvent("pointercancel", {});
    await pill(page).dispatchEvent("pointerup", { button: 0, screenX: 100, screenY: 100 });

    expect(await shell.count("plugin:window|start_dragging")).toBe(0);
    expect(await shell.count("island_open")).toBe(0);
  });

  test("a press released outside the pill is forgotten: a later hover neither drags nor opens", async ({
    open,
    page,
  }) => {
    const shell = await openIsland(open, page);
    // The release happened outside, where the pill did not hear it.
    await pill(page).dispatchEvent("pointerdown", { button: 0, buttons: 1, screenX: 100, screenY: 100 });
    await pill(page).dispatchEvent("pointermove", { button: -1, buttons: 0, screenX: 120, screenY: 100 });
    await pill(page).dispatchEvent("pointerup", { button: 0, buttons: 0, screenX: 120, screenY: 100 });
    expect(await shell.count("plugin:window|start_dragging")).toBe(0);
    expect(await shell.count("island_open")).toBe(0);
  });
});

test.describe("fit and fade", () => {
  test("reports the wrapper's size, larger while confirming", async ({ open, page }) => {
    const shell = await openIsland(open, page);
    const first = (await shell.argsOf("island_fit"))[0];
    const wrapper = await page.locator("#root > div").boundingBox();
    expect(first).toEqual({ width: Math.ceil(wrapper!.width), height: 68 });

    await page.getByRole("button", { name: "Stop recording" }).click();
    await expect.poll(async () => (await shell.argsOf("island_fit")).at(-1)?.width).toBe(312);
  });

  test("island:hide fades and reports island_faded after 180 ms; island:show before then cancels it", async ({
    open,
    page,
  }) => {
    const shell = await openIsland(open, page);
    const island = page.locator(".island");
    await shell.send("island:hide");
    await expect(island).toHaveAttribute("data-leaving", "true");
    await page.clock.runFor(100);
    await shell.send("island:show");
    await expect(island).toHaveAttribute("data-leaving", "false");
    await page.clock.runFor(1_000);
    expect(await shell.count("island_faded")).toBe(0);

    await shell.send("island:hide");
    await page.clock.runFor(170);
    expect(await shell.count("island_faded")).toBe(0);
    await page.clock.runFor(20);
    await expect.poll(() => shell.count("island_faded")).toBe(1);
  });

  test("with reduced motion island_faded follows island:hide at once", async ({ open, page }) => {
    await page.emulateMedia({ reducedMotion: "reduce" });
    const shell = await openIsland(open, page);
    await shell.send("island:hide");
    await page.clock.runFor(1);
    await expect.poll(() => shell.count("island_faded")).toBe(1);
  });
});

test.describe("theme", () => {
  for (const [stored, scheme, expected] of [
    [null, "light", "light"],
    [null, "dark", "dark"],
    ["system", "dark", "dark"],
    ["dark", "light", "dark"],
    ["light", "dark", "light"],
  ] as const) {
    test(`stored ${stored} under a ${scheme} system is ${expected}`, async ({ open, page }) => {
      await page.emulateMedia({ colorScheme: scheme });
      if (stored) await page.addInitScript((value) => localStorage.setItem("quon.theme", value), stored);
      await openIsland(open, page);
      await expect(page.locator("html")).toHaveClass(expected);
    });
  }

  test("follows a change of the stored choice made in another window", async ({ open, page, context }) => {
    await page.emulateMedia({ colorScheme: "light" });
    await openIsland(open, page);
    await expect(page.locator("html")).toHaveClass("light");
    const other = await context.newPage();
    await other.goto(page.url().replace("island.html", "prompt.html"));
    await other.evaluate(() => localStorage.setItem("quon.theme", "dark"));
    await expect(page.locator("html")).toHaveClass("dark");
  });
});

test.describe("screenshots", () => {
  for (const scheme of ["light", "dark"] as const) {
    test(`the island, ${scheme}`, async ({ open, page }) => {
      await page.emulateMedia({ colorScheme: scheme });
      const shell = await openIsland(open, page, { answers: { recording_status: { json: started() } } });
      await page.addStyleTag({ content: `html{background:${scheme === "dark" ? "#111110" : "#d8d8d2"} !important}` });
      await page.evaluate(() => document.fonts.ready);
      await page.waitForFunction(() =>
        document.getAnimations().every((animation) => animation.playState === "finished"),
      );
      const wrapper = page.locator("#root > div");
      await shell.send("recorder:level", { elapsedMs: 3_723_000, mic: 0.3, system: null });
      await page.clock.runFor(200);
      await wrapper.screenshot({ path: join(screenshotDir, `island-${scheme}.png`) });
      await shell.send("recorder:paused", true);
      await wrapper.screenshot({ path: join(screenshotDir, `island-paused-${scheme}.png`) });
      await page.getByRole("button", { name: "Stop recording" }).click();
      await wrapper.screenshot({ path: join(screenshotDir, `island-confirm-${scheme}.png`) });
    });
  }
});
