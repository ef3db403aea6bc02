// A written recording on its screen: notes with mathematics, tables and citations, reading it in a
// translation, the speakers panel, moving lines, finding names, its pictures and clips, and the screen's
// own actions (rename, notes, to-dos, ratings, rewrites, versions, merging, deleting), against the
// stand-in bridge and service.
import { randomUUID } from "node:crypto";
import type { Page } from "@playwright/test";
import type { StandInOptions } from "../../test-support/stand-in-bridge.js";
import type { Shell } from "../fixtures";
import { expect, shoot, test, type TestFixtures } from "./fixtures";

test.use({ viewport: { width: 1180, height: 900 } });

const EMAIL = "ada@example.com";

const post = (service: { url: string }, name: string, body: unknown) =>
  fetch(`${service.url}/__stand-in/${name}`, { method: "POST", body: JSON.stringify(body) });

const NOTES = [
  "## Decisions",
  "",
  "The area is $A = \\pi r^2$ and in general:",
  "",
  "$$\\int_0^1 x^2\\,dx = \\frac{1}{3}$$",
  "",
  "- [x] Ship the **draft** ~~today~~",
  "- [ ] Send the [plan](https://quon.example/plan) and [this](javascript:alert(1))",
  "",
  "Said at CITE.",
  "",
  '<img src=x onerror="window.__hacked=1"> <script>window.__hacked=2</script>',
].join("\n");

const PERSIAN = ["| نام | هزینه |", "|:--|--:|", "| چای | ۲۰ |", "| قهوه |"].join("\n");

const TRANSCRIPT = [
  { s: 0, e: 4_000, sp: 0, t: "Good morning, everyone, let's start with the numbers." },
  { s: 4_000, e: 9_000, sp: 1, t: "The numbers look fine this quarter." },
  { s: 9_000, e: 14_000, sp: 2, t: "I agree with that, mostly." },
  { s: 14_000, e: 20_000, sp: 0, t: 'Then let\'s move on <img src=x onerror="window.__hacked=3">' },
];

async function written(
  service: {
    url: string;
    account: (e: string) => Promise<unknown>;
    session: (e: string) => Promise<string>;
    recording: (id: string, p: Record<string, unknown>) => Promise<unknown>;
  },
  over: Record<string, unknown> = {},
) {
  await service.account(EMAIL);
  const token = await service.session(EMAIL);
  const id = randomUUID();
  const device = randomUUID();
  const runs = [{ deviceId: device, run: 0, pieces: 1, mime: "audio/ogg;codecs=opus", durationMs: 60_000 }];
  await service.recording(id, { email: EMAIL, status: "ready", title: "Planning", runs, durationMs: 60_000 });
  await post(service, "audio", { id, deviceId: device, runs: [0] });
  await post(service, "content", {
    id,
    content: {
      notesMarkdown: NOTES.replace("CITE", `[[cite:${id}:4000-9000]]`),
      summaryMarkdown: PERSIAN,
      transcript: TRANSCRIPT,
      speakerNames: {},
      merges: [],
      me: null,
      actionItems: [{ text: "Send the plan", who: "Ada", todoId: null }],
      ...over,
    },
  });
  return { token, id };
}

async function openRecording(
  page: Page,
  openMain: TestFixtures["openMain"],
  token: string,
  answers?: StandInOptions["answers"],
): Promise<Shell> {
  const shell = await (answers ? openMain({ token, raw: true, answers }) : openMain({ token }));
  await page.getByRole("link", { name: "Planning" }).first().click();
  await expect(page.locator("[data-section=notes]")).toBeVisible();
  return shell;
}

