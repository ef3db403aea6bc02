// Files and links out of a recording: an export made by the service and saved into Downloads, a share
// link, and a follow-up e-mail sent to the user with its delivery, against the stand-in bridge and service.
import { randomUUID } from "node:crypto";
import type { Page } from "@playwright/test";
import { expect, shoot, test } from "./fixtures";

test.use({ viewport: { width: 1180, height: 760 } });

const EMAIL = "ada@example.com";

async function signedIn(service: {
  account: (email: string) => Promise<unknown>;
  session: (email: string) => Promise<string>;
}) {
  await service.account(EMAIL);
  return service.session(EMAIL);
}

async function openRecording(page: Page, title: string) {
  await page.getByRole("link", { name: title }).first().click();
  await expect(page.locator("[data-screen=recording]")).toBeVisible();
}

test("a PDF export runs through its steps and saves through save_download", async ({ page, openMain, service }) => {
  const token = await signedIn(service);
  const id = randomUUID();
  await service.recording(id, {
    email: EMAIL,
    status: "ready",
    title: "Standup",
    summaryMarkdown: "We agreed.",
    liveTranscript: [{ s: 0, e: 1_000, sp: null, t: "Hello" }],
  });
  const pdf = Buffer.from("%PDF-1.4 stand-in");
  await service.file("Standup.pdf", pdf);
  await service.script("recordings.exportPdf", { status: 200, body: { jobId: "job-1" } });
  await service.scriptOnce("recordings.exportStatus", [
    { status: 200, body: { status: "queued", url: null } },
    { status: 200, body: { status: "running", url: null } },
  ]);
  await service.script("recordings.exportStatus", {
    status: 200,
    body: { status: "done", url: `${service.url}/files/Standup.pdf`, filename: "Standup.pdf" },
  });
  const shell = await openMain({
    token,
    raw: true,
    answers: { save_download: { json: "/home/ada/Downloads/Standup.pdf" } },
  });
  await openRecording(page, "Standup");
  await page.getByRole("button", { name: "Export" }).click();
  const dialog = page.getByRole("dialog", { name: "Export" });
  // Only the parts the recording has are offered, with the format's defaults ticked.
  await expect(dialog.getByRole("checkbox")).toHaveCount(3);
  await expect(dialog.getByRole("checkbox", { name: "Summary" })).toBeChecked();
  await expect(dialog.getByRole("checkbox", { name: "Transcript" })).not.toBeChecked();
  await dialog.getByRole("button", { name: "Export" }).click();
  await expect(dialog.getByText("Making the PDF…")).toBeVisible();
  await shoot(page, "export-running");
  await expect(page.getByText("Saved Standup.pdf")).toBeVisible({ timeout: 10_000 });
  await expect(dialog).toHaveCount(0);
  const [save] = await shell.argsOf("save_download");
  expect((save.headers as Record<string, string>)["x-file-name"]).toBe("Standup.pdf");
  expect(Buffer.from(save.body as string, "base64")).toEqual(pdf);
  expect(await shell.argsOf("plugin:opener|reveal_item_in_dir")).toEqual([
    { paths: ["/home/ada/Downloads/Standup.pdf"] },
  ]);
  const calls = await service.calls();
  expect(calls.filter((c) => c.path === "recordings.exportPdf").map((c) => c.input)).toEqual([
    { id, parts: ["summary"], layout: "report" },
  ]);
  expect(calls.filter((c) => c.path === "recordings.exportStatus").length).toBe(3);
  expect(JSON.parse((await page.evaluate(() => localStorage.getItem("quon:export")))!)).toMatchObject({
    format: "pdf",
    layout: "report",
    parts: { pdf: ["summary"] },
  });
});

