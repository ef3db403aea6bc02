// Folders against the stand-in bridge and service: filing from the recordings list with its undo and the
// offer to add future recordings by itself, the folder screen, and deleting a folder with its undo.
import { randomUUID } from "node:crypto";
import type { Page } from "@playwright/test";
import { expect, shoot, test } from "./fixtures";

test.use({ viewport: { width: 1180, height: 800 } });

const EMAIL = "ada@example.com";
const NOW = new Date("2026-12-16T15:00:00");
const DAY = 86_400_000;
const post = (url: string, name: string, body: unknown = {}) =>
  fetch(`${url}/__stand-in/${name}`, { method: "POST", body: JSON.stringify(body) });
const filed = async (url: string) => (await (await post(url, "filed")).json()) as Record<string, string[]>;

type ServiceSide = {
  url: string;
  account: (e: string) => Promise<unknown>;
  session: (e: string) => Promise<string>;
  recording: (id: string, p: Record<string, unknown>) => Promise<unknown>;
};

async function recordings(service: ServiceSide, titles: Array<[string, number]>): Promise<string[]> {
  const ids: string[] = [];
  for (const [title, daysAgo] of titles) {
    const id = randomUUID();
    await service.recording(id, {
      email: EMAIL,
      status: "ready",
      title,
      durationMs: 1_800_000,
      recordedAt: new Date(NOW.getTime() - daysAgo * DAY).toISOString(),
    });
    ids.push(id);
  }
  return ids;
}

async function signedIn(page: Page, service: ServiceSide) {
  await service.account(EMAIL);
  await page.clock.setFixedTime(NOW);
  return service.session(EMAIL);
}

test("filing from the recordings list, its undo, and the auto-add offer", async ({ page, openMain, service }) => {
  const token = await signedIn(page, service);
  const [a, b, c] = await recordings(service, [
    ["Weekly sync 3", 0],
    ["Weekly sync 2", 7],
    ["Weekly sync 1", 14],
  ]);
  const earlier = [randomUUID(), randomUUID(), randomUUID(), randomUUID()];
  const work = randomUUID();
  await post(service.url, "folder", { id: work, name: "Work", icon: "briefcase", color: "blue", recordings: [b] });
  await post(service.url, "folder-offer", {
    offer: { folderId: work, rule: { type: "series", key: "weekly-sync", title: "Weekly sync" }, label: null, earlier },
  });
  await openMain({ token });
  await page.getByRole("navigation", { name: "Sections" }).getByRole("link", { name: "Recordings" }).click();
  for (const title of ["Weekly sync 1", "Weekly sync 2", "Weekly sync 3"])
    await page.getByRole("checkbox", { name: `Choose ${title}` }).check();
  await page.getByLabel("Add to folder").selectOption({ label: "Work" });
  const note = page.getByRole("status").filter({ hasText: "Added 3 recordings to Work" });
  await expect(note).toBeVisible();
  const offer = page.getByRole("region", { name: "Auto-add" });
  await expect(offer).toContainText("Add future “Weekly sync” meetings here?");
  await expect(offer.getByRole("checkbox", { name: "Also add the 4 recordings from before" })).toBeChecked();
  expect(await filed(service.url)).toMatchObject({ [a]: [work], [b]: [work], [c]: [work] });
  await shoot(page, "filing-offer");

  await note.getByRole("button", { name: "Undo" }).click();
  await expect.poll(() => filed(service.url)).toMatchObject({ [a]: [], [b]: [work], [c]: [] });

  await offer.getByRole("button", { name: "Auto-add" }).click();
  const added = page.getByRole("status").filter({ hasText: "Work adds them by itself now" });
  await expect(added).toContainText("4 recordings added.");
  const now = await filed(service.url);
  expect(earlier.map((id) => now[id])).toEqual([[work], [work], [work], [work]]);
  const calls = ((await (await post(service.url, "calls")).json()) as Array<{ path: string; input: unknown }>).filter(
    (x) => x.path.startsWith("folders.") && x.path !== "folders.list",
  );
  expect(calls.map((x) => [x.path, x.input])).toEqual([
    [
      "folders.file",
      { recordingIds: [c, b, a].sort((x, y) => [a, b, c].indexOf(x) - [a, b, c].indexOf(y)), add: [work], remove: [] },
    ],
    ["folders.file", { recordingIds: [a, c], add: [], remove: [work] }],
    [
      "folders.autoAdd",
      { id: work, rule: { type: "series", key: "weekly-sync", title: "Weekly sync" }, earlier: true },
    ],
  ]);
});

