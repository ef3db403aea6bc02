import { join } from "node:path";
import type { Page } from "@playwright/test";
import { expect, fakeClock, screenshotDir, test, type Shell } from "./fixtures";

const zoom = { id: "zoom", name: "Zoom" };
const teams = { id: "teams", name: "Microsoft Teams" };

test.use({ viewport: { width: 384, height: 480 } });

async function openPrompt(open: (path: string, options?: object) => Promise<Shell>, _page: Page, options: object = {}) {
  const shell = await open("/prompt.html", { label: "prompt", ...options });
  await shell.listening("prompt:update");
  return shell;
}

/** Opens the page on a fake clock that moves only by hand. */
async function openPromptPaused(
  open: (path: string, options?: object) => Promise<Shell>,
  page: Page,
  options: object = {},
) {
  const clock = await fakeClock(page);
  const shell = await openPrompt(open, page, options);
  await clock.stop();
  return shell;
}

const card = (page: Page) => page.locator(".card");
const buttonNames = (page: Page) =>
  card(page)
    .getByRole("button")
    .evaluateAll((buttons) => buttons.map((button) => button.getAttribute("aria-label") ?? button.textContent?.trim()));

const kinds = [
  {
    name: "ask",
    card: { kind: "ask", apps: [zoom, teams] },
    title: "Are you in a meeting?",
    body: "Zoom and Microsoft Teams are using the microphone.",
    buttons: ["Hold to record", "Not now", "Don't ask for Zoom", "Don't ask for Microsoft Teams", "Close"],
  },
  {
    name: "starting",
    card: { kind: "starting", apps: [zoom] },
    title: "Starting\u2026",
    body: "Microphone and computer sound",
    buttons: ["Close"],
  },
  {
    name: "recording",
    card: { kind: "recording", apps: [zoom] },
    title: "Recording",
    body: "Zoom: microphone and computer sound. Quon keeps going from the menu bar.",
    buttons: ["Open Quon", "Close"],
  },
  {
    name: "failed-mic-blocked",
    card: { kind: "failed", error: "mic_blocked" },
    title: "Windows is blocking the microphone",
    body: 'Turn on "Let desktop apps access your microphone" in Settings \u203a Privacy & security \u203a Microphone, then start again.',
    buttons: ["Open Windows Settings", "Close"],
  },
  {
    name: "failed",
    card: { kind: "failed", error: "no input device found" },
    title: "Couldn't start recording",
    body: "no input device found",
    buttons: ["Open Quon", "Close"],
  },
  {
    name: "silent-mic",
    card: { kind: "silent", channel: "mic" },
    title: "Quon can't hear your microphone",
    body: "Ten seconds of silence. Check the input in your sound settings and that it isn't muted; the recording keeps going.",
    buttons: ["Close"],
  },
  {
    name: "silent-system",
    card: { kind: "silent", channel: "system" },
    title: "Quon can't hear the call",
    body: "Ten seconds of silence from this computer. Allow System Audio Recording for Quon in System Settings; the recording keeps going.",
    buttons: ["Close"],
  },
  {
    name: "ended",
    card: { kind: "ended", apps: [] },
    title: "Did the call end?",
    body: "An app stopped using the microphone.",
    buttons: ["Stop recording", "Keep recording", "Close"],
  },
  {
    name: "saved",
    card: { kind: "saved", durationMs: 2_520_000, dir: "/tmp/r" },
    title: "Saved",
    body: "42 min recorded, kept on this computer.",
    buttons: ["Open Quon", "Close"],
  },
];