test("a made file that can't be downloaded opens in the browser and is not called saved", async ({
  page,
  openMain,
  service,
}) => {
  const token = await signedIn(service);
  const id = randomUUID();
  await service.recording(id, { email: EMAIL, status: "ready", title: "Standup", summaryMarkdown: "We agreed." });
  await service.script("recordings.exportPdf", { status: 200, body: { jobId: "job-1" } });
  // The file's address answers 404 to the page.
  const url = `${service.url}/files/Gone.pdf`;
  await service.script("recordings.exportStatus", { status: 200, body: { status: "done", url, filename: "Gone.pdf" } });
  const shell = await openMain({
    token,
    raw: true,
    answers: { save_download: { json: "/home/ada/Downloads/Gone.pdf" } },
  });
  await openRecording(page, "Standup");
  await page.getByRole("button", { name: "Export" }).click();
  const dialog = page.getByRole("dialog", { name: "Export" });
  await dialog.getByRole("button", { name: "Export" }).click();
  await expect(page.getByRole("status").filter({ hasText: "Opened Gone.pdf in your browser" })).toBeVisible({
    timeout: 10_000,
  });
  await expect(page.getByText("Saved Gone.pdf")).toHaveCount(0);
  expect(await shell.argsOf("plugin:opener|open_url")).toEqual([{ url }]);
  expect(await shell.argsOf("save_download")).toEqual([]);
});

test("a share link is created, made public and stopped", async ({ page, openMain, service }) => {
  const token = await signedIn(service);
  const id = randomUUID();
  await service.recording(id, { email: EMAIL, status: "ready", title: "Planning" });
  const share = {
    id: "share-1",
    recordingId: id,
    token: "abcdefghijklmnopqrstuv",
    url: "https://quon.app/s/abcdefghijklmnopqrstuv",
    access: "private",
    people: [{ userId: "u2", name: "Grace", email: "grace@example.com", image: null, addedAt: "2026-01-01T00:00:00Z" }],
    createdAt: "2026-01-01T00:00:00Z",
    updatedAt: "2026-01-01T00:00:00Z",
  };
  await service.scriptOnce("shares.get", [
    { status: 200, body: null },
    { status: 200, body: share },
    { status: 200, body: { ...share, access: "public" } },
    { status: 200, body: null },
  ]);
  await service.script("shares.create", { status: 200, body: share });
  await service.script("shares.setAccess", { status: 200, body: { ok: true } });
  await service.script("shares.stop", { status: 200, body: { ok: true } });
  await openMain({ token });
  await openRecording(page, "Planning");
  await page.getByRole("button", { name: "Share" }).click();
  const dialog = page.getByRole("dialog", { name: "Share" });
  await dialog.getByRole("button", { name: "Create a link" }).click();
  await expect(dialog.getByRole("textbox", { name: "Link" })).toHaveValue(share.url);
  await expect(dialog.getByRole("radio", { name: /Only people you add/ })).toBeChecked();
  await expect(dialog).toContainText("They sign in with their Quon account to open it.");
  await expect(dialog).toContainText("Grace");
  await dialog.getByRole("radio", { name: /Anyone with the link/ }).click();
  await expect(dialog.getByRole("radio", { name: /Anyone with the link/ })).toBeChecked();
  await shoot(page, "share");
  await dialog.getByRole("button", { name: "Stop sharing" }).click();
  await dialog
    .getByRole("alertdialog", { name: "Stop sharing?" })
    .getByRole("button", { name: "Stop sharing" })
    .click();
  await expect(dialog.getByRole("button", { name: "Create a link" })).toBeVisible();
  const calls = await service.calls();
  expect(calls.filter((c) => c.path === "shares.setAccess").map((c) => c.input)).toEqual([
    { id: "share-1", access: "public" },
  ]);
  expect(calls.filter((c) => c.path === "shares.stop").map((c) => c.input)).toEqual([{ id: "share-1" }]);
});

