import type { Page } from "@playwright/test";
import { expect, test } from "./fixtures";

test.use({ viewport: { width: 1180, height: 760 } });

async function toEmailStep(page: Page): Promise<void> {
  await page.getByRole("button", { name: "Get started" }).click();
  for (let card = 0; card < 5; card++) await page.getByRole("button", { name: "Next" }).click();
  await expect(page.getByLabel("E-mail")).toBeVisible();
}

test("a 429 on the e-mail step counts down and blocks the step until its wait is over", async ({
  page,
  openMain,
  service,
}) => {
  await service.script("/account/check", { status: 429, body: {}, headers: { "retry-after": "30" } });
  await openMain();
  await toEmailStep(page);
  await page.getByLabel("E-mail").fill("ada@example.com");
  await page.getByRole("button", { name: "Continue", exact: true }).click();
  await expect(page.getByRole("alert")).toContainText(/Too many tries\. Try again in 0:(30|29)\./);
  await expect(page.getByRole("button", { name: "Continue", exact: true })).toBeDisabled();
  await page.getByLabel("E-mail").press("Enter");
  await expect(page.getByRole("alert")).toContainText("Too many tries.");
});

test("the language picked on the welcome screen is kept and read until the app has its own", async ({
  page,
  openMain,
}) => {
  await openMain();
  const language = page.locator("[data-screen=welcome]").getByLabel("Language");
  await expect(language).toHaveValue("en");
  await language.selectOption("de");
  expect(await page.evaluate(() => localStorage.getItem("quon:onboarding-lang"))).toBe("de");
  await page.reload();
  await expect(page.locator("[data-screen=welcome]").getByLabel("Language")).toHaveValue("de");
  // A language chosen in the app wins; the welcome screen then offers no choice of its own.
  await page.evaluate(() => localStorage.setItem("quon:app-lang", "fr"));
  await page.reload();
  await expect(page.getByRole("heading", { name: "Welcome to Quon" })).toBeVisible();
  await expect(page.locator("[data-screen=welcome]").getByLabel("Language")).toHaveCount(0);
});
