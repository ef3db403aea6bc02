// The assistant's chats against the stand-in bridge and service: answers streamed in pieces, stopped and
// asked again, actions confirmed and undone, cards with moments, and attachments sealed on the page.
import { randomUUID } from "node:crypto";
import { expect, shoot, test } from "./fixtures";

test.use({ viewport: { width: 1180, height: 900 } });

const EMAIL = "ada@example.com";
const post = async (service: { url: string }, name: string, body: unknown = {}) =>
  (await fetch(`${service.url}/__stand-in/${name}`, { method: "POST", body: JSON.stringify(body) })).json();

async function askFromHome(page: import("@playwright/test").Page, text: string) {
  await page.getByRole("textbox", { name: "Ask the assistant" }).fill(text);
  await page.getByRole("button", { name: "Ask" }).click();
  await expect(page.locator("[data-assistant-panel] [data-answer]")).toHaveAttribute("data-state", "done");
}

async function signedIn(service: {
  account: (e: string) => Promise<unknown>;
  session: (e: string) => Promise<string>;
}) {
  await service.account(EMAIL);
  return service.session(EMAIL);
}

test("a question from Home streams its answer in pieces, is stopped and asked again", async ({
  page,
  openMain,
  service,
}) => {
  const token = await signedIn(service);
  await post(service, "assistant-script", {
    frames: [
      { data: { type: "step", label: "Reading your recordings" } },
      { data: { type: "text", text: "Hel" } },
      { data: { type: "text", text: "lo **there" }, delayMs: 300 },
    ],
    hold: true,
  });
  await openMain({ token });
  await page.getByRole("textbox", { name: "Ask the assistant" }).fill("What did we decide?");
  await page.getByRole("button", { name: "Ask" }).click();
  const panel = page.locator("[data-assistant-panel]");
  const answer = panel.locator("[data-answer]").last();
  await expect(answer).toContainText("Hello there");
  await expect(answer.locator("strong")).toHaveText("there");
  await expect(answer).toHaveAttribute("data-state", "working");
  await shoot(page, "chat-streaming");
  await panel.getByRole("button", { name: "Stop" }).click();
  await expect(answer).toHaveAttribute("data-state", "stopped");
  await expect.poll(async () => (await service.calls()).filter((c) => c.path === "assistant.stop").length).toBe(1);

  await post(service, "assistant-script", {
    frames: [
      { data: { type: "text", text: "Again, " } },
      { data: { type: "text", text: "done." }, delayMs: 100 },
      { data: { type: "done" } },
    ],
  });
  await panel.getByRole("textbox", { name: "Ask the assistant" }).fill("Once more?");
  await panel.getByRole("button", { name: "Ask" }).click();
  await expect(panel.locator("[data-answer]").last()).toHaveText(/Again, done\./);
  await expect(panel.locator("[data-answer]").last()).toHaveAttribute("data-state", "done");
  await expect(panel.locator("[data-role=user]")).toHaveCount(2);
});

test("an error code shows its text and the question can be asked again", async ({ page, openMain, service }) => {
  const token = await signedIn(service);
  await post(service, "assistant-script", {
    frames: [{ data: { type: "error", message: "slow down", code: "rate" } }],
  });
  await openMain({ token });
  await page.getByRole("textbox", { name: "Ask the assistant" }).fill("Hi");
  await page.getByRole("button", { name: "Ask" }).click();
  await expect(page.locator("[data-assistant-panel]").getByRole("alert")).toHaveText(
    "That's a lot of questions for one hour. Try again a little later.",
  );
  await expect(page.getByRole("button", { name: "Ask again" })).toBeVisible();

  // A body cut off before "done".
  await post(service, "assistant-script", { frames: [{ data: { type: "text", text: "Half an ans" } }] });
  await page.getByRole("button", { name: "Ask again" }).click();
  await expect(page.locator("[data-assistant-panel]").getByRole("alert")).toHaveText(
    "This answer was cut off. Ask again.",
  );
  await expect(page.locator("[data-assistant-panel] [data-role=user]")).toHaveCount(1);
});

