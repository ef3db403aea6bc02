import type { Page } from "@playwright/test";
import { expect, test } from "./fixtures";

test.use({ viewport: { width: 1180, height: 760 } });

async function toEmailStep(page: Page): Promise<void> {
  await page.getByRole("button", { name: "Get started" }).click();
  for (let card = 0; card < 5; card++) await page.getByRole("button", { name: "Next" }).click();
  await expect(page.getByLabel("E-mail")).toBeVisible();
}

test("a 429 on the e-mail step counts down and blocks the step until its wait is over", async ({ page, openMain, service }) => {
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