test.describe("every card kind", () => {
  for (const kind of kinds) {
    test(`${kind.name} shows its texts and buttons`, async ({ open, page }) => {
      const shell = await openPrompt(open, page);
      await shell.send("prompt:update", { seq: 1, card: kind.card });
      await expect(card(page).locator(".font-semibold")).toHaveText(kind.title);
      await expect(card(page).locator("p")).toHaveText(kind.body);
      expect(await buttonNames(page)).toEqual(kind.buttons);
    });
  }

  test("the silent card offers the settings of Windows and macOS", async ({ browser, baseUrl }) => {
    for (const [agent, label] of [
      ["Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36", "Open Windows Settings"],
      ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15", "Open System Settings"],
    ]) {
      const context = await browser.newContext({ userAgent: agent });
      const page = await context.newPage();
      const { installStandIn } = await import("../test-support/stand-in-bridge.js");
      await page.addInitScript({ content: `(${installStandIn.toString()})(window, {"label":"prompt"});` });
      await page.goto(`${baseUrl}/prompt.html`);
      await expect.poll(() => page.evaluate(() => window.__standIn.listening())).toContain("prompt:update");
      await page.evaluate(() =>
        window.__standIn.emit("prompt:update", { seq: 1, card: { kind: "silent", channel: "system" } }),
      );
      await page.getByRole("button", { name: label }).click();
      expect(await page.evaluate(() => window.__standIn.argsOf("prompt_open_privacy"))).toEqual([
        { channel: "system" },
      ]);
      await context.close();
    }
  });

  test("an unknown kind shows only the close button", async ({ open, page }) => {
    const shell = await openPrompt(open, page);
    await shell.send("prompt:update", { seq: 1, card: { kind: "later" } });
    await expect(card(page)).toBeVisible();
    expect(await buttonNames(page)).toEqual(["Close"]);
    await expect(card(page).locator("p")).toHaveCount(0);
  });

  test("the buttons send their commands", async ({ open, page }) => {
    const shell = await openPrompt(open, page);
    await shell.send("prompt:update", { seq: 1, card: { kind: "ask", apps: [zoom, teams] } });
    await page.getByRole("button", { name: "Don't ask for Microsoft Teams" }).click();
    await page.getByRole("button", { name: "Not now" }).click();
    await shell.send("prompt:update", { seq: 2, card: { kind: "failed", error: "mic_blocked" } });
    await page.getByRole("button", { name: "Open Windows Settings" }).click();
    await shell.send("prompt:update", { seq: 3, card: { kind: "ended", apps: [zoom] } });
    await page.getByRole("button", { name: "Stop recording" }).click();
    await page.getByRole("button", { name: "Keep recording" }).click();
    await shell.send("prompt:update", { seq: 4, card: { kind: "saved", durationMs: 1, dir: "/r" } });
    await page.getByRole("button", { name: "Open Quon" }).click();
    await page.getByRole("button", { name: "Close" }).click();
    const sent = (await shell.calls()).filter(
      (call) => !["prompt_fit", "prompt_state", "plugin:event|listen"].includes(call.cmd),
    );
    expect(sent).toEqual([
      { cmd: "prompt_ignore_app", args: { id: "teams" } },
      { cmd: "prompt_dismiss", args: {} },
      { cmd: "prompt_open_privacy", args: { channel: "mic" } },
      { cmd: "prompt_stop", args: {} },
      { cmd: "prompt_dismiss", args: {} },
      { cmd: "prompt_open_app", args: {} },
      { cmd: "prompt_dismiss", args: {} },
    ]);
  });
});

test.describe("state", () => {
  test("an answer older than an event already applied is dropped", async ({ open, page }) => {
    const shell = await openPrompt(open, page, {
      answers: { prompt_state: { json: { seq: 2, card: null } } },
      hold: ["prompt_state"],
    });
    await shell.send("prompt:update", { seq: 3, card: { kind: "ask", apps: [zoom] } });
    await shell.release("prompt_state");
    await expect.poll(() => shell.count("prompt_state")).toBe(1);
    await page.evaluate(() => new Promise(requestAnimationFrame));
    await expect(card(page)).toBeVisible();
    await expect(card(page)).not.toHaveAttribute("data-leaving", "true");
  });

  test("the answer to prompt_state shows its card", async ({ open, page }) => {
    await openPrompt(open, page, {
      answers: { prompt_state: { json: { seq: 4, card: { kind: "starting", apps: [] } } } },
    });
    await expect(page.getByText("Starting\u2026")).toBeVisible();
  });
});

test.describe("hold to record", () => {
  test("800 ms of holding sends prompt_record once; an earlier release sends nothing", async ({ open, page }) => {
    const shell = await openPromptPaused(open, page);
    await shell.send("prompt:update", { seq: 1, card: { kind: "ask", apps: [zoom] } });
    const hold = page.getByRole("button", { name: "Hold to record" });
    await hold.hover();

    await page.mouse.down();
    await expect(hold).toHaveAttribute("data-holding", "true");
    await expect(hold).toHaveText("Keep holding\u2026");
    await page.clock.runFor(799);
    await page.mouse.up();
    await expect(hold).toHaveText("Hold to record");
    await page.clock.runFor(2_000);
    expect(await shell.count("prompt_record")).toBe(0);

    await page.mouse.down({ button: "right" });
    await page.clock.runFor(1_000);
    await page.mouse.up({ button: "right" });
    expect(await shell.count("prompt_record")).toBe(0);

    await page.mouse.down();
    await page.clock.runFor(800);
    await page.clock.runFor(3_000);
    await page.mouse.up();
    expect(await shell.count("prompt_record")).toBe(1);

    // A spent button stays spent on the same card.
    await page.mouse.down();
    await page.clock.runFor(1_000);
    await page.mouse.up();
    expect(await shell.count("prompt_record")).toBe(1);
  });
});