test("a follow-up is sent to the user and its delivery shown", async ({ page, openMain, service }) => {
  test.setTimeout(45_000);
  const token = await signedIn(service);
  const id = randomUUID();
  await service.recording(id, { email: EMAIL, status: "ready", title: "Review", summaryMarkdown: "Done." });
  await service.script("recordings.followUp", {
    status: 200,
    body: {
      subject: "Next steps",
      body: "Hi all,\n<b>thanks</b>.",
      language: "en",
      dir: "ltr",
      people: ["Grace"],
      unnamed: 1,
      sendsTo: EMAIL,
    },
  });
  await service.script("recordings.sendFollowUp", { status: 200, body: { ok: true, sendId: "send_1" } });
  await service.scriptOnce("recordings.followUpDelivery", [{ status: 200, body: { state: "pending", reason: null } }]);
  await service.script("recordings.followUpDelivery", { status: 200, body: { state: "delivered", reason: null } });
  await openMain({ token });
  await openRecording(page, "Review");
  await page.getByRole("button", { name: "Follow-up e-mail" }).click();
  const dialog = page.getByRole("dialog", { name: "Follow-up e-mail" });
  await expect(dialog.getByRole("textbox", { name: "Subject" })).toHaveValue("Next steps");
  // The draft is text, never markup.
  await expect(dialog.getByRole("textbox", { name: "Email" })).toHaveValue("Hi all,\n<b>thanks</b>.");
  await expect(dialog.locator("b")).toHaveCount(0);
  await expect(dialog).toContainText(`Send to me emails it only to you, at ${EMAIL}.`);
  await dialog.getByRole("textbox", { name: "Subject" }).fill("Next steps, edited");
  await shoot(page, "follow-up");
  await dialog.getByRole("button", { name: "Send to me" }).click();
  await expect(dialog.locator("[data-delivery]")).toContainText(`On its way to ${EMAIL}`);
  await expect(dialog.locator("[data-delivery=delivered]")).toContainText(`Delivered to ${EMAIL}`, { timeout: 20_000 });
  const calls = await service.calls();
  expect(calls.filter((c) => c.path === "recordings.sendFollowUp").map((c) => c.input)).toEqual([
    { id, subject: "Next steps, edited", body: "Hi all,\n<b>thanks</b>." },
  ]);
  expect(calls.filter((c) => c.path === "recordings.followUpDelivery").map((c) => c.input)).toEqual([
    { id, sendId: "send_1" },
    { id, sendId: "send_1" },
  ]);

  // Leaving with edits asks first.
  await page.keyboard.press("Escape");
  await expect(dialog.getByRole("alertdialog", { name: "Discard your changes?" })).toBeVisible();
  await dialog.getByRole("button", { name: "Discard" }).click();
  await expect(dialog).toHaveCount(0);
});

test("a CSV export waits for the French translation and sends only the transcript when there are no action items", async ({
  page,
  openMain,
  service,
}) => {
  const token = await signedIn(service);
  const id = randomUUID();
  await service.recording(id, {
    email: EMAIL,
    status: "ready",
    title: "Retro",
    summaryMarkdown: "Fine.",
    liveTranscript: [{ s: 0, e: 1_000, sp: null, t: "Hello" }],
  });
  const status = (s: string, readable: boolean) => ({
    language: "fr",
    status: s,
    progress: readable ? 1 : 0.2,
    readable,
    stale: false,
    updatedAt: "2026-01-01T00:00:00Z",
  });
  await service.scriptOnce("translations.list", [
    { status: 200, body: [] },
    { status: 200, body: [status("working", false)] },
  ]);
  await service.script("translations.list", { status: 200, body: [status("ready", true)] });
  await service.script("translations.request", { status: 200, body: status("queued", false) });
  await service.script("recordings.exportText", {
    status: 200,
    body: { text: "start,end,text\n0,1,Bonjour\n", filename: "Retro.csv" },
  });
  const shell = await openMain({
    token,
    raw: true,
    answers: { save_download: { json: "/home/ada/Downloads/Retro.csv" } },
  });
  await openRecording(page, "Retro");
  await page.getByRole("button", { name: "Export" }).click();
  const dialog = page.getByRole("dialog", { name: "Export" });
  await dialog.getByText("CSV table").click();
  await expect(dialog.getByRole("checkbox", { name: "Transcript" })).toBeChecked();
  await expect(dialog.getByRole("checkbox", { name: "Summary" })).not.toBeChecked();
  await expect(dialog.getByRole("checkbox", { name: "Without the logo and watermark" })).toHaveCount(0);
  await dialog.getByLabel("Language").selectOption("fr");
  await dialog.getByRole("button", { name: "Export" }).click();
  await expect(dialog.getByText("Translating it first…")).toBeVisible();
  await expect(page.getByText("Saved Retro.csv")).toBeVisible({ timeout: 15_000 });
  const calls = await service.calls();
  expect(calls.filter((c) => c.path === "translations.request").map((c) => c.input)).toEqual([
    { recordingId: id, language: "fr" },
  ]);
  expect(calls.filter((c) => c.path === "recordings.exportText").map((c) => c.input)).toEqual([
    { id, format: "csv", parts: ["transcript"], language: "fr" },
  ]);
  const [save] = await shell.argsOf("save_download");
  expect(Buffer.from(save.body as string, "base64").toString()).toBe("start,end,text\n0,1,Bonjour\n");
  expect((save.headers as Record<string, string>)["x-file-name"]).toBe("Retro.csv");
});

