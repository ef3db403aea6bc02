// The recordings list with 10,000 recordings from the stand-in: its paging by "Show more", how long a
// ticked checkbox takes to show its count, and the frames while it scrolls, beside a plain list of as many
// rows in the same browser. Prints the figures; asserts nothing about time.
import { randomUUID } from "node:crypto";
import type { Page } from "@playwright/test";
import { expect, test } from "../e2e/main/fixtures";

test.use({ viewport: { width: 1180, height: 800 } });

const EMAIL = "ada@example.com";
const COUNT = 10_000;
const PER_PAGE = 100;

const percentile = (values: number[], p: number) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
};

/** Scrolls the list's scrolling box by a step each frame and gives the times between frames, in ms. */
async function scrollFrames(page: Page, listSelector: string): Promise<number[]> {
  return page.evaluate(async (selector) => {
    const list = document.querySelector(selector)!;
    let box: Element | null = list.parentElement;
    while (box && !(/(auto|scroll)/.test(getComputedStyle(box).overflowY) && box.scrollHeight > box.clientHeight))
      box = box.parentElement;
    const scroller = box ?? document.scrollingElement!;
    scroller.scrollTop = 0;
    const times: number[] = [];
    await new Promise<void>((done) => {
      const step = (now: number) => {
        times.push(now);
        scroller.scrollTop += 60;
        if (times.length < 400) requestAnimationFrame(step);
        else done();
      };
      requestAnimationFrame(step);
    });
    return times.slice(1).map((time, index) => time - times[index]);
  }, listSelector);
}

test("the recordings list with 10,000 recordings", async ({ page, openMain, service }) => {
  test.setTimeout(900_000);
  await service.account(EMAIL);
  const token = await service.session(EMAIL);
  const start = Date.UTC(2026, 0, 1);
  for (let at = 0; at < COUNT; at += 200) {
    await Promise.all(
      Array.from({ length: Math.min(200, COUNT - at) }, (_, i) =>
        service.recording(randomUUID(), {
          email: EMAIL,
          status: "ready",
          title: `Weekly sync ${at + i + 1}`,
          durationMs: 1_800_000,
          recordedAt: new Date(start - (at + i) * 60_000).toISOString(),
        }),
      ),
    );
  }
  await openMain({ token });
  await page.getByRole("navigation", { name: "Sections" }).getByRole("link", { name: "Recordings" }).click();
  const list = "[data-screen=recordings] ul";
  await expect(page.locator(`${list} > li`)).toHaveCount(PER_PAGE);

  // Each press of "Show more" until every recording shows, timed in the page from the press to the rows.
  const presses: number[] = [];
  for (let shown = PER_PAGE; shown < COUNT; shown += PER_PAGE) {
    presses.push(
      await page.evaluate(
        async ({ selector, want }) => {
          const ul = document.querySelector(selector)!;
          const button = [...document.querySelectorAll("[data-screen=recordings] button")].find(
            (b) => b.textContent === "Show more",
          ) as HTMLButtonElement;
          const t0 = performance.now();
          button.click();
          await new Promise<void>((done) => {
            // The list renders the rows near the view; each row tells the list's length.
            const check = () =>
              Number(ul.lastElementChild?.getAttribute("aria-setsize") ?? 0) >= want ? done() : setTimeout(check, 1);
            check();
          });
          return performance.now() - t0;
        },
        { selector: list, want: shown + PER_PAGE },
      ),
    );
  }
  await expect(page.getByRole("button", { name: "Show more" })).toHaveCount(0);

  // Ticking boxes far down the list: from the click to the frame that shows the count.
  const ticks: number[][] = [];
  for (let n = 1; n <= 5; n++) {
    ticks.push(
      await page.evaluate(
        async ({ index, want }) => {
          // Scrolls the row into the view first: only the rows near it are in the page.
          const ul = document.querySelector("[data-screen=recordings] ul")!;
          const rows = ul.querySelectorAll<HTMLElement>("li");
          const pitch = rows[1].offsetTop - rows[0].offsetTop;
          let scroller: HTMLElement | null = ul.parentElement;
          while (scroller && !/(auto|scroll)/.test(getComputedStyle(scroller).overflowY))
            scroller = scroller.parentElement;
          const top = ul.getBoundingClientRect().top - scroller!.getBoundingClientRect().top + scroller!.scrollTop;
          scroller!.scrollTop = top + index * pitch;
          await new Promise((shown) => requestAnimationFrame(() => requestAnimationFrame(shown)));
          const box = ul.querySelector<HTMLInputElement>(`li[aria-posinset="${index + 1}"] input[type=checkbox]`)!;
          const t0 = performance.now();
          box.click();
          await new Promise<void>((done) => {
            const check = () =>
              [...document.querySelectorAll("[data-screen=recordings] div > span")].some((s) => s.textContent === want)
                ? done()
                : setTimeout(check, 0);
            check();
          });
          const shown = performance.now() - t0;
          await new Promise((painted) => requestAnimationFrame(() => setTimeout(painted, 0)));
          return [shown, performance.now() - t0];
        },
        { index: 9_000 - n * 1_000, want: `${n} chosen` },
      ),
    );
  }
  await expect(page.getByText("5 chosen")).toBeVisible();

  const frames = await scrollFrames(page, list);

  // The plain list: as many rows of the same texts, nothing else on the page.
  const plain = await page.context().newPage();
  await plain.setContent(
    `<!doctype html><ul id=plain style="font: 14px sans-serif">${Array.from({ length: COUNT }, (_, i) => `<li><input type=checkbox> <a href="#">Weekly sync ${i + 1}</a> 30:00</li>`).join("")}</ul>`,
  );
  const plainFrames = await scrollFrames(plain, "#plain");

  const ms = (value: number) => `${value.toFixed(1)} ms`;
  console.log(
    [
      `recordings list, ${COUNT} recordings:`,
      `  "Show more" presses: ${presses.length}, ${ms(presses.reduce((a, b) => a + b, 0))} in all, the last ${ms(presses[presses.length - 1])}, p95 ${ms(percentile(presses, 95))}`,
      `  a tick to its count in the page, and to the next frame: ${ticks.map(([shown, painted]) => `${ms(shown)} / ${ms(painted)}`).join(", ")}`,
      `  scrolling: frame p50 ${ms(percentile(frames, 50))}, p95 ${ms(percentile(frames, 95))}, longest ${ms(Math.max(...frames))}`,
      `  plain list of ${COUNT} rows: frame p50 ${ms(percentile(plainFrames, 50))}, p95 ${ms(percentile(plainFrames, 95))}`,
    ].join("\n"),
  );
});