test("notes with mathematics, a right-to-left table and citations that move the player", async ({
  page,
  openMain,
  service,
}) => {
  const { token } = await written(service);
  const typesetter: string[] = [];
  page.on("request", (request) => /\/assets\/typesetter-/.test(request.url()) && typesetter.push(request.url()));
  await openMain({ token });
  const link = page.getByRole("link", { name: "Planning" }).first();
  await expect(link).toBeVisible();
  // Home shows no formula, so the typesetter is not fetched yet; the two formulas below fetch it once.
  expect(typesetter).toEqual([]);
  await link.click();
  const notes = page.locator("[data-section=notes]");
  await expect(notes.locator("[data-math=inline] math")).toHaveCount(1);
  await expect(notes.locator("[data-math=display] math")).toHaveCount(1);
  await expect(notes.locator("[data-math]").first()).toHaveAttribute("dir", "ltr");
  await expect(notes.getByRole("link", { name: "plan" })).toHaveAttribute("href", "https://quon.example/plan");
  await expect(notes.getByRole("link", { name: "this" })).toHaveCount(0);
  await expect(notes).toContainText("<img src=x onerror=");
  await expect(notes).toContainText("<script>");
  await expect(notes.locator("input[type=checkbox]")).toHaveCount(2);
  const table = page.locator("[data-section=summary] table");
  await expect(table).toHaveAttribute("dir", "rtl");
  await expect(table.locator("tbody tr").nth(1).locator("td")).toHaveCount(2);
  await expect(table.locator("th").nth(1)).toHaveClass(/text-right/);

  await notes.locator("[data-citation='4000-9000']").click();
  await expect
    .poll(() =>
      page
        .locator("[data-player] audio")
        .first()
        .evaluate((audio: HTMLAudioElement) => audio.currentTime),
    )
    .toBe(4);
  expect(typesetter).toHaveLength(1);
  expect(await page.evaluate(() => (window as unknown as { __hacked?: number }).__hacked)).toBeUndefined();
  await shoot(page, "recording-notes");
});

test("Persian notes read right to left", async ({ page, openMain, service }) => {
  const { token } = await written(service, {
    notesMarkdown:
      "## تصمیم‌ها\n\nجلسه با تیم فروش برگزار شد و **قرار** شد گزارش تا فردا آماده شود.\n\n- ارسال گزارش\n- بررسی بودجه",
  });
  await openRecording(page, openMain, token);
  await expect(page.locator("[data-section=notes] [data-notes-text]")).toHaveAttribute("dir", "rtl");
  await shoot(page, "recording-notes-persian");
});

test("a translation is asked for, shown when ready and left again", async ({ page, openMain, service }) => {
  const { token } = await written(service);
  await post(service, "translation-text", {
    language: "fa",
    text: {
      title: "برنامه‌ریزی",
      summaryMarkdown: "خلاصهٔ فارسی",
      notesMarkdown: "   ",
      actionItems: [{ text: "ارسال برنامه", who: null }],
      transcript: [],
    },
  });
  await openRecording(page, openMain, token);
  await page.locator("[data-translations] select").selectOption("fa");
  await expect(page.locator("[data-reading-in=fa]")).toContainText("Reading in Persian");
  await expect(page.locator("[data-section=summary]")).toContainText("خلاصهٔ فارسی");
  // The translation's blank notes leave the recording's own.
  await expect(page.locator("[data-section=notes]")).toContainText("Decisions");
  await expect(page.locator("[data-section=actions]")).toContainText("ارسال برنامه");
  expect(await page.evaluate(() => localStorage.getItem("quon:reading-in"))).toContain('"fa"');
  await page.getByRole("button", { name: "Show the original" }).click();
  await expect(page.locator("[data-section=summary] table")).toBeVisible();
  expect(await page.evaluate(() => localStorage.getItem("quon:reading-in"))).toBe("{}");
});

test("the speakers panel joins, separates, names and saves, and asks before leaving unsaved", async ({
  page,
  openMain,
  service,
}) => {
  const { token, id } = await written(service);
  await openRecording(page, openMain, token);
  await page.getByRole("button", { name: /^Speakers/ }).click();
  const panel = page.locator("[data-section=speakers]");
  await panel.locator("[data-voice='2'] select").selectOption("1");
  await expect(panel.locator("[data-voice='2']")).toHaveCount(0);
  await expect(panel.locator("[data-voice='1']")).toContainText("1 voice joined");
  await panel.getByRole("button", { name: "Separate Speaker 3" }).click();
  await expect(panel.locator("[data-voice='2']")).toHaveCount(1);
  await panel.locator("[data-voice='2'] select").selectOption("1");
  await panel
    .getByRole("textbox", { name: /Name of Speaker/ })
    .first()
    .fill("Ana");
  await shoot(page, "speakers-panel");
  await panel.getByRole("button", { name: "Close" }).click();
  await expect(page.getByRole("dialog", { name: "Leave without saving?" })).toContainText(
    "Your changes to the speakers aren't saved yet.",
  );
  await page.getByRole("button", { name: "Keep editing" }).click();
  await panel.getByRole("button", { name: "Save" }).click();
  await expect(page.getByText("Speakers saved")).toBeVisible();
  const calls = (await service.calls()).filter((call) => call.path === "recordings.setSpeakers");
  expect(calls.at(-1)?.input).toEqual({ id, names: { "0": "Ana" }, merges: [{ from: 2, into: 1 }] });
});