/** The clipboard as the page wrote it; the page is served on loopback, where the clipboard works. */
async function clipboardOf(page: Page): Promise<string> {
  return page.evaluate(() => navigator.clipboard.readText());
}

/** The clipboard refuses every write from now on. */
async function refuseClipboard(page: Page): Promise<void> {
  await page.evaluate(() => {
    navigator.clipboard.writeText = () =>
      Promise.reject(new DOMException("Write permission denied.", "NotAllowedError"));
  });
}

test("the share dialog copies the link, adds and removes people, and the link moves on removal", async ({
  page,
  context,
  openMain,
  service,
}) => {
  const token = await signedIn(service);
  await service.account("grace@example.com", { me: { name: "Grace Hopper" } });
  const id = randomUUID();
  await service.recording(id, { email: EMAIL, status: "ready", title: "Planning" });
  await openMain({ token });
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: new URL(page.url()).origin });
  await openRecording(page, "Planning");
  await page.getByRole("button", { name: "Share" }).click();
  const dialog = page.getByRole("dialog", { name: "Share" });
  await dialog.getByRole("button", { name: "Create a link" }).click();
  const link = dialog.getByRole("textbox", { name: "Link" });
  await expect(link).toHaveValue(new RegExp(`^${service.url}/s/[A-Za-z0-9]{22}$`));
  const first = await link.inputValue();

  await dialog.getByRole("button", { name: "Copy link" }).click();
  await expect(dialog.getByRole("button", { name: "Link copied" })).toBeVisible();
  expect(await clipboardOf(page)).toBe(first);
  await expect(dialog.getByRole("button", { name: "Copy link" })).toBeVisible({ timeout: 10_000 });

  const email = dialog.getByRole("textbox", { name: "E-mail" });
  await expect(dialog).toContainText("Only people with a Quon account can be added.");
  await email.fill("nobody@example.com");
  await dialog.getByRole("button", { name: "Add" }).click();
  await expect(dialog.getByRole("alert")).toHaveText("There's no Quon account with that address");
  await email.fill("grace@example.com");
  await dialog.getByRole("button", { name: "Add" }).click();
  const person = dialog.getByRole("listitem").filter({ hasText: "Grace Hopper" });
  await expect(person).toContainText("grace@example.com");
  await expect(email).toHaveValue("");
  await expect(dialog.getByRole("alert")).toHaveCount(0);
  await expect(dialog).toContainText("Removing someone gives the link a new address, so the old one stops working.");

  await person.getByRole("button", { name: "Remove" }).click();
  await expect(person).toHaveCount(0);
  await expect(link).not.toHaveValue(first);
  await expect(link).toHaveValue(new RegExp(`^${service.url}/s/[A-Za-z0-9]{22}$`));

  await refuseClipboard(page);
  await dialog.getByRole("button", { name: "Copy link" }).click();
  await expect(dialog.getByRole("alert")).toHaveText("Couldn't copy it. Select the link and copy it.");
  const calls = (await service.calls()).filter((c) => c.path === "shares.add" || c.path === "shares.remove");
  expect(calls.map((c) => c.path)).toEqual(["shares.add", "shares.add", "shares.remove"]);
});

