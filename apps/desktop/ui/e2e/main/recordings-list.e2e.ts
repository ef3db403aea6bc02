// A long recordings list renders the rows near the view: its paging, its texts, the ticked rows and the
// keyboard's way through it stay as with every row in the page.
import { randomUUID } from "node:crypto";
import { expect, test } from "./fixtures";

test.use({ viewport: { width: 1180, height: 800 } });

const EMAIL = "ada@example.com";
const COUNT = 500;

test("a long recordings list pages, scrolls, keeps its ticks and lets the keyboard through", async ({
  page,
  openMain,
  service,
}) => {
  await service.account(EMAIL);
  const token = await service.session(EMAIL);
  const start = Date.UTC(2026, 0, 1);
  await Promise.all(
    Array.from({ length: COUNT }, (_, i) =>
      service.recording(randomUUID(), {
        email: EMAIL,
        status: "ready",
        title: `Weekly sync ${i + 1}`,
        durationMs: 1_800_000,
        recordedAt: new Date(start - i * 60_000).toISOString(),
      }),
    ),
  );
  await openMain({ token });
  await page.getByRole("navigation", { name: "Sections" }).getByRole("link", { name: "Recordings" }).click();
  const screen = page.locator("[data-screen=recordings]");
  const rows = screen.locator("ul > li");
  await expect(rows).toHaveCount(100);
  for (let shown = 100; shown < COUNT; shown += 100) {
    await screen.getByRole("button", { name: "Show more" }).click();
    await expect(rows.last()).toHaveAttribute("aria-setsize", String(shown + 100));
  }
  await expect(screen.getByRole("button", { name: "Show more" })).toHaveCount(0);
  expect(await rows.count()).toBeLessThan(COUNT);

  const scrollTo = (where: "top" | "bottom") =>
    page.evaluate((to) => {
      const main = document.querySelector("main")!;
      main.scrollTop = to === "top" ? 0 : main.scrollHeight;
    }, where);
  await scrollTo("bottom");
  await expect(screen.getByText(`Weekly sync ${COUNT}`, { exact: true })).toBeInViewport();
  await screen.getByLabel("Choose Weekly sync 480", { exact: true }).check();
  await expect(screen.getByText("1 chosen")).toBeVisible();
  await scrollTo("top");
  await expect(screen.getByText("Weekly sync 1", { exact: true })).toBeInViewport();
  await expect(rows.first()).toHaveAttribute("aria-posinset", "1");
  await expect(screen.getByLabel("Choose Weekly sync 480", { exact: true })).toHaveCount(0);
  await expect(screen.getByText("1 chosen")).toBeVisible();
  await scrollTo("bottom");
  await expect(screen.getByLabel("Choose Weekly sync 480", { exact: true })).toBeChecked();

  // Each row is a box and a link: Tab from the first box walks past the rows first rendered.
  await scrollTo("top");
  await screen.getByLabel("Choose Weekly sync 1", { exact: true }).focus();
  for (let press = 0; press < 2 * 120; press++) await page.keyboard.press("Tab");
  await expect(screen.getByLabel("Choose Weekly sync 121", { exact: true })).toBeFocused();
  await expect(screen.getByLabel("Choose Weekly sync 121", { exact: true })).toBeInViewport();
});