test("line moves save, and an invalid refusal says the words changed", async ({ page, openMain, service }) => {
  const { token, id } = await written(service);
  await openRecording(page, openMain, token);
  const transcript = page.locator("[data-section=transcript]");
  await transcript.locator("[data-line='9000:2'] input").check();
  await transcript.locator("[data-who-said]").getByRole("button", { name: "Speaker 1" }).click();
  await expect(transcript.locator("[data-line='9000:2'] [data-speaker]")).toHaveAttribute("data-speaker", "0");
  await shoot(page, "recording-transcript");
  await transcript.getByRole("button", { name: "Save who said what" }).click();
  await expect(page.getByText("Saved who said what")).toBeVisible();
  const calls = (await service.calls()).filter((call) => call.path === "recordings.setSpeakers");
  expect(calls.at(-1)?.input).toEqual({ id, moves: [{ s: 9000, from: 2, to: 0 }] });

  await service.scriptOnce("recordings.setSpeakers", [{ status: 200, body: { error: "invalid" } }]);
  await transcript.locator("[data-line='4000:1'] input").check();
  await transcript.locator("[data-who-said]").getByRole("button", { name: "Someone new" }).click();
  await transcript.getByRole("button", { name: "Save who said what" }).click();
  await expect(page.getByText("Couldn't save who said what")).toBeVisible();
  await expect(
    page.getByText("The words changed since. Discard these changes and make them again.").first(),
  ).toBeVisible();
});

test("the recording's own actions reach the service and show what they did", async ({ page, openMain, service }) => {
  const { token, id } = await written(service);
  const other = randomUUID();
  await service.recording(other, { email: EMAIL, status: "ready", title: "Budget review", durationMs: 30_000 });
  await openRecording(page, openMain, token);
  const callsOf = async (path: string) =>
    (await service.calls()).filter((call) => call.path === path).map((call) => call.input);

  // Renaming and the user's own notes go through `update`.
  await page.getByRole("button", { name: "Rename" }).click();
  const title = page.getByRole("textbox", { name: "Title", exact: true });
  await title.fill("  Planning, week 12 ");
  await title.locator("..").getByRole("button", { name: "Save", exact: true }).click();
  await expect(page.getByRole("heading", { level: 1 })).toHaveText("Planning, week 12");
  const ownNotes = page.locator("[data-section=your-notes]");
  await ownNotes.locator("textarea").fill("Bring the figures");
  await ownNotes.getByRole("button", { name: "Save" }).click();
  await expect(ownNotes.getByRole("button", { name: "Save" })).toHaveCount(0);
  await expect(ownNotes.locator("textarea")).toHaveValue("Bring the figures");
  expect(await callsOf("recordings.update")).toEqual([
    { id, title: "Planning, week 12" },
    { id, yourNotes: "Bring the figures" },
  ]);

  // An action item becomes a to-do and stays ticked.
  const actions = page.locator("[data-section=actions]");
  await actions.getByRole("checkbox", { name: "Send the plan" }).check();
  await actions.getByRole("button", { name: "Add to to-dos" }).click();
  await expect(page.getByText("Added to your to-dos")).toBeVisible();
  await expect(actions.getByRole("checkbox", { name: "Send the plan" })).toBeDisabled();
  await expect(actions.getByRole("checkbox", { name: "Send the plan" })).toBeChecked();
  expect(await callsOf("recordings.addActionItemsToTodos")).toEqual([{ id, indexes: [0] }]);

  // Rating the summary, taking the rating back, and a refused rating put back as it was.
  const summary = page.locator("[data-section=summary]");
  const rating = summary.locator("[data-rating]");
  await summary.getByRole("button", { name: "Good summary" }).click();
  await expect(rating).toHaveAttribute("data-rating", "up");
  await expect.poll(() => callsOf("feedback.give")).toHaveLength(1);
  await summary.getByRole("button", { name: "Good summary" }).click();
  await expect(rating).toHaveAttribute("data-rating", "none");
  await expect.poll(() => callsOf("feedback.give")).toHaveLength(2);
  await service.scriptOnce("feedback.give", [{ status: 200, body: { error: "rate" } }]);
  await summary.getByRole("button", { name: "Bad summary" }).click();
  await expect(page.getByText("Couldn't save your rating")).toBeVisible();
  await expect(page.getByText("Too many tries. Wait a moment")).toBeVisible();
  await expect(rating).toHaveAttribute("data-rating", "none");
  expect(await callsOf("feedback.give")).toEqual([
    { kind: "summary", targetId: id, rating: "up" },
    { kind: "summary", targetId: id, rating: null },
    { kind: "summary", targetId: id, rating: "down" },
  ]);
});