test.describe("countdowns", () => {
  for (const [kind, total, command] of [
    ["ask", 15_000, "prompt_dismiss"],
    ["recording", 4_000, "prompt_dismiss"],
    ["saved", 6_000, "prompt_dismiss"],
    ["ended", 60_000, "prompt_stop"],
  ] as const) {
    test(`"${kind}" sends ${command} after ${total / 1000} s`, async ({ open, page }) => {
      const shell = await openPromptPaused(open, page);
      const body = kind === "saved" ? { durationMs: 1_000, dir: "/r" } : { apps: [zoom] };
      await shell.send("prompt:update", { seq: 1, card: { kind, ...body } });
      await page.clock.runFor(total - 200);
      expect(await shell.count("prompt_dismiss")).toBe(0);
      expect(await shell.count("prompt_stop")).toBe(0);
      await page.clock.runFor(400);
      await expect.poll(() => shell.count(command)).toBe(1);
      await page.clock.runFor(total);
      expect((await shell.commands()).filter((name) => name === "prompt_dismiss" || name === "prompt_stop")).toEqual([
        command,
      ]);
    });
  }

  test("pauses while the pointer rests on the card and resumes where it stood", async ({ open, page }) => {
    const shell = await openPromptPaused(open, page);
    await shell.send("prompt:update", { seq: 1, card: { kind: "ask", apps: [zoom] } });
    await page.clock.runFor(5_000);
    await card(page).hover();
    await page.clock.runFor(60_000);
    expect(await shell.count("prompt_dismiss")).toBe(0);
    await page.mouse.move(1, 470);
    await page.clock.runFor(9_800);
    expect(await shell.count("prompt_dismiss")).toBe(0);
    await page.clock.runFor(400);
    await expect.poll(() => shell.count("prompt_dismiss")).toBe(1);
  });

  test("pauses while the hold button is held", async ({ open, page }) => {
    const shell = await openPromptPaused(open, page);
    await shell.send("prompt:update", { seq: 1, card: { kind: "ask", apps: [zoom] } });
    const hold = page.getByRole("button", { name: "Hold to record" });
    // Pointer events straight on the button: holding without the pointer having entered the card.
    await hold.dispatchEvent("pointerdown", { button: 0, pointerId: 1, isPrimary: true, pointerType: "mouse" });
    await page.clock.runFor(30_000);
    expect(await shell.count("prompt_record")).toBe(1);
    expect(await shell.count("prompt_dismiss")).toBe(0);
    await hold.dispatchEvent("pointerup", { button: 0, pointerId: 1, isPrimary: true, pointerType: "mouse" });
    await page.clock.runFor(14_800);
    expect(await shell.count("prompt_dismiss")).toBe(0);
    await page.clock.runFor(400);
    await expect.poll(() => shell.count("prompt_dismiss")).toBe(1);
  });

  test("a new number restarts the countdown of the same card", async ({ open, page }) => {
    const shell = await openPromptPaused(open, page);
    await shell.send("prompt:update", { seq: 1, card: { kind: "recording", apps: [zoom] } });
    await page.clock.runFor(3_000);
    await shell.send("prompt:update", { seq: 2, card: { kind: "recording", apps: [zoom] } });
    await page.clock.runFor(3_800);
    expect(await shell.count("prompt_dismiss")).toBe(0);
    await page.clock.runFor(400);
    await expect.poll(() => shell.count("prompt_dismiss")).toBe(1);
  });
});

