// The calendar against the stand-in bridge and service: its three views, deciding a suggestion with its
// undo, another time, the editor, connecting a calendar, and a plan heard on /app/record decided there.
import { randomUUID } from "node:crypto";
import type { Page } from "@playwright/test";
import { expect, shoot, test } from "./fixtures";
import type { Shell } from "../fixtures";

test.use({ viewport: { width: 1280, height: 860 } });

const EMAIL = "ada@example.com";
const post = (url: string, name: string, body: unknown = {}) =>
  fetch(`${url}/__stand-in/${name}`, { method: "POST", body: JSON.stringify(body) });

const LAUNCH = "0193b3c2-8f00-7000-8000-00000000e001";
const DUPLICATE = "0193b3c2-8f00-7000-8000-00000000e002";

/** A Wednesday: the week shown runs Monday 14 to Sunday 20 December 2026. */
const NOW = new Date("2026-12-16T10:00:00");

async function week(
  page: Page,
  openMain: (o: object) => Promise<Shell>,
  service: { url: string; account: (e: string) => Promise<unknown>; session: (e: string) => Promise<string> },
  more: Array<[string, unknown]> = [],
) {
  await service.account(EMAIL);
  for (const [name, body] of more) await post(service.url, name, body);
  const token = await service.session(EMAIL);
  for (const event of [
    { title: "Team sync", day: "2026-12-15", start: "10:00", end: "11:00" },
    {
      id: DUPLICATE,
      title: "team  SYNC!",
      day: "2026-12-15",
      start: "10:00",
      end: "10:30",
      suggested: true,
      recordingId: randomUUID(),
    },
    { title: "Design review", day: "2026-12-16", start: "14:30", end: "15:30" },
    { id: LAUNCH, title: "Launch review", day: "2026-12-16", start: "14:00", end: "15:00", suggested: true },
    {
      title: "Dentist",
      day: "2026-12-18",
      start: "09:00",
      end: "09:30",
      recurrence: { freq: "weekly", interval: 1, until: null },
    },
    { title: '<img src=x onerror="window.__hacked=1">', day: "2026-12-17", start: null, end: null },
  ]) {
    await post(service.url, "calendar-event", event);
  }
  await page.clock.setFixedTime(NOW);
  const shell = await openMain({ token, answers: { "plugin:opener|open_url": { json: null } } });
  await page.getByRole("navigation", { name: "Sections" }).getByRole("link", { name: "Calendar" }).click();
  await expect(page.locator("[data-screen=calendar]")).toBeVisible();
  return shell;
}

const events = async (url: string) =>
  (await (await post(url, "calendar-events")).json()) as Array<{
    id: string;
    title: string;
    suggested: boolean;
    start: string | null;
    end: string | null;
    day: string;
  }>;
const calls = async (url: string, path: string) =>
  ((await (await post(url, "calls")).json()) as Array<{ path: string; input: Record<string, unknown> }>)
    .filter((c) => c.path === path)
    .map((c) => c.input);

test("week, month and day views with a suggestion, a duplicate and a clash", async ({ page, openMain, service }) => {
  await week(page, openMain, service);
  await expect(page.locator("[data-view=week] [data-day]")).toHaveCount(7);
  await expect(page.locator("[data-day]").first()).toHaveAttribute("data-day", "2026-12-14");
  const launch = page.locator(`[data-event="${LAUNCH}"]`);
  await expect(launch).toContainText("You already have Design review at 14:30");
  await expect(page.locator(`[data-event="${DUPLICATE}"]`)).toContainText("Already on your calendar");
  await expect(page.locator("[data-day='2026-12-18']")).toContainText("Every Friday, from Friday, 18 December 2026");
  await expect(page.locator("[data-day='2026-12-17']")).toContainText("<img src=x");
  expect(await page.evaluate(() => (window as { __hacked?: number }).__hacked)).toBeUndefined();
  // Home read today's events before.
  expect(await calls(service.url, "calendar.list")).toEqual([
    { from: "2026-12-16", to: "2026-12-16", organizationId: "all" },
    { from: "2026-12-14", to: "2026-12-20", organizationId: "all" },
  ]);
  await shoot(page, "calendar-week");

  await page.getByRole("group", { name: "View" }).getByRole("button", { name: "Month" }).click();
  await expect(page.locator("[data-view=month] [data-day]")).toHaveCount(42);
  await expect(page.locator("[data-day]").first()).toHaveAttribute("data-day", "2026-11-30");
  await expect(page.getByRole("heading", { name: "December 2026" })).toBeVisible();
  await expect(launch).toContainText("You already have Design review at 14:30");
  await shoot(page, "calendar-month");

  await page.getByRole("group", { name: "View" }).getByRole("button", { name: "Day" }).click();
  await expect(page.locator("[data-view=day] [data-day]")).toHaveCount(1);
  await expect(page.locator("[data-day]")).toHaveAttribute("data-day", "2026-12-16");
  await expect(launch).toBeVisible();
  // The day view of today shares Home's entry.
  expect((await calls(service.url, "calendar.list")).map((c) => [c.from, c.to])).toEqual([
    ["2026-12-16", "2026-12-16"],
    ["2026-12-14", "2026-12-20"],
    ["2026-11-30", "2027-01-10"],
  ]);
});