test("rewriting the summary, restoring a version, merging, separating and deleting", async ({
  page,
  openMain,
  service,
}) => {
  const { token, id } = await written(service);
  const other = randomUUID();
  await service.recording(other, { email: EMAIL, status: "ready", title: "Budget review", durationMs: 30_000 });
  await openRecording(page, openMain, token);
  const callsOf = async (path: string) =>
    (await service.calls()).filter((call) => call.path === path).map((call) => call.input);
  const summary = page.locator("[data-section=summary]");

  // A rewrite with a shape, a length and a focus; the summary before it becomes an earlier version.
  await expect(summary.getByRole("combobox", { name: "Restore a version" })).toHaveCount(0);
  await summary.getByRole("button", { name: "Rewrite" }).click();
  const dialog = page.getByRole("dialog", { name: "Rewrite the summary" });
  await dialog.getByRole("combobox", { name: "Shape" }).selectOption("one_to_one");
  await dialog.getByRole("combobox", { name: "Length" }).selectOption("shorter");
  await dialog.getByRole("textbox", { name: "Focus on" }).fill("  the budget  ");
  await dialog.getByRole("button", { name: "Rewrite" }).click();
  await expect(dialog).toHaveCount(0);
  expect(await callsOf("recordings.rewriteSummary")).toEqual([
    { id, shape: "one_to_one", length: "shorter", focus: "the budget" },
  ]);
  const versions = summary.getByRole("combobox", { name: "Restore a version" });
  await expect(versions.locator("option")).toHaveText(["Earlier versions", "Version 1"]);
  await versions.selectOption("0");
  await expect.poll(() => callsOf("recordings.restoreVersion")).toEqual([{ id, index: 0 }]);

  // Merging another recording into this one, and separating them again.
  const recent = page.getByRole("link", { name: "Budget review" });
  await expect(recent).not.toHaveCount(0);
  await page.getByRole("button", { name: "Merge with…" }).click();
  const merge = page.getByRole("dialog", { name: "Merge recordings" });
  await merge.getByRole("checkbox", { name: "Budget review" }).check();
  await merge.getByRole("button", { name: "Merge" }).click();
  await expect(merge).toHaveCount(0);
  await expect(page.getByRole("button", { name: "Separate again" })).toBeVisible();
  await expect(recent).toHaveCount(0);
  await page.getByRole("button", { name: "Separate again" }).click();
  await expect(page.getByRole("button", { name: "Separate again" })).toHaveCount(0);
  await expect(recent).not.toHaveCount(0);
  expect(await callsOf("recordings.merge")).toEqual([{ id, ids: [id, other] }]);
  expect(await callsOf("recordings.unmerge")).toEqual([{ id }]);

  // A refused delete says why and stays; a delete that goes through leaves for the recordings.
  await service.scriptOnce("recordings.delete", [{ status: 200, body: { error: "forbidden" } }]);
  await page.getByRole("button", { name: "Delete" }).click();
  await page.getByRole("dialog", { name: "Delete this recording?" }).getByRole("button", { name: "Delete" }).click();
  await expect(page.getByText("Couldn't delete it")).toBeVisible();
  await expect(page.getByText("Only owners and admins can do that")).toBeVisible();
  await expect(page.locator("[data-screen=recording]")).toBeVisible();
  await page.getByRole("dialog", { name: "Delete this recording?" }).getByRole("button", { name: "Delete" }).click();
  await expect(page.locator("[data-screen=recording]")).toHaveCount(0);
  await expect(page.getByRole("link", { name: "Planning" })).toHaveCount(0);
  await expect(page.getByRole("link", { name: "Budget review" }).first()).toBeVisible();
  expect(await callsOf("recordings.delete")).toEqual([{ id }, { id }]);
});

test("finding names polls the recording until it ends", async ({ page, openMain, service }) => {
  const { token, id } = await written(service);
  await openRecording(page, openMain, token);
  await page.getByRole("button", { name: /^Speakers/ }).click();
  await page.getByRole("button", { name: "Find names" }).click();
  await expect(page.locator("[data-finding]")).toHaveText("Finding names in what was said…");
  const reads = async () => (await service.calls()).filter((call) => call.path === "recordings.get").length;
  const before = await reads();
  await expect.poll(reads, { timeout: 10_000 }).toBeGreaterThan(before + 1);
  await post(service, "content", {
    id,
    content: {
      speakerFound: {
        names: { "0": { name: "Ana", how: "self", quote: "I'm Ana", atMs: 0 } },
        finding: false,
        failed: false,
      },
      speakerNames: { "0": "Ana" },
    },
  });
  await expect(page.locator("[data-finding]")).toHaveCount(0, { timeout: 10_000 });
  await expect(
    page.locator("[data-voice='0'] input[type=text], [data-voice='0'] input:not([type])").first(),
  ).toHaveValue("Ana");
});