test.describe("fit and fade", () => {
  test("reports the measured height: 24 without a card, the card plus 24 with one", async ({ open, page }) => {
    const shell = await openPrompt(open, page);
    expect((await shell.argsOf("prompt_fit"))[0]).toEqual({ height: 24 });
    await shell.send("prompt:update", { seq: 1, card: { kind: "ask", apps: [zoom, teams] } });
    await expect(card(page)).toBeVisible();
    const cardHeight = await card(page).evaluate((element) => element.getBoundingClientRect().height);
    await expect
      .poll(async () => (await shell.argsOf("prompt_fit")).at(-1))
      .toEqual({ height: Math.ceil(cardHeight + 24) });
  });

  test("a cleared card fades and then reports prompt_faded and height 24", async ({ open, page }) => {
    const shell = await openPromptPaused(open, page);
    await shell.send("prompt:update", { seq: 1, card: { kind: "starting", apps: [zoom] } });
    await expect(card(page)).toBeVisible();
    await shell.send("prompt:update", { seq: 2, card: null });
    await expect(card(page)).toHaveAttribute("data-leaving", "true");
    await page.clock.runFor(170);
    expect(await shell.count("prompt_faded")).toBe(0);
    await page.clock.runFor(20);
    await expect.poll(() => shell.count("prompt_faded")).toBe(1);
    await expect(card(page)).toHaveCount(0);
    await expect.poll(async () => (await shell.argsOf("prompt_fit")).at(-1)).toEqual({ height: 24 });
  });

  test("a card arriving during the fade cancels prompt_faded", async ({ open, page }) => {
    const shell = await openPromptPaused(open, page);
    await shell.send("prompt:update", { seq: 1, card: { kind: "starting", apps: [zoom] } });
    await shell.send("prompt:update", { seq: 2, card: null });
    await page.clock.runFor(100);
    await shell.send("prompt:update", { seq: 3, card: { kind: "ask", apps: [zoom] } });
    await page.clock.runFor(1_000);
    expect(await shell.count("prompt_faded")).toBe(0);
    await expect(card(page)).not.toHaveAttribute("data-leaving", "true");
  });

  test("with reduced motion prompt_faded follows the clearing at once", async ({ open, page }) => {
    await page.emulateMedia({ reducedMotion: "reduce" });
    const shell = await openPromptPaused(open, page);
    await shell.send("prompt:update", { seq: 1, card: { kind: "starting", apps: [zoom] } });
    await shell.send("prompt:update", { seq: 2, card: null });
    await page.clock.runFor(1);
    await expect.poll(() => shell.count("prompt_faded")).toBe(1);
  });
});

test("the colour tokens follow the system's scheme, and a change of it re-colours the open card", async ({
  open,
  page,
}) => {
  const tokens = {
    light: {
      "--surface": "#fcfcf8",
      "--ink": "#292929",
      "--ink-2": "#4e4d4b",
      "--ink-3": "#72726e",
      "--soft-fill": "#eaebe5",
      "--hairline": "#47432a26",
      "--primary": "#292929",
      "--primary-ink": "#fcfcf8",
      "--rec": "#ef4444",
    },
    dark: {
      "--surface": "#2c2c2b",
      "--ink": "#fcfcf8",
      "--ink-2": "#d5d5d2",
      "--ink-3": "#9e9e99",
      "--soft-fill": "#3a3a38",
      "--hairline": "#ffffff1f",
      "--primary": "#eaebe5",
      "--primary-ink": "#292929",
      "--rec": "#ef4444",
    },
  };
  const shown = (names: string[]) =>
    page.evaluate((list) => {
      const style = getComputedStyle(document.documentElement);
      return {
        scheme: style.colorScheme,
        ...Object.fromEntries(list.map((name) => [name, style.getPropertyValue(name).trim()])),
      };
    }, names);
  await page.emulateMedia({ colorScheme: "light" });
  const shell = await openPrompt(open, page);
  await shell.send("prompt:update", { seq: 1, card: kinds[0].card });
  await expect(card(page)).toBeVisible();
  // The stored choice of the main page does not reach the card.
  await page.evaluate(() => localStorage.setItem("quon.theme", "dark"));
  for (const scheme of ["light", "dark", "light"] as const) {
    await page.emulateMedia({ colorScheme: scheme });
    await expect.poll(() => shown(Object.keys(tokens[scheme]))).toEqual({ scheme, ...tokens[scheme] });
  }
});

test.describe("screenshots", () => {
  for (const scheme of ["light", "dark"] as const) {
    test(`every card kind, ${scheme}`, async ({ open, page }) => {
      await page.emulateMedia({ colorScheme: scheme, reducedMotion: "reduce" });
      const shell = await openPrompt(open, page);
      await page.addStyleTag({ content: `html{background:${scheme === "dark" ? "#111110" : "#d8d8d2"} !important}` });
      let seq = 1;
      for (const kind of kinds) {
        await shell.send("prompt:update", { seq: seq++, card: kind.card });
        await expect(card(page)).toBeVisible();
        await page.evaluate(() => document.fonts.ready);
        await page
          .locator("#root > div")
          .screenshot({ path: join(screenshotDir, `prompt-${kind.name}-${scheme}.png`) });
      }
    });
  }
});