test("accepting a suggestion adds it at once, and its undo takes it off again", async ({ page, openMain, service }) => {
  await week(page, openMain, service);
  const launch = page.locator(`[data-event="${LAUNCH}"]`);
  await launch.getByRole("button", { name: "Add to calendar" }).click();
  const note = page.getByRole("status").filter({ hasText: "Added to your calendar" });
  await expect(note).toContainText("Launch review · Wed 16 Dec, 14:00–15:00");
  await expect(launch).not.toHaveAttribute("data-suggested", "");
  expect((await events(service.url)).find((e) => e.id === LAUNCH)?.suggested).toBe(false);
  expect(await calls(service.url, "calendar.decide")).toEqual([{ id: LAUNCH, accept: true }]);
  await note.getByRole("button", { name: "Undo" }).click();
  await expect(launch).toHaveCount(0);
  // The undo shows before its call has reached the service.
  await expect.poll(() => calls(service.url, "calendar.delete")).toEqual([{ id: LAUNCH, scope: "one" }]);
  await expect.poll(async () => (await events(service.url)).some((e) => e.id === LAUNCH)).toBe(false);
});

test("dismissing hides the suggestion; another time keeps its length up to 23:59", async ({
  page,
  openMain,
  service,
}) => {
  await week(page, openMain, service);
  await page.locator(`[data-event="${DUPLICATE}"]`).getByRole("button", { name: "Dismiss" }).click();
  await expect(page.locator(`[data-event="${DUPLICATE}"]`)).toHaveCount(0);
  const launch = page.locator(`[data-event="${LAUNCH}"]`);
  await launch.getByRole("button", { name: "Another time" }).click();
  await launch.getByLabel("New day").fill("2026-12-17");
  await launch.getByLabel("New time").fill("23:00");
  await launch.getByRole("button", { name: "Move" }).click();
  await expect(page.locator("[data-day='2026-12-17']").locator(`[data-event="${LAUNCH}"]`)).toContainText(
    "23:00–23:59",
  );
  await expect
    .poll(() => calls(service.url, "calendar.update"))
    .toEqual([{ id: LAUNCH, patch: { day: "2026-12-17", start: "23:00", end: "23:59" }, scope: "one" }]);
});

test("the editor checks a new event and saves it", async ({ page, openMain, service }) => {
  await week(page, openMain, service);
  await page.getByRole("button", { name: "New event" }).click();
  const editor = page.getByRole("dialog", { name: "New event" });
  await editor.getByRole("button", { name: "Save" }).click();
  await expect(editor.getByRole("alert")).toHaveText("Give it a name");
  await editor.getByLabel("Name").fill("Budget call");
  await editor.getByLabel("Starts").fill("11:00");
  await editor.getByLabel("Ends").fill("10:00");
  await expect(editor.getByRole("alert")).toHaveText("It ends before it starts");
  await editor.getByLabel("Ends").fill("12:00");
  await editor.getByLabel("Custom alert", { exact: true }).fill("8");
  await editor.getByLabel("Custom alert unit").selectOption("days");
  await editor.getByRole("button", { name: "Add", exact: true }).click();
  await expect(editor.getByRole("alert")).toHaveText("A whole number, up to a week before");
  await editor.getByLabel("Add an alert").selectOption({ label: "15 minutes before" });
  await editor.getByLabel("Travel time (minutes)").fill("20");
  await shoot(page, "calendar-editor");
  await editor.getByRole("button", { name: "Save" }).click();
  await expect(page.getByRole("status").filter({ hasText: "Event saved" })).toBeVisible();
  await expect(editor).toHaveCount(0);
  await expect(page.locator("[data-day='2026-12-16']")).toContainText("Budget call");
  const [created] = await calls(service.url, "calendar.create");
  const [event] = created.events as Array<Record<string, unknown>>;
  expect(event).toMatchObject({
    title: "Budget call",
    day: "2026-12-16",
    start: "11:00",
    end: "12:00",
    alerts: [15],
    travelMinutes: 20,
    recurrence: null,
    organizationId: null,
  });
  expect(String(event.id)).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-7/);
});

test("connecting Google Calendar opens the answered address in the browser; the connections list has its choices", async ({
  page,
  openMain,
  service,
}) => {
  const connection = {
    provider: "microsoft",
    email: "ada@work.example",
    calendars: [
      {
        id: "c1",
        name: "Work",
        color: "#3b82f6",
        primary: true,
        writable: true,
        selected: true,
        writeTarget: false,
        gone: false,
      },
      {
        id: "c2",
        name: "Holidays",
        color: null,
        primary: false,
        writable: false,
        selected: false,
        writeTarget: false,
        gone: false,
      },
    ],
  };
  const shell = await week(page, openMain, service, [["calendar-connection", connection]]);
  await page.getByRole("button", { name: "Connected calendars" }).click();
  const dialog = page.getByRole("dialog", { name: "Connected calendars" });
  await dialog.getByRole("button", { name: "Connect Google Calendar" }).click();
  await expect
    .poll(() => shell.argsOf("plugin:opener|open_url"))
    .toEqual([{ url: `${service.url}/connect/google?from=app` }]);
  await expect(dialog.getByRole("status")).toContainText("Finish connecting Google Calendar in your browser");
  // The choices show what the service answers once it has taken them.
  await dialog.getByRole("checkbox", { name: "Holidays" }).click();
  await expect
    .poll(() => calls(service.url, "calendar.setConnection"))
    .toEqual([{ id: expect.any(String), calendars: ["c1", "c2"] }]);
  await expect(dialog.getByRole("checkbox", { name: "Holidays" })).toBeChecked();
  await dialog.getByRole("radio", { name: "New events go here" }).click();
  await expect.poll(() => calls(service.url, "calendar.writeTo")).toEqual([{ calendarId: "c1" }]);
  await expect(dialog.getByRole("radio", { name: "New events go here" })).toBeChecked();
});