test("finding names re-reads the recording every 3 s and gives up after 180 s", async ({ page, openMain, service }) => {
  const { token } = await written(service);
  await page.clock.install();
  await openRecording(page, openMain, token);
  await page.getByRole("button", { name: /^Speakers/ }).click();
  const calls = async () => (await service.calls()).map((call) => call.path);
  // Reads of the recording since the search was asked for.
  const reads = async () => {
    const all = await calls();
    return all.slice(all.indexOf("recordings.findSpeakers")).filter((path) => path === "recordings.get").length;
  };
  await page.getByRole("button", { name: "Find names" }).click();
  await expect(page.locator("[data-finding]")).toHaveText("Finding names in what was said…");
  // The page reads the recording once at once; then once every 3,000 ms, each read awaited before the next
  // step so that no read is folded into another.
  await expect.poll(reads).toBe(1);
  await page.clock.runFor(2_999);
  await page.clock.runFor(1);
  await expect.poll(reads).toBe(2);
  for (let step = 2; step < 60; step++) {
    await page.clock.runFor(3_000);
    await expect.poll(reads).toBe(step + 1);
  }
  // 177 s in, the service still says it is finding: the text stays.
  await expect(page.locator("[data-finding]")).toBeVisible();
  await page.clock.runFor(3_000);
  await expect(page.locator("[data-finding]")).toHaveCount(0);
  await expect.poll(reads).toBe(61);
  // After the give-up the page no longer asks.
  await page.clock.runFor(30_000);
  await page.getByRole("button", { name: "Close" }).click();
  expect(await reads()).toBe(61);
});

test("a sealed picture and a clip show under the shipped policy", async ({ page, openMain, service }) => {
  const { token, id } = await written(service);
  // A one-pixel WebP and a few bytes standing for a clip.
  const webp = "UklGRiQAAABXRUJQVlA4IBgAAAAwAQCdASoBAAEAAwA0JaQAA3AA/vuUAAA=";
  await post(service, "picture", {
    recordingId: id,
    item: { id: randomUUID(), kind: "picture", mime: "image/webp", atMs: 4_000, summaryPoint: "The whiteboard" },
    base64: webp,
  });
  await post(service, "picture", {
    recordingId: id,
    item: { id: randomUUID(), kind: "clip", mime: "video/webm", atMs: 9_000, durationMs: 2_000 },
    base64: Buffer.from("clip bytes").toString("base64"),
  });
  const blocked: string[] = [];
  page.on("console", (message) => /Content Security Policy/.test(message.text()) && blocked.push(message.text()));
  const shell = await openRecording(page, openMain, token, {
    save_download: { json: "/home/ada/Downloads/Clip from 00-00-09.webm" },
  });
  const picture = page.locator("[data-picture=picture] img");
  await expect(picture).toHaveAttribute("src", /^data:image\/webp;base64,/);
  await expect.poll(() => picture.evaluate((img: HTMLImageElement) => img.complete && img.naturalWidth)).toBe(1);
  await expect(page.locator("[data-picture=clip] video")).toHaveAttribute("src", /^blob:/);
  expect(blocked).toEqual([]);

  // Saving: the caption names the file, the opened bytes are saved and the saved file is shown.
  await page.locator("[data-picture=clip]").getByRole("button", { name: "Save" }).click();
  await expect(page.getByText("Saved Clip from 00-00-09.webm")).toBeVisible();
  const saves = await shell.argsOf("save_download");
  expect(saves.map((s) => (s.headers as Record<string, string>)["x-file-name"])).toEqual([
    "Clip%20from%2000-00-09.webm",
  ]);
  expect(saves.map((s) => Buffer.from(s.body as string, "base64").toString())).toEqual(["clip bytes"]);
  expect(await shell.argsOf("plugin:opener|reveal_item_in_dir")).toEqual([
    { paths: ["/home/ada/Downloads/Clip from 00-00-09.webm"] },
  ]);
  await shell.answer("save_download", { error: "Disk full." });
  await page.locator("[data-picture=picture]").getByRole("button", { name: "Save" }).click();
  await expect(page.getByText("Couldn't take the picture")).toBeVisible();
});
