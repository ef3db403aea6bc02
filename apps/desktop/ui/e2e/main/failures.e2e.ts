import { consoleLines, expect, startedOf, test } from "./fixtures";

test.use({ viewport: { width: 1180, height: 760 } });

const EMAIL = "ada@example.com";

const boundaries = async (service: { errors: () => Promise<Array<{ event: Record<string, unknown> }>> }) =>
  (await service.errors()).map(({ event }) => (event.tags as Record<string, string>).boundary);

test("a recording that is not there says so and leads home", async ({ page, openMain, service }) => {
  await service.account(EMAIL);
  const token = await service.session(EMAIL);
  const id = "0193b3c2-8f00-7000-8000-00000000dead";
  await service.recording(id, { email: EMAIL, status: "ready", title: "Planning" });
  // Deleted on another device after the list was read.
  await service.script("recordings.get", { status: 404, body: { error: "not_found" } });
  await openMain({ token });
  await page.locator("[data-sidebar]").getByRole("link", { name: "Planning" }).click();
  await expect(page.getByRole("heading", { name: "This recording isn't here." })).toBeVisible();
  await expect(page.getByText("It may have been deleted, or moved to a workspace you have left.")).toBeVisible();
  await page.getByRole("button", { name: "Go to Home" }).click();
  await expect(page.locator("[data-screen=home]")).toBeVisible();
});

test("a screen's fallback stays through an unrelated redraw and is reported once", async ({
  page,
  openMain,
  service,
}) => {
  await service.account(EMAIL);
  const token = await service.session(EMAIL);
  // To-dos whose due days are not text make Home fail while it draws.
  const todo = {
    id: "t",
    title: "Send the notes",
    priority: "low",
    done: false,
    order: 1,
    organizationId: null,
    recordingId: "r",
  };
  await service.script("todos.list", {
    status: 200,
    body: [
      { ...todo, due: 5 },
      { ...todo, id: "u", due: 6 },
    ],
  });
  const lines = consoleLines(page);
  const shell = await openMain({ token });
  await expect(page.getByText("The rest of Quon is fine. Try this part again.")).toBeVisible();
  await expect.poll(() => boundaries(service), { timeout: 10_000 }).toEqual(["screen"]);
  // A recording starting redraws the shell around the failed screen.
  await shell.send("recorder:started", startedOf("0193b3c2-8f00-7000-8000-000000000001", "/tmp/rec/a"));
  await expect(page.getByText("Your recording carries on. Try this screen again.")).toBeVisible();
  await expect(page.getByRole("link", { name: "Recording now" })).toBeVisible();
  await page.waitForTimeout(500);
  expect(await boundaries(service)).toEqual(["screen"]);
  // Drawn once and caught once: the redraw did not draw the failing screen again.
  expect(lines.filter((line) => line.startsWith("[screen] caught:"))).toHaveLength(1);
});

test("an error nothing caught reaches the report host as unhandled and shows a note", async ({
  page,
  openMain,
  service,
}) => {
  await service.account(EMAIL);
  const token = await service.session(EMAIL);
  await openMain({ token });
  await expect(page.locator("[data-screen=home]")).toBeVisible();
  await page.evaluate(() => {
    setTimeout(() => {
      throw new TypeError("The page tripped over itself");
    });
  });
  await expect(page.getByRole("status").filter({ hasText: "Something went wrong." })).toContainText("Try that again.");
  await expect.poll(() => boundaries(service), { timeout: 10_000 }).toEqual(["unhandled"]);
  await page.waitForTimeout(300);
  expect(await boundaries(service)).toEqual(["unhandled"]);
});

test("the whole-window failure keeps a drag strip and the window's own controls without a frame", async ({
  page,
  openMain,
  service,
}) => {
  await service.account(EMAIL, { me: { name: "" } });
  const token = await service.session(EMAIL);
  // The profile step names the countries while it draws; country names that fail make the flow fail.
  await page.addInitScript(() => {
    const of = Intl.DisplayNames.prototype.of;
    Intl.DisplayNames.prototype.of = function (this: Intl.DisplayNames, code: string) {
      if (this.resolvedOptions().type === "region") throw new Error("no country names here");
      return of.call(this, code);
    };
  });
  const shell = await openMain({ token, answers: { "plugin:window|is_decorated": { json: false } } });
  await expect(page.getByText("Try again, and Quon starts over.")).toBeVisible();
  await expect(page.locator("[data-drag-region]").first()).toBeVisible();
  for (const name of ["Minimize", "Maximize", "Close"])
    await expect(page.getByRole("button", { name, exact: true })).toBeVisible();
  await page.getByRole("button", { name: "Close", exact: true }).click();
  await expect.poll(() => shell.commands()).toContain("plugin:window|close");
});
