// Screenshots of the main page's screens and the prompt's "ask" card, light and dark, at the usual window
// size, at the smallest one and at the largest text size; they land in test-results/screenshots.
import { join } from "node:path";
import type { Page } from "@playwright/test";
import { expect, screenshotDir, test } from "./fixtures";

const EMAIL = "ada@example.com";
const PASSWORD = "secret-pass";
// 60 characters without a space, the longest kind of name the prompt card must keep inside its edge.
const LONG_APP = "MeetingRoomsByNorthwindTradersEnterpriseVideoConferencing202";

/** One shot per theme, taken once fonts are in and every transition has ended. */
async function shot(page: Page, name: string, target?: string): Promise<void> {
  for (const scheme of ["light", "dark"] as const) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.evaluate(() => document.fonts.ready);
    await page.waitForFunction(() => document.getAnimations().every((animation) => animation.playState !== "running"));
    const path = join(screenshotDir, `look-${name}-${scheme}.png`);
    if (target) await page.locator(target).screenshot({ path, animations: "disabled" });
    else await page.screenshot({ path, animations: "disabled" });
  }
  await page.emulateMedia({ colorScheme: "light" });
}

const variants = [
  { name: "1180x760", viewport: { width: 1180, height: 760 }, textSize: null },
  { name: "820x560", viewport: { width: 820, height: 560 }, textSize: null },
  { name: "larger", viewport: { width: 1180, height: 760 }, textSize: "larger" },
] as const;

for (const variant of variants) {
  test.describe(`screenshots at ${variant.name}`, () => {
    test.use({ viewport: variant.viewport });

    test("the welcome flow, Home, the start dialog and the settings", async ({ page, openMain, service }) => {
      await service.account(EMAIL, {
        password: PASSWORD,
        me: { name: "", country: null },
        prefs: { spokenLanguages: [] },
      });
      if (variant.textSize)
        await page.addInitScript((size) => localStorage.setItem("quon:text-size", size), variant.textSize);
      const at = (step: string) => `${variant.name}-${step}`;
      await openMain();
      await expect(page.getByRole("button", { name: "Get started" })).toBeVisible();
      await shot(page, at("welcome-reveal"));
      await page.getByRole("button", { name: "Get started" }).click();
      for (let card = 0; card < 5; card++) {
        await shot(page, at(`welcome-intro-${card}`));
        await page.getByRole("button", { name: "Next" }).click();
      }
      await page.getByLabel("E-mail").fill("someone.new@example.com");
      await shot(page, at("welcome-email"));
      await page.getByRole("button", { name: "Continue", exact: true }).click();
      await expect(page.getByLabel("Choose a password")).toBeVisible();
      await shot(page, at("welcome-create"));
      await page.getByRole("button", { name: "Back" }).last().click();
      await page.getByLabel("E-mail").fill(EMAIL);
      await page.getByRole("button", { name: "Continue", exact: true }).click();
      await page.getByLabel("Password").fill("not-the-one");
      await page.getByRole("button", { name: "Sign in" }).click();
      await expect(page.getByRole("alert")).toBeVisible();
      await shot(page, at("welcome-password"));
      await page.getByRole("button", { name: "Forgot password?" }).click();
      await expect(page.getByLabel("Code")).toBeVisible();
      await shot(page, at("welcome-code"));
      await page.getByRole("button", { name: "Not you?" }).click();
      await page.getByLabel("E-mail").fill(EMAIL);
      await page.getByRole("button", { name: "Continue", exact: true }).click();
      await page.getByLabel("Password").fill(PASSWORD);
      await page.getByRole("button", { name: "Sign in" }).click();
      await page.getByLabel("First name").fill("Ada");
      await page.getByLabel("Last name").fill("Lovelace");
      await page.getByLabel("Country").selectOption("GB");
      await shot(page, at("welcome-about"));
      await page.getByRole("button", { name: "Continue" }).click();
      await page.getByRole("checkbox", { name: "English" }).check();
      await page.getByLabel("Find a language").fill("fr");
      await page.getByRole("checkbox", { name: "French" }).check();
      await page.getByLabel("Find a language").fill("");
      await shot(page, at("welcome-lang"));
      await page.getByRole("button", { name: "Continue" }).click();
      await expect(page.getByRole("button", { name: "Open Quon" })).toBeVisible();
      await shot(page, at("welcome-done"));
      await page.getByRole("button", { name: "Open Quon" }).click();

      await expect(page.getByRole("heading", { name: /^Good (morning|afternoon|evening), Ada$/ })).toBeVisible();
      await shot(page, at("home"));
      await page.getByRole("button", { name: "Record", exact: true }).click();
      await expect(page.getByRole("dialog", { name: "Start recording?" })).toBeVisible();
      await shot(page, at("start-dialog"));
      await page.keyboard.press("Escape");
      await page.keyboard.press("Control+,");
      const sections = page.getByRole("dialog", { name: "Settings" }).getByRole("navigation").getByRole("button");
      await sections.first().click();
      await shot(page, at("settings-first"));
      await sections.last().click();
      await shot(page, at("settings-last"));
    });

    test("the prompt's ask card with a long app name", async ({ page, openMain }) => {
      const shell = await openMain({ path: "/prompt.html", label: "prompt" });
      await shell.listening("prompt:update");
      await page.setViewportSize({ width: 384, height: 480 });
      await page.addStyleTag({
        content:
          "html{background:#d8d8d2 !important}@media (prefers-color-scheme:dark){html{background:#111110 !important}}",
      });
      await shell.send("prompt:update", {
        seq: 1,
        card: {
          kind: "ask",
          apps: [
            { id: "long", name: LONG_APP },
            { id: "zoom", name: "Zoom" },
          ],
        },
      });
      await expect(page.locator(".card")).toBeVisible();
      const card = await page.locator(".card").boundingBox();
      for (const inner of await page.locator(".card p, .card button").all()) {
        const box = await inner.boundingBox();
        if (box) expect(box.x + box.width).toBeLessThanOrEqual(card!.x + card!.width);
      }
      await shot(page, `${variant.name}-prompt-ask`, "#root > div");
    });
  });
}