test("the folder screen, and deleting it goes to Recordings with an undo that restores it", async ({
  page,
  openMain,
  service,
}) => {
  const token = await signedIn(page, service);
  const [today, earlier] = await recordings(service, [
    ["Kick-off", 0],
    ["Contract <b>review</b>", 3],
  ]);
  const clients = randomUUID();
  const acme = randomUUID();
  await post(service.url, "folder", {
    id: clients,
    name: "Clients",
    icon: "handshake",
    color: "teal",
    description: "Calls with <i>clients</i>.",
    recordings: [today],
  });
  await post(service.url, "folder", {
    id: acme,
    name: "Acme",
    parentId: clients,
    icon: "buildings",
    color: "#e2b007",
    recordings: [earlier],
  });
  await openMain({ token });
  const sidebar = page.getByRole("navigation", { name: "Folders" });
  await sidebar.getByRole("link", { name: "Clients" }).click();
  const screen = page.locator("[data-screen=folder]");
  await expect(screen.getByRole("heading", { name: "Clients" })).toBeVisible();
  await expect(screen).toContainText("Calls with <i>clients</i>.");
  await expect(screen.locator("[data-count]")).toHaveText("1 recording");
  await expect(screen.getByRole("region", { name: "Folders inside" })).toContainText("Acme");
  await expect(screen.getByRole("region", { name: "Today" })).toContainText("Kick-off");
  const older = screen.getByRole("region", { name: "Sunday, 13 December 2026" });
  await expect(older).toContainText("Contract <b>review</b>");
  await expect(older.locator("[data-in]")).toHaveText("In Acme");
  await shoot(page, "folder");

  await screen.getByRole("button", { name: "Delete folder" }).click();
  const dialog = page.getByRole("dialog", { name: "Delete Clients?" });
  await expect(dialog).toContainText(
    "Its recordings stay in Recordings, and in any other folder they're in. The folder inside it goes too.",
  );
  await dialog.getByRole("button", { name: "Delete" }).click();
  await expect(page.locator("[data-screen=recordings]")).toBeVisible();
  await expect(sidebar.getByRole("link")).toHaveCount(0);
  await page.getByRole("status").filter({ hasText: "Deleted Clients" }).getByRole("button", { name: "Undo" }).click();
  await expect(sidebar.getByRole("link", { name: "Clients" })).toBeVisible();
  await expect(sidebar.getByRole("link", { name: "Acme" })).toBeVisible();
});

test("a new folder's name is checked before it is sent", async ({ page, openMain, service }) => {
  const token = await signedIn(page, service);
  await openMain({ token });
  await page.getByRole("button", { name: "New folder" }).click();
  const form = page.getByRole("form", { name: "New folder" });
  await form.getByLabel("Folder name").fill("x".repeat(81));
  await form.getByRole("button", { name: "Add" }).click();
  await expect(form.getByRole("alert")).toHaveText("A name of 1 to 80 characters");
  await form.getByLabel("Folder name").fill("  Ideas  ");
  await form.getByRole("button", { name: "Add" }).click();
  await expect(page.getByRole("navigation", { name: "Folders" }).getByRole("link", { name: "Ideas" })).toBeVisible();
  const creates = (
    (await (await post(service.url, "calls")).json()) as Array<{ path: string; input: Record<string, unknown> }>
  ).filter((x) => x.path === "folders.create");
  expect(creates.map((x) => x.input.name)).toEqual(["Ideas"]);
});

test("a recording's own folder menu puts it in and takes it out", async ({ page, openMain, service }) => {
  const token = await signedIn(page, service);
  const [id] = await recordings(service, [["Board meeting", 0]]);
  const work = randomUUID();
  await post(service.url, "folder", { id: work, name: "Work" });
  await openMain({ token });
  await page.getByRole("link", { name: "Board meeting" }).first().click();
  const menu = page.locator("[data-screen=recording]").getByLabel("Folders");
  await menu.selectOption({ label: "Work" });
  await expect(page.getByRole("status").filter({ hasText: "Added to Work" })).toBeVisible();
  await expect(menu.locator("option").first()).toHaveText("In Work");
  expect((await filed(service.url))[id]).toEqual([work]);
  await menu.selectOption({ label: "✓ Work" });
  await expect(page.getByRole("status").filter({ hasText: "Taken out of Work" })).toBeVisible();
  expect((await filed(service.url))[id]).toEqual([]);
});