test("a recording shared with the user opens at /app/shared/<id> from its notification", async ({
  page,
  openMain,
  service,
}) => {
  const token = await signedIn(service);
  await service.account("grace@example.com", { me: { name: "Grace Hopper" } });
  const id = randomUUID();
  await service.recording(id, {
    email: "grace@example.com",
    status: "ready",
    title: "Design <b>review</b>",
    durationMs: 90_000,
  });
  const share = await service.share(id, { people: [EMAIL] });
  const shell = await openMain({ token, answers: { "plugin:opener|open_url": { json: null } } });
  await page.getByRole("button", { name: /^Notifications/ }).click();
  await page
    .locator("[data-notifications]")
    .getByRole("button", { name: /Grace Hopper shared Design <b>review<\/b>/ })
    .click();
  const screen = page.locator("[data-screen=shared]");
  // The title is text, never markup.
  await expect(screen.getByRole("heading", { level: 1 })).toHaveText("Design <b>review</b>");
  await expect(screen.locator("b")).toHaveCount(0);
  await expect(screen).toContainText("Shared by Grace Hopper");
  await screen.getByRole("button", { name: "Open" }).click();
  await expect.poll(() => shell.argsOf("plugin:opener|open_url")).toEqual([{ url: `${service.url}/s/${share.token}` }]);
  const calls = await service.calls();
  expect(calls.filter((c) => c.path === "shares.withMe").length).toBeGreaterThan(0);
});

test("the follow-up dialog copies the draft, hands a long one to the mail app, and says when the notes changed", async ({
  page,
  context,
  openMain,
  service,
}) => {
  test.setTimeout(60_000);
  const token = await signedIn(service);
  const id = randomUUID();
  // Notes being written again: the screen reads the recording every few seconds until it is ready.
  await service.recording(id, { email: EMAIL, status: "writing", title: "Review", summaryMarkdown: "We shipped it." });
  const shell = await openMain({ token, answers: { "plugin:opener|open_url": { json: null } } });
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: new URL(page.url()).origin });
  await openRecording(page, "Review");
  await page.getByRole("button", { name: "Follow-up e-mail" }).click();
  const dialog = page.getByRole("dialog", { name: "Follow-up e-mail" });
  const subject = dialog.getByRole("textbox", { name: "Subject" });
  const body = dialog.getByRole("textbox", { name: "Email" });
  await expect(subject).toHaveValue("Follow-up: Review");
  await expect(body).toHaveValue(/We shipped it\./);
  await expect(dialog).toContainText("The notes are being written again.");

  await service.recording(id, { status: "ready", summaryMarkdown: "We shipped it, and fixed the bug." });
  await expect(dialog).toContainText("The notes changed since this draft.", { timeout: 20_000 });
  await expect(dialog).not.toContainText("The notes are being written again.");
  await dialog.getByRole("button", { name: "Draft again" }).click();
  await expect(body).toHaveValue(/fixed the bug/);
  await expect(dialog).not.toContainText("The notes changed since this draft.");

  await dialog.getByRole("button", { name: "Copy", exact: true }).click();
  await expect(dialog.getByRole("button", { name: "Copied" })).toBeVisible();
  expect(await clipboardOf(page)).toBe(`Follow-up: Review\n\n${await body.inputValue()}`);
  await expect(dialog.getByRole("button", { name: "Copy", exact: true })).toBeVisible({ timeout: 10_000 });

  const long = `Hi all,\n${"Here is one more thing we said. ".repeat(63)}`;
  await body.fill(long);
  await dialog.getByRole("button", { name: "Open in mail app" }).click();
  await expect(dialog.getByRole("status").first()).toHaveText(
    "The draft is long for a mail link, so it's copied: paste it into the email.",
  );
  await expect
    .poll(() => shell.argsOf("plugin:opener|open_url"))
    .toEqual([{ url: `mailto:?subject=${encodeURIComponent("Follow-up: Review")}` }]);
  expect(await clipboardOf(page)).toBe(long);

  await refuseClipboard(page);
  await dialog.getByRole("button", { name: "Copy", exact: true }).click();
  await expect(dialog.getByRole("status").first()).toHaveText("Couldn't copy it. Select the text and copy it.");
});
