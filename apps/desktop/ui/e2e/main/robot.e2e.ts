// The robot character: its element comes from a chunk of its own, loaded once when the first robot shows,
// and it shows on the welcome, failure and assistant screens with a face that fits each.
import { expect, shoot, test } from "./fixtures";

test.use({ viewport: { width: 1180, height: 760 } });

const EMAIL = "ada@example.com";

test("the robot loads on demand and shows on the welcome and assistant screens", async ({
  page,
  openMain,
  service,
}) => {
  const loads: string[] = [];
  page.on("request", (request) => {
    if (/\/assets\/agent-robot-avatar-[\w-]+\.js$/.test(request.url())) loads.push(request.url());
  });
  await openMain();
  await expect(page.getByRole("heading", { name: "Welcome to Quon" })).toBeVisible();
  // Not preloaded by the page: the first robot asks for it.
  const preloaded = await page.evaluate(() =>
    [...document.querySelectorAll("link[rel=modulepreload]")].map((link) => link.getAttribute("href")),
  );
  expect(preloaded.some((href) => href?.includes("agent-robot-avatar"))).toBe(false);
  const welcome = page.locator("[data-screen=welcome] agent-robot-avatar");
  await expect(welcome).toHaveAttribute("expression", "happy");
  await expect(welcome.locator("svg")).toBeVisible();
  expect(await welcome.evaluate((element) => customElements.get("agent-robot-avatar") === element.constructor)).toBe(
    true,
  );
  await expect(welcome).toHaveAttribute("aria-hidden", "true");

  // Signed in: the assistant's panel and the chats screen show it too.
  await service.account(EMAIL);
  const token = await service.session(EMAIL);
  await openMain({ token });
  await expect(page.getByRole("heading", { name: /^Good (morning|afternoon|evening), Ada$/ })).toBeVisible();
  await page.getByRole("textbox", { name: "Ask the assistant" }).fill("What did we decide?");
  await page.getByRole("button", { name: "Ask" }).click();
  const panel = page.locator("[data-assistant-panel]");
  await expect(panel.locator("agent-robot-avatar svg")).toBeVisible();
  await expect(panel.locator("[data-answer]").last()).toHaveAttribute("data-state", "done");
  await expect(panel.locator("agent-robot-avatar")).toHaveAttribute("expression", "idle");
  await panel.getByRole("button", { name: "Open" }).click();
  await page.getByRole("link", { name: "All chats" }).click();
  await expect(page.locator("[data-screen=chats] agent-robot-avatar svg")).toBeVisible();
  await shoot(page, "robot-chats");
  // Each page load asked for the chunk once, however many robots showed.
  expect(loads).toHaveLength(2);
  expect(new Set(loads).size).toBe(1);
});

test("the robot's faces follow its expression", async ({ page, openMain }) => {
  await openMain();
  const robot = page.locator("[data-screen=welcome] agent-robot-avatar");
  await expect(robot.locator("svg")).toBeVisible();
  const faces: Record<string, string> = {};
  for (const expression of ["idle", "happy", "sad", "angry", "sleepy", "unknown"]) {
    faces[expression] = await robot.evaluate((element, value) => {
      element.setAttribute("expression", value);
      return [...element.shadowRoot!.querySelectorAll("path")].map((path) => path.getAttribute("d")).join("|");
    }, expression);
  }
  expect(new Set(["idle", "happy", "sad", "angry", "sleepy"].map((e) => faces[e])).size).toBe(5);
  expect(faces.unknown).toBe(faces.idle);
  // The property sets the attribute.
  expect(
    await robot.evaluate(
      (element) => (
        ((element as HTMLElement & { expression: string }).expression = "sad"),
        element.getAttribute("expression")
      ),
    ),
  ).toBe("sad");
});

/** The page's animations that are playing now, those inside shadow roots too. */
async function playing(page: import("@playwright/test").Page): Promise<Array<{ name: string; endMs: number }>> {
  return page.evaluate(() => {
    const all = new Set<Animation>(document.getAnimations());
    for (const element of document.querySelectorAll("*"))
      for (const animation of element.shadowRoot?.getAnimations() ?? []) all.add(animation);
    return [...all]
      .filter((animation) => animation.playState === "running")
      .map((animation) => ({
        name: (animation as CSSAnimation).animationName ?? "",
        endMs: Number(animation.effect?.getComputedTiming().endTime ?? Infinity),
      }));
  });
}

test("on the welcome screen the robot blinks and glows a few times and rests, and never in a hidden window", async ({
  page,
  openMain,
}) => {
  await openMain();
  const robot = page.locator("[data-screen=welcome] agent-robot-avatar");
  await expect(robot.locator("svg")).toBeVisible();
  const shownAt = await page.evaluate(() => Number(document.timeline.currentTime));
  const moving = await playing(page);
  expect(moving.map((animation) => animation.name)).toContain("glow");
  // Every animation of the screen has an end, and all of them end within 15 s.
  for (const animation of moving) expect(animation.endMs).toBeLessThanOrEqual(15_000);

  // Once the page's own clock has passed 15 s, nothing is left running.
  await expect
    .poll(() => page.evaluate(() => Number(document.timeline.currentTime)), { timeout: 30_000 })
    .toBeGreaterThanOrEqual(shownAt + 15_000);
  expect(await playing(page)).toEqual([]);

  // Something happens (a new face): it moves again, a few times.
  await robot.evaluate((element) => element.setAttribute("expression", "idle"));
  await expect
    .poll(async () => (await playing(page)).map((animation) => animation.name).sort())
    .toEqual(["blink", "glow"]);

  // Its window hidden, it stops at once; shown again, it plays its few moves from the start.
  const setHidden = (hidden: boolean) =>
    page.evaluate((value) => {
      Object.defineProperty(document, "hidden", { configurable: true, get: () => value });
      Object.defineProperty(document, "visibilityState", {
        configurable: true,
        get: () => (value ? "hidden" : "visible"),
      });
      document.dispatchEvent(new Event("visibilitychange"));
    }, hidden);
  await setHidden(true);
  expect(await playing(page)).toEqual([]);
  await robot.evaluate((element) => element.setAttribute("expression", "happy"));
  expect(await playing(page)).toEqual([]);
  await setHidden(false);
  await expect.poll(async () => (await playing(page)).map((animation) => animation.name)).toEqual(["glow"]);
});

test("with reduced motion the robot never moves", async ({ page, openMain }) => {
  await page.emulateMedia({ reducedMotion: "reduce" });
  await openMain();
  const robot = page.locator("[data-screen=welcome] agent-robot-avatar");
  await expect(robot.locator("svg")).toBeVisible();
  expect(await playing(page)).toEqual([]);
  await robot.evaluate((element) => element.setAttribute("expression", "idle"));
  expect(await playing(page)).toEqual([]);
});