test("an action is confirmed and undone; cards of one recording show their moments together", async ({
  page,
  openMain,
  service,
}) => {
  const token = await signedIn(service);
  const recordingId = randomUUID();
  await service.recording(recordingId, { email: EMAIL, status: "ready", title: "Planning" });
  await post(service, "assistant-script", {
    frames: [
      { data: { type: "text", text: 'You agreed to ship on Friday <img src=x onerror="window.__hacked=1">.' } },
      {
        data: {
          type: "card",
          card: {
            kind: "recording",
            id: recordingId,
            title: "Planning",
            moments: [{ fromMs: 65_000, toMs: 70_000, who: "Ana", words: "Friday it is." }],
          },
        },
      },
      {
        data: {
          type: "card",
          card: {
            kind: "recording",
            id: recordingId,
            title: "Planning",
            body: "The weekly planning.",
            moments: [{ fromMs: 5_000, toMs: 9_000, who: null, words: "Let's start." }],
          },
        },
      },
      {
        data: {
          type: "action",
          actionId: "act-1",
          label: "Add “Ship on Friday” to your to-dos",
          needsConfirm: true,
          tool: "todos",
        },
      },
      { data: { type: "done" } },
    ],
  });
  await openMain({ token });
  await page.getByRole("textbox", { name: "Ask the assistant" }).fill("When do we ship?");
  await page.getByRole("button", { name: "Ask" }).click();
  const panel = page.locator("[data-assistant-panel]");
  await expect(panel.locator("[data-card=recording]")).toHaveCount(1);
  await expect(panel.locator("[data-moment]")).toHaveText([/0:05.*Let's start\./, /1:05.*Ana.*Friday it is\./]);
  await expect(panel).toContainText("<img src=x onerror=");
  const action = panel.locator("[data-action=act-1]");
  await expect(action).toHaveAttribute("data-state", "waiting");
  await shoot(page, "chat-cards-action");
  await action.getByRole("button", { name: "Confirm" }).click();
  await expect(action).toHaveAttribute("data-state", "done");
  await action.getByRole("button", { name: "Undo" }).click();
  await expect(action).toHaveAttribute("data-state", "undone");
  const calls = (await service.calls()).map((c) => c.path);
  expect(calls).toContain("assistant.confirm");
  expect(calls).toContain("assistant.undo");
  expect(await page.evaluate(() => (window as unknown as { __hacked?: number }).__hacked)).toBeUndefined();
  await panel.locator("[data-moment='65000']").click();
  await expect(page.locator("[data-screen=recording]")).toBeVisible();
  await expect(page.locator("[data-player]")).toBeVisible();
});

test("a PDF attachment reaches the service sealed, and the service's key opens it to the same bytes", async ({
  page,
  openMain,
  service,
}) => {
  const token = await signedIn(service);
  await openMain({ token });
  await askFromHome(page, "Read this for me");
  await page.locator("[data-assistant-panel]").getByRole("button", { name: "Open" }).click();
  await expect(page.locator("[data-screen=chat]")).toBeVisible();
  const pdf = Buffer.concat([Buffer.from("%PDF-1.4\n"), Buffer.alloc(70_000, 7), Buffer.from("\n%%EOF\n")]);
  await page.locator("[data-attach]").setInputFiles({ name: "brief.pdf", mimeType: "application/pdf", buffer: pdf });
  await expect(page.locator("[data-file=ready]")).toContainText("brief.pdf");
  const files = (await post(service, "attachments")) as Array<{
    name: string;
    mime: string;
    bytes: number;
    plain: string | null;
    error: string | null;
  }>;
  expect(files).toHaveLength(1);
  expect(files[0]).toMatchObject({ name: "brief.pdf", mime: "application/pdf", bytes: pdf.length, error: null });
  expect(Buffer.from(files[0].plain!, "base64").equals(pdf)).toBe(true);
});

test("a file the service can't read shows why", async ({ page, openMain, service }) => {
  const token = await signedIn(service);
  await openMain({ token });
  await post(service, "finish-attach", { state: "failed", error: "no_text" });
  await askFromHome(page, "Read this for me");
  await page.locator("[data-assistant-panel]").getByRole("button", { name: "Open" }).click();
  await expect(page.locator("[data-screen=chat]")).toBeVisible();
  await page
    .locator("[data-attach]")
    .setInputFiles({ name: "scan.markdown", mimeType: "text/x-markdown", buffer: Buffer.from("# x") });
  await expect(page.getByText("There's no text to read in it (a scan?)")).toBeVisible();
});

test("a chat title and a question that hold markup show as text", async ({ page, openMain, service }) => {
  const token = await signedIn(service);
  await openMain({ token });
  const question = '<img src=x onerror="window.__hacked=4"> [go](javascript:alert(1))';
  await askFromHome(page, question);
  await page.locator("[data-assistant-panel]").getByRole("button", { name: "Open" }).click();
  const chat = page.locator("[data-screen=chat]");
  await expect(chat.getByRole("heading")).toContainText("<img src=x onerror=");
  await expect(chat.locator("[data-role=user]")).toHaveText(question);
  await expect(chat.locator("img, a[href^='javascript']")).toHaveCount(0);
  expect(await page.evaluate(() => (window as unknown as { __hacked?: number }).__hacked)).toBeUndefined();
});

test("the chats screen lists 30, and Show more adds 30 up to 100", async ({ page, openMain, service }) => {
  const token = await signedIn(service);
  await openMain({ token });
  await post(service, "chats", { count: 120 });
  await askFromHome(page, "First question");
  await page.locator("[data-assistant-panel]").getByRole("button", { name: "Open" }).click();
  await page.getByRole("link", { name: "All chats" }).click();
  const rows = page.locator("[data-screen=chats] li");
  await expect(rows).toHaveCount(30);
  for (const count of [60, 90, 100]) {
    await page.getByRole("button", { name: "Show more" }).click();
    await expect(rows).toHaveCount(count);
  }
  await expect(page.getByRole("button", { name: "Show more" })).toHaveCount(0);
  const limits = (await service.calls())
    .filter((c) => c.path === "assistant.chats")
    .map((c) => (c.input as { limit: number }).limit);
  expect([...new Set(limits)]).toEqual([30, 60, 90, 100]);
});

test("Ask about this one keeps one chat per recording in the side panel", async ({ page, openMain, service }) => {
  const token = await signedIn(service);
  const recordingId = randomUUID();
  await service.recording(recordingId, { email: EMAIL, status: "ready", title: "Planning" });
  await openMain({ token });
  await page.getByRole("link", { name: "Planning" }).first().click();
  await page.getByRole("button", { name: "Ask about this one" }).click();
  const panel = page.locator("[data-assistant-panel]");
  await panel.getByRole("textbox", { name: "Ask the assistant" }).fill("What was decided?");
  await panel.getByRole("button", { name: "Ask" }).click();
  await expect(panel.locator("[data-answer]")).toHaveAttribute("data-state", "done");
  const chatId = await panel.locator("[data-chat]").getAttribute("data-chat");
  await panel.getByRole("button", { name: "Close" }).click();
  await page.getByRole("button", { name: "Ask about this one" }).click();
  await expect(panel.locator("[data-chat]")).toHaveAttribute("data-chat", chatId!);
  await expect(panel.locator("[data-role=user]")).toHaveCount(1);
});
