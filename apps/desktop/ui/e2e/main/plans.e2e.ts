// Plans heard in a recording, with where each stands on the calendar and the calendar's choices: on the
// recording in progress (/app/record) and on a recording's own screen.
import { randomUUID } from "node:crypto";
import { expect, startedOf, test } from "./fixtures";

test.use({ viewport: { width: 1180, height: 800 } });

const EMAIL = "ada@example.com";
const DEVICE = "0190f2a4-5b6c-7d8e-9f01-23456789abcd";
const ID = "0193b3c2-8f00-7000-8000-0000000000b1";
const LAUNCH = "0193b3c2-8f00-7000-8000-00000000e101";
const post = (url: string, name: string, body: unknown = {}) =>
  fetch(`${url}/__stand-in/${name}`, { method: "POST", body: JSON.stringify(body) });
const calls = async (url: string, path: string) =>
  ((await (await post(url, "calls")).json()) as Array<{ path: string; input: Record<string, unknown> }>)
    .filter((c) => c.path === path)
    .map((c) => c.input);
const token = (text: string, start: number, end: number, speaker: string) => ({
  text,
  start_ms: start,
  end_ms: end,
  speaker,
  is_final: true,
});

test("a plan heard on /app/record shows its clash and is added from there", async ({
  page,
  openMain,
  service,
  folders,
}) => {
  await page.clock.install();
  await service.account(EMAIL);
  const session = await service.session(EMAIL);
  await post(service.url, "calendar-event", {
    title: "Design review",
    day: "2026-12-21",
    start: "10:30",
    end: "11:30",
  });
  await post(service.url, "calendar-event", {
    id: LAUNCH,
    title: "Launch review",
    day: "2026-12-21",
    start: "10:00",
    end: "11:00",
    suggested: true,
    recordingId: ID,
  });
  await service.script("recordings.eventsSoFar", {
    status: 200,
    body: {
      events: [
        {
          eventId: LAUNCH,
          title: "Launch review",
          day: "2026-12-21",
          time: "10:00",
          saidAtMs: 30_000,
          added: false,
          calledOff: false,
        },
        {
          eventId: null,
          title: "Drinks some time",
          day: "2026-12-22",
          time: null,
          saidAtMs: 40_000,
          added: false,
          calledOff: false,
        },
      ],
    },
  });
  const dir = folders.record({ recordingId: ID, deviceId: DEVICE, pieces: [] }) as string;
  folders.running = ID;
  await openMain({
    token: session,
    folders: true,
    answers: { recording_status: { json: startedOf(ID, dir) }, device_id: { json: DEVICE } },
  });
  await page.getByRole("link", { name: "Recording now" }).click();
  await expect(page.locator("[data-screen=record]")).toBeVisible();
  await expect.poll(async () => ((await (await post(service.url, "speech")).json()) as unknown[]).length).toBe(1);
  await post(service.url, "speech-send", {
    answer: { tokens: [token("Launch review on Monday at ten", 0, 40_000, "1"), token("<end>", 0, 0, "1")] },
  });
  await expect(page.getByRole("list", { name: "Live transcript" })).toContainText("Launch review");
  await page.clock.runFor(300_000);

  const plans = page.getByRole("region", { name: "Plans heard" });
  const launch = plans.locator("[data-plan]").filter({ hasText: "Launch review" });
  await expect(launch).toHaveAttribute("data-plan", "waiting");
  await expect(launch.locator("[data-conflict]")).toHaveText("You already have Design review at 10:30");
  await expect(plans.locator("[data-plan]").filter({ hasText: "Drinks some time" })).toHaveAttribute(
    "data-plan",
    "gone",
  );
  await launch.getByRole("button", { name: "Add to calendar" }).click();
  await expect(launch).toHaveAttribute("data-plan", "added");
  await expect(page.getByRole("status").filter({ hasText: "Added to your calendar" })).toContainText("Launch review");
  expect(await calls(service.url, "calendar.decide")).toEqual([{ id: LAUNCH, accept: true }]);
});

test("a recording's events show their states and are decided on its screen", async ({ page, openMain, service }) => {
  await service.account(EMAIL);
  const session = await service.session(EMAIL);
  const id = randomUUID();
  const kept = randomUUID();
  await service.recording(id, { email: EMAIL, status: "ready", title: "Planning", durationMs: 60_000 });
  await post(service.url, "calendar-event", {
    id: LAUNCH,
    title: "Launch review",
    day: "2026-12-21",
    start: "10:00",
    end: "11:00",
    suggested: true,
    recordingId: id,
  });
  await post(service.url, "calendar-event", { id: kept, title: "Retro", day: "2026-12-22", start: "16:00", end: null });
  await post(service.url, "content", {
    id,
    content: {
      events: [
        { eventId: LAUNCH, title: "Launch review", day: "2026-12-21", time: "10:00", saidAtMs: 1_000, added: false },
        { eventId: kept, title: "Retro", day: "2026-12-22", time: "16:00", saidAtMs: 2_000, added: true },
        { eventId: randomUUID(), title: "Offsite", day: "2026-12-23", time: null, saidAtMs: 3_000, added: false },
        { eventId: null, title: "Lunch some day", day: "2026-12-23", time: null, saidAtMs: 4_000, added: false },
      ],
    },
  });
  await openMain({ token: session });
  await page.getByRole("link", { name: "Planning" }).first().click();
  const plans = page.getByRole("region", { name: "Plans heard" });
  const states = () =>
    plans.locator("[data-plan]").evaluateAll((items) => items.map((item) => item.getAttribute("data-plan")));
  await expect.poll(states).toEqual(["waiting", "added", "removed", "gone"]);
  expect(await calls(service.url, "calendar.list")).toContainEqual({
    from: "2026-12-21",
    to: "2026-12-23",
    organizationId: "all",
  });
  await plans.locator("[data-plan]").first().getByRole("button", { name: "Dismiss" }).click();
  await expect.poll(states).toEqual(["removed", "added", "removed", "gone"]);
  // The dismissal shows before its call has reached the service.
  await expect.poll(() => calls(service.url, "calendar.decide")).toEqual([{ id: LAUNCH, accept: false }]);
});
