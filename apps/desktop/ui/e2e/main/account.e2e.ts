import { randomUUID } from "node:crypto";
import { expect, shoot, test } from "./fixtures";
import { DELETION_CODE } from "../../test-support/service/account";
import type { Page } from "@playwright/test";

test.use({ viewport: { width: 1180, height: 760 } });

const EMAIL = "ada@example.com";

async function signedIn(service: {
  account: (email: string) => Promise<unknown>;
  session: (email: string) => Promise<string>;
}) {
  await service.account(EMAIL);
  return service.session(EMAIL);
}

async function openSection(page: Page, name: string) {
  await page.getByRole("link", { name: "Settings" }).click();
  const dialog = page.getByRole("dialog", { name: "Settings" });
  await dialog
    .getByRole("navigation", { name: "Settings sections" })
    .getByRole("button", { name, exact: true })
    .click();
  return dialog;
}

const standIn = (url: string, name: string, body: unknown) =>
  fetch(`${url}/__stand-in/${name}`, { method: "POST", body: JSON.stringify(body) });

test("deleting the account through the e-mailed code ends on the welcome flow with the session cleared", async ({
  page,
  openMain,
  service,
}) => {
  const token = await signedIn(service);
  const shell = await openMain({ token });
  await expect(page.getByRole("heading", { name: /^Good (morning|afternoon|evening), Ada$/ })).toBeVisible();
  const dialog = await openSection(page, "Account");
  await dialog.getByRole("button", { name: "Delete account…" }).click();
  const confirm = dialog.getByRole("alertdialog", { name: "Delete your account?" });
  await expect(confirm).toContainText(
    "Everything you recorded is deleted for good, on every device. This can't be undone.",
  );
  await expect(confirm).toContainText("Side project, which only you are in, is deleted too.");
  await expect(confirm).toContainText(`To confirm, we'll email a code to ${EMAIL}.`);
  await shoot(page, "account-delete-confirm");

  await confirm.getByRole("button", { name: "Send code" }).click();
  await expect(confirm).toContainText(`Type the six-digit code we sent to ${EMAIL}.`);
  const code = confirm.getByLabel("Code");
  await expect(code).toBeFocused();
  await code.fill("12345");
  await expect(confirm.getByRole("button", { name: "Delete account" })).toBeDisabled();
  await shoot(page, "account-delete-code");
  await code.fill("000000");
  await expect(dialog.getByRole("alert")).toHaveText("That code isn't right. Try again");
  await expect(code).toHaveValue("");
  await shoot(page, "account-delete-wrong-code");
  expect((await service.calls()).filter((c) => c.path === "me.deleteAccount").map((c) => c.input)).toEqual([
    { code: "000000" },
  ]);

  await code.fill(DELETION_CODE);
  await expect(page.getByLabel("E-mail")).toBeVisible();
  await expect(page.locator("[data-sidebar]")).toHaveCount(0);
  expect(await service.tokens()).toEqual([]);
  expect(await shell.argsOf("plugin:credentials|delete_password")).toContainEqual({
    service: "app.quon",
    user: "session",
  });
});

test("a sign-out the service misses after the deletion still ends on the welcome flow, and says so", async ({
  page,
  openMain,
  service,
}) => {
  const token = await signedIn(service);
  const shell = await openMain({ token });
  const dialog = await openSection(page, "Account");
  await dialog.getByRole("button", { name: "Delete account…" }).click();
  const confirm = dialog.getByRole("alertdialog", { name: "Delete your account?" });
  await confirm.getByRole("button", { name: "Send code" }).click();
  await page.route("**/auth/sign-out", (route) => route.abort("internetdisconnected"));
  await confirm.getByLabel("Code").fill(DELETION_CODE);
  await expect(page.getByLabel("E-mail")).toBeVisible();
  await expect(page.getByRole("status").filter({ hasText: "Couldn't sign out. Try again" })).toBeVisible();
  expect((await service.calls()).filter((c) => c.path === "me.deleteAccount")).toHaveLength(1);
  expect(await shell.argsOf("plugin:credentials|delete_password")).toContainEqual({
    service: "app.quon",
    user: "session",
  });
});

test("the only owner of a shared workspace is told so and gets no code", async ({ page, openMain, service }) => {
  const token = await signedIn(service);
  await standIn(service.url, "account-world", {
    workspaces: [{ name: "Acme", others: [{ name: "Grace Hopper", role: "member" }] }],
  });
  await openMain({ token });
  const dialog = await openSection(page, "Account");
  await dialog.getByRole("button", { name: "Delete account…" }).click();
  await expect(dialog.getByRole("alert")).toHaveText(
    "You're the only owner of Acme, and others are in it. Make someone else its owner, or delete it, first.",
  );
  await expect(dialog.getByRole("button", { name: "Send code" })).toHaveCount(0);
  await shoot(page, "account-delete-blocked");
  expect((await service.calls()).some((c) => c.path === "me.sendDeletionCode")).toBe(false);
});

test("another device is removed after the question", async ({ page, openMain, service }) => {
  const token = await signedIn(service);
  await openMain({ token });
  const dialog = await openSection(page, "Devices");
  await expect(dialog.locator('[data-device="current"]')).toContainText("This computer");
  const phone = dialog.locator("li", { hasText: "Ada's phone" });
  await expect(phone).toContainText("iPhone or iPad · last seen");
  await shoot(page, "devices");
  await phone.getByRole("button", { name: "Remove" }).click();
  const ask = dialog.getByRole("alertdialog", { name: "Remove Ada's phone?" });
  await expect(ask).toContainText(
    "It is signed out, and its copy of your recordings is wiped the next time it connects. Recordings already uploaded stay.",
  );
  await shoot(page, "devices-remove");
  await ask.getByRole("button", { name: "Remove" }).click();
  await expect(dialog.getByText("Ada's phone")).toHaveCount(0);
  await expect(dialog.getByText("No other devices are signed in.")).toBeVisible();
  expect((await service.calls()).filter((c) => c.path === "me.removeDevice")).toHaveLength(1);
});

test("a failed workspace switch puts the previous workspace back and says why", async ({ page, openMain, service }) => {
  const token = await signedIn(service);
  await openMain({ token });
  const shown = page.locator("[data-workspace-switch] > button");
  await expect(shown).toHaveText("Personal");
  await service.scriptOnce("workspaces.setActive", [
    { status: 200, body: { error: "forbidden", message: "You aren't in Acme any more" } },
  ]);
  await standIn(service.url, "delay", { method: "workspaces.setActive", ms: 600 });
  await shown.click();
  await page.getByRole("menuitemradio", { name: "Acme" }).click();
  await expect(shown).toHaveText("Acme");
  await expect(page.getByRole("status").filter({ hasText: "Couldn't switch workspace" })).toContainText(
    "You aren't in Acme any more",
  );
  await expect(shown).toHaveText("Personal");

  await standIn(service.url, "delay", { method: "workspaces.setActive", ms: 0 });
  await shown.click();
  await page.getByRole("menuitemradio", { name: "Side project" }).click();
  await expect(shown).toHaveText("Side project");
  await shown.click();
  await expect(page.getByRole("menuitemradio", { name: "Side project" })).toHaveAttribute("aria-checked", "true");
  const calls = (await service.calls()).filter((c) => c.path === "workspaces.setActive");
  expect(calls).toHaveLength(2);
});

test("a support request goes with the diagnostics, and a two-character subject is refused first", async ({
  page,
  openMain,
  service,
}) => {
  const token = await signedIn(service);
  await openMain({ token });
  const dialog = await openSection(page, "Support");
  await dialog.getByLabel("Subject").fill("Hi");
  await dialog.getByLabel("Message").fill("The recording stopped by itself.");
  await dialog.getByRole("button", { name: "Send" }).click();
  await expect(dialog.getByRole("alert")).toHaveText("Write a subject of 3 to 120 characters");
  expect((await service.calls()).some((c) => c.path === "support.create")).toBe(false);

  await dialog.getByLabel("Subject").fill("Recording stopped");
  await dialog.getByLabel("Attach diagnostics").check();
  await expect(dialog.locator("[data-diagnostics]")).toContainText("App: Quon for desktop");
  await expect(dialog.locator("[data-diagnostics]")).toContainText("Recent errors:");
  await dialog.getByRole("button", { name: "Send" }).click();
  await expect(dialog.getByRole("status")).toContainText("Request 1001 sent");
  await expect(dialog.locator("[data-support-requests]")).toContainText("#1001 Recording stopped");
  const sent = (await service.calls())
    .filter((c) => c.path === "support.create")
    .map((c) => c.input as Record<string, string>);
  expect(sent).toHaveLength(1);
  expect(sent[0].diagnostics.split("\n").slice(0, 2)).toEqual(["App: Quon for desktop", "Version: 0.2.0"]);
  expect(sent[0].id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-7/);
});

test("search, to-dos, places and notifications show what the service holds, as text", async ({
  page,
  openMain,
  service,
}) => {
  const token = await signedIn(service);
  const shell = await openMain({
    token,
    answers: { location_now: { json: { lat: 48.85, lng: 2.35, accuracyM: 40 } } },
  });

  await page.getByRole("link", { name: "Search" }).click();
  await page.getByRole("searchbox", { name: "Search" }).fill("budget");
  await page.keyboard.press("Enter");
  await expect(page.locator("[data-hits]")).toContainText("Budget review");
  await expect(page.getByText("the <b>budget</b> for next year")).toBeVisible();
  expect((await service.calls()).find((c) => c.path === "search.query")?.input).toMatchObject({
    q: "budget",
    limit: 30,
  });

  await page.getByRole("link", { name: "To-dos" }).click();
  await expect(page.locator("[data-todos]")).toContainText("Send the budget to Grace");
  await page.getByLabel("New to-do").fill("Call Ken");
  await page.getByLabel("Due").fill("2027-01-08");
  await page.getByLabel("Priority").selectOption("high");
  await page.getByRole("button", { name: "Add", exact: true }).click();
  await expect(page.locator("[data-todos]")).toContainText("Call Ken");
  expect((await service.calls()).find((c) => c.path === "todos.create")?.input).toMatchObject({
    title: "Call Ken",
    due: "2027-01-08",
    priority: "high",
  });

  await page.getByRole("link", { name: "Places" }).click();
  await expect(page.locator("[data-places]")).toContainText("Office");
  await page.getByLabel("Place name").fill("Café");
  await page.getByRole("button", { name: "Add where I am" }).click();
  await expect(page.locator("[data-places]")).toContainText("Café");
  expect(await shell.count("location_now")).toBe(1);
  expect((await service.calls()).find((c) => c.path === "me.savePlace")?.input).toMatchObject({
    name: "Café",
    lat: 48.85,
    lng: 2.35,
    radiusM: 40,
  });

  const bell = page.getByRole("button", { name: /^Notifications/ });
  await expect(bell.locator("[data-unread]")).toHaveText("3");
  await bell.click();
  const list = page.locator("[data-notifications]");
  await expect(list.locator("li")).toHaveCount(30);
  await expect(list.getByText("<img src=x onerror=alert(1)> from support")).toBeVisible();
  await expect(list.locator("img")).toHaveCount(0);
  await list.getByRole("button", { name: "Show more" }).click();
  await expect(list.locator("li")).toHaveCount(35);
  await list.getByRole("button", { name: "Mark all read" }).click();
  await expect(bell.locator("[data-unread]")).toHaveCount(0);
  await expect(list.locator('[data-notification="unread"]')).toHaveCount(0);
});

// The display texts of a refused or unreachable call: none of them belongs on a screen the stand-in answers.
const REFUSED =
  /Not available yet|Only owners and admins can do that|Too many tries|It isn't there any more|That wasn't accepted|Couldn't reach the server|Nothing here\./;

test("every account section and area screen opens from the stand-in without a refusal", async ({
  page,
  openMain,
  service,
}) => {
  const token = await signedIn(service);
  const work = randomUUID();
  await standIn(service.url, "folder", { id: work, name: "Work", icon: "briefcase", color: "blue" });
  await openMain({ token });
  const main = page.locator("main");
  const settled = async (where: ReturnType<Page["locator"]>) => {
    await expect(where.getByText("Loading…")).toHaveCount(0);
    await expect(where).not.toContainText(REFUSED);
    await expect(page.locator("[data-failure]")).toHaveCount(0);
  };

  const sections = page.getByRole("navigation", { name: "Sections" });
  for (const [link, heading] of [
    ["Calendar", null],
    ["To-dos", "To-dos"],
    ["Places", "Places"],
  ] as const) {
    await sections.getByRole("link", { name: link }).click();
    if (heading) await expect(page.getByRole("heading", { name: heading, exact: true })).toBeVisible();
    else await expect(page.locator("[data-screen=calendar]")).toBeVisible();
    await settled(main);
  }
  await page.getByRole("link", { name: "Search" }).click();
  await expect(page.getByRole("searchbox", { name: "Search" })).toBeVisible();
  await settled(main);
  await page.getByRole("navigation", { name: "Folders" }).getByRole("link", { name: "Work" }).click();
  await expect(page.locator("[data-screen=folder]")).toContainText("Work");
  await settled(main);

  const titles: Array<[string, string]> = [
    ["account", "Account"],
    ["devices", "Devices"],
    ["workspaces", "Workspaces"],
    ["support", "Support"],
    ["templates", "Templates"],
    ["recipes", "Recipes"],
    ["notifications", "Notifications"],
    ["places", "Places"],
    ["connectors", "Connectors"],
    ["developers", "Developers"],
    ["preferences", "Preferences"],
    ["privacy", "Privacy & security"],
  ];
  for (const [id, title] of titles) {
    const dialog = await openSection(page, title);
    const section = dialog.locator(`[data-section="${id}"]`);
    await expect(section.getByRole("heading", { name: title, exact: true })).toBeVisible();
    await settled(section);
    await page.keyboard.press("Escape");
    await expect(dialog).toHaveCount(0);
  }
});

test("a new key's token and a webhook's secret show once and are kept nowhere", async ({ page, openMain, service }) => {
  const lines: string[] = [];
  page.on("console", (message) => lines.push(message.text()));
  const token = await signedIn(service);
  await openMain({ token });
  const dialog = await openSection(page, "Developers");
  await dialog.getByLabel("Key name").fill("CI");
  await dialog.getByRole("button", { name: "Create key" }).click();
  const shown = dialog.getByRole("textbox", { name: "New key" });
  const secret = await shown.inputValue();
  expect(secret).toMatch(/^qk_live_/);
  await expect(dialog.locator("[data-keys]")).toContainText(`…${secret.slice(-4)}`);
  await dialog.getByRole("button", { name: "Done" }).click();
  await expect(shown).toHaveCount(0);

  await dialog.getByLabel("Webhook address").fill("https://example.com/hooks");
  await dialog.getByRole("button", { name: "Add webhook" }).click();
  const signing = await dialog.getByRole("textbox", { name: "Signing secret" }).inputValue();
  expect(signing).toMatch(/^whsec_/);
  await dialog.getByRole("button", { name: "Done" }).click();

  const stored = await page.evaluate(() => JSON.stringify([{ ...localStorage }, { ...sessionStorage }]));
  for (const value of [secret, signing]) {
    expect(stored).not.toContain(value);
    expect(lines.join("\n")).not.toContain(value);
    expect(await page.content()).not.toContain(value);
  }
  expect(JSON.stringify(await service.errors())).not.toContain(secret);
});

test("the profile menu applies the theme at once and says when the account didn't keep it", async ({
  page,
  openMain,
  service,
}) => {
  const token = await signedIn(service);
  await openMain({ token });
  await service.scriptOnce("me.savePrefs", [{ status: 200, body: { error: "rate" } }]);
  await page.locator("[data-profile-menu] summary").click();
  await page.locator("[data-profile-menu]").getByLabel("Theme").selectOption("dark");
  await expect(page.locator("html")).toHaveClass(/dark/);
  await expect(page.getByRole("status").filter({ hasText: "The theme wasn't saved to your account" })).toContainText(
    "Too many tries. Wait a moment",
  );
  await page.locator("[data-profile-menu]").getByLabel("Text size").selectOption("large");
  await expect
    .poll(async () => (await service.calls()).filter((c) => c.path === "me.savePrefs").map((c) => c.input))
    .toEqual([{ theme: "dark" }, { textSize: "large" }]);
});

test("a support request opens to its messages as text, its sources open in the browser, and a reply is sent", async ({
  page,
  openMain,
  service,
}) => {
  const token = await signedIn(service);
  await standIn(service.url, "account-world", { support: true });
  const shell = await openMain({ token, answers: { "plugin:opener|open_url": { json: null } } });
  const dialog = await openSection(page, "Support");
  await dialog
    .locator("[data-support-requests]")
    .getByRole("button", { name: /#1001 Recording stopped <b>early<\/b>/ })
    .click();
  const thread = dialog.locator("[data-support-thread]");
  await expect(thread.locator("[data-status]")).toHaveText("Waiting for you");
  const messages = thread.getByRole("list", { name: "Messages" }).locator(":scope > li");
  await expect(messages).toHaveCount(2);
  await expect(messages.nth(0)).toContainText("It said <i>saved</i>.");
  await expect(messages.nth(1)).toContainText("Sam from Quon");
  await expect(thread.locator("b, i")).toHaveCount(0);
  await expect(thread.getByRole("button", { name: "Not a web address" })).toHaveCount(0);
  await shoot(page, "support-thread");

  await thread.getByRole("button", { name: "Recording with headphones" }).click();
  await expect
    .poll(() => shell.argsOf("plugin:opener|open_url"))
    .toEqual([{ url: "https://example.com/help/headphones" }]);

  await thread.getByRole("button", { name: "Send reply" }).click();
  await expect(dialog.getByRole("alert")).toHaveText("Write a reply");
  await thread.getByLabel("Reply").fill("  Yes, with headphones too.  ");
  await thread.getByRole("button", { name: "Send reply" }).click();
  await expect(dialog.getByRole("status")).toHaveText("Reply sent.");
  await expect(messages).toHaveCount(3);
  await expect(messages.nth(2)).toContainText("Yes, with headphones too.");
  await expect(thread.getByLabel("Reply")).toHaveValue("");
  const replies = (await service.calls()).filter((c) => c.path === "support.reply").map((c) => c.input);
  expect(replies).toEqual([{ id: expect.any(String), body: "Yes, with headphones too." }]);

  await thread.getByRole("button", { name: "Close request" }).click();
  await expect(thread.locator("[data-status]")).toHaveText("Closed");
  await expect(thread.getByText("This request is closed.")).toBeVisible();
  await expect(thread.getByLabel("Reply")).toHaveCount(0);
  await thread.getByRole("button", { name: "All requests" }).click();
  await expect(dialog.locator("[data-support-requests]")).toContainText("Closed");
});

test("a connector gets its place and rule, and the last 30 days go after a count", async ({
  page,
  openMain,
  service,
}) => {
  const token = await signedIn(service);
  await standIn(service.url, "account-world", {
    connections: [{ provider: "slack", accountName: "Acme Slack" }],
    unavailable: ["hubspot"],
  });
  await openMain({ token });
  const dialog = await openSection(page, "Connectors");
  await expect(dialog.getByRole("button", { name: "Connect Notion" })).toBeVisible();
  await expect(dialog.getByRole("button", { name: "Connect HubSpot" })).toHaveCount(0);
  const row = dialog.locator('[data-connection="slack"]');
  await expect(row).toContainText("Choose where notes go");
  await row.getByRole("button", { name: "Set up" }).click();
  const setup = row.locator("[data-connector-setup]");
  await expect(setup.getByRole("list", { name: "Places" }).locator("li")).toHaveCount(3);
  await setup.getByLabel("Find a place").fill("sal");
  await setup.getByRole("button", { name: "Find" }).click();
  await expect(setup.getByRole("list", { name: "Places" }).locator("li")).toHaveCount(1);
  await setup.getByRole("button", { name: /#sales/ }).click();
  await expect(row).toContainText("To #sales: nothing yet");
  await setup.getByLabel("Which recordings").selectOption("every");
  await expect(row).toContainText("To #sales: every recording");

  await setup.getByRole("button", { name: "Send the last 30 days too…" }).click();
  await expect(setup.getByRole("group", { name: "Earlier recordings" })).toContainText(
    "4 recordings from the last 30 days can go there too.",
  );
  await shoot(page, "connector-setup");
  await setup.getByRole("button", { name: "Send them" }).click();
  await expect(setup.getByRole("status")).toHaveText("Sending 4 recordings.");

  const calls = (await service.calls()).filter((c) => c.path.startsWith("connectors.")).map((c) => [c.path, c.input]);
  expect(
    calls.filter(([path]) => path === "connectors.places").map(([, input]) => (input as { query: string }).query),
  ).toEqual(["", "sal"]);
  expect(calls.filter(([path]) => path === "connectors.setConnection").map(([, input]) => input)).toEqual([
    { id: expect.any(String), place: { id: "C2", kind: "slack_channel" } },
    { id: expect.any(String), rule: "every" },
  ]);
  expect(calls.filter(([path]) => path === "connectors.backfill").map(([, input]) => input)).toEqual([
    { id: expect.any(String), days: 30, dryRun: true },
    { id: expect.any(String), days: 30 },
  ]);
});

test("a connector sends the recordings of the folders ticked for it", async ({ page, openMain, service }) => {
  const token = await signedIn(service);
  await standIn(service.url, "account-world", {
    connections: [{ provider: "slack", accountName: "Acme Slack", place: "#general" }],
  });
  const [work, clients, personal] = [randomUUID(), randomUUID(), randomUUID()];
  await standIn(service.url, "folder", { id: work, name: "Work", icon: "briefcase", color: "blue" });
  await standIn(service.url, "folder", {
    id: clients,
    parentId: work,
    name: "Clients",
    icon: "handshake",
    color: "green",
  });
  await standIn(service.url, "folder", { id: personal, name: "Personal notes" });
  await openMain({ token });
  const dialog = await openSection(page, "Connectors");
  const row = dialog.locator('[data-connection="slack"]');
  await expect(row).toContainText("To #general: recordings you send");
  await row.getByRole("button", { name: "Set up" }).click();
  const setup = row.locator("[data-connector-setup]");
  await expect(setup.getByRole("list", { name: "Folders it sends" })).toHaveCount(0);
  await setup.getByLabel("Which recordings").selectOption("folders");
  await expect(row).toContainText("To #general: recordings in chosen folders");
  const folders = setup.getByRole("list", { name: "Folders it sends" });
  await expect(folders.locator("li")).toHaveText(["Personal notes", "Work", "Clients"]);
  await folders.getByRole("checkbox", { name: "Work" }).click();
  await expect(folders.getByRole("checkbox", { name: "Work" })).toBeChecked();
  await folders.getByRole("checkbox", { name: "Clients" }).click();
  await expect(folders.getByRole("checkbox", { name: "Clients" })).toBeChecked();
  await folders.getByRole("checkbox", { name: "Work" }).click();
  await expect(folders.getByRole("checkbox", { name: "Work" })).not.toBeChecked();
  await shoot(page, "connector-folders");

  const sets = (await service.calls()).filter((c) => c.path === "connectors.setConnection").map((c) => c.input);
  expect(sets).toEqual([
    { id: expect.any(String), rule: "folders" },
    { id: expect.any(String), folderIds: [work] },
    { id: expect.any(String), folderIds: [work, clients] },
    { id: expect.any(String), folderIds: [clients] },
  ]);
});

test("the developer area pages through its request log and a webhook's deliveries, as text", async ({
  page,
  openMain,
  service,
}) => {
  const token = await signedIn(service);
  await openMain({ token });
  const dialog = await openSection(page, "Developers");
  await dialog.getByLabel("Key name").fill("CI");
  await dialog.getByLabel("Access").selectOption("read_write");
  await dialog.getByLabel("Expiry").selectOption("90");
  await dialog.getByRole("button", { name: "Create key" }).click();
  await dialog.getByRole("button", { name: "Done" }).click();
  expect((await service.calls()).find((c) => c.path === "developer.createKey")?.input).toEqual({
    name: "CI",
    livemode: true,
    organizationId: null,
    preset: "read_write",
    readOnly: false,
    expiresInDays: 90,
  });
  await dialog.locator("[data-keys]").getByRole("button", { name: "Rename" }).click();
  await dialog.getByLabel("New name").fill("Build server");
  await dialog.getByRole("button", { name: "Save" }).click();
  await expect(dialog.locator("[data-keys]")).toContainText("Build server");
  await dialog.getByLabel("Webhook address").fill("https://example.com/hooks");
  await dialog.getByRole("button", { name: "Add webhook" }).click();
  await dialog.getByRole("button", { name: "Done" }).click();
  await dialog.locator("[data-endpoints]").getByRole("button", { name: "Edit" }).click();
  await dialog.getByLabel("Description").fill("The <i>build</i> hook");
  await dialog.getByRole("button", { name: "Save" }).click();
  await expect(dialog.locator("[data-endpoints]")).toContainText("The <i>build</i> hook");
  expect((await service.calls()).find((c) => c.path === "developer.updateEndpoint")?.input).toEqual({
    id: expect.any(String),
    url: "https://example.com/hooks",
    description: "The <i>build</i> hook",
  });
  await standIn(service.url, "account-world", { logs: 60 });

  // The log was read empty before; another filter reads it again.
  const log = dialog.locator("[data-request-log]");
  await log.getByLabel("Outcome").selectOption("server");
  const requests = log.getByRole("list", { name: "Requests" }).locator("li");
  await expect(requests).toHaveCount(15);
  await expect(log.locator('[data-log="server"]')).toHaveCount(15);
  await log.getByLabel("Outcome").selectOption("");
  await expect(requests).toHaveCount(50);
  await expect(log.getByText("POST /v1/recordings/<b>x</b>").first()).toBeVisible();
  await log.getByRole("button", { name: "Show more" }).click();
  await expect(requests).toHaveCount(60);
  await expect(log.getByRole("button", { name: "Show more" })).toHaveCount(0);
  await log.getByLabel("Key").scrollIntoViewIfNeeded();
  await shoot(page, "developer-request-log");
  const logCalls = (await service.calls())
    .filter((c) => c.path === "developer.logs")
    .map((c) => c.input as Record<string, unknown>);
  expect(logCalls.every((input) => input.limit === 50)).toBe(true);
  expect(logCalls.some((input) => input.status === "server")).toBe(true);

  const endpoint = dialog.locator("[data-endpoints] > li").first();
  await endpoint.getByRole("button", { name: "Deliveries" }).click();
  const deliveries = endpoint.locator("[data-deliveries]");
  await expect(deliveries.locator("[data-delivery]")).toHaveCount(3);
  await expect(deliveries.locator('[data-delivery="failed"]')).toContainText(
    "Failed after 3 tries · answered 500 · HTTP 500 · next try",
  );
  await deliveries.locator('[data-delivery="failed"] summary').click();
  await expect(deliveries.getByText("<html>Server error</html>")).toBeVisible();
  await expect(deliveries.locator("html, body")).toHaveCount(0);
  await shoot(page, "developer-activity");

  await endpoint.getByRole("button", { name: "Test" }).click();
  await expect(dialog.getByRole("status")).toHaveText("The address answered 200.");
  await endpoint.getByRole("button", { name: "New secret" }).click();
  const secret = await dialog.getByRole("textbox", { name: "Signing secret" }).inputValue();
  expect(secret).toMatch(/^whsec_/);
  await dialog.getByRole("button", { name: "Done" }).click();
  expect(await page.content()).not.toContain(secret);
  expect(JSON.stringify(await page.evaluate(() => [{ ...localStorage }, { ...sessionStorage }]))).not.toContain(secret);
});

test("a workspace's members are invited, given another role and removed", async ({ page, openMain, service }) => {
  const token = await signedIn(service);
  await openMain({ token });
  const dialog = await openSection(page, "Workspaces");
  const acme = dialog.locator('[data-workspace="Acme"]');
  await expect(acme.locator('[data-member="grace@example.com"]')).toContainText("Owner");
  await acme.getByLabel("Invite by e-mail").fill("ken@example.com");
  await acme.getByRole("button", { name: "Invite" }).click();
  const ken = acme.locator('[data-member="ken@example.com"]');
  await expect(ken.getByLabel("Role of ken")).toHaveValue("member");
  await ken.getByLabel("Role of ken").selectOption("admin");
  await expect
    .poll(async () => (await service.calls()).filter((c) => c.path === "workspaces.updateMember").map((c) => c.input))
    .toEqual([{ organizationId: expect.any(String), userId: expect.any(String), role: "admin" }]);
  await expect(ken.getByLabel("Role of ken")).toHaveValue("admin");
  await shoot(page, "workspaces");
  await ken.getByRole("button", { name: "Remove" }).click();
  await expect(ken).toHaveCount(0);
});

test("a recording's notes are sent through a connection and the sent item opens in the browser", async ({
  page,
  openMain,
  service,
}) => {
  const token = await signedIn(service);
  const id = randomUUID();
  await service.recording(id, { email: EMAIL, status: "ready", title: "Planning" });
  await standIn(service.url, "account-world", {
    connections: [
      { provider: "slack", accountName: "Acme Slack", place: "#general" },
      { provider: "notion", accountName: "Acme Notion" },
    ],
  });
  const shell = await openMain({ token, answers: { "plugin:opener|open_url": { json: null } } });
  await page.getByRole("link", { name: "Planning" }).first().click();
  await page.getByRole("button", { name: "Send to…" }).click();
  const dialog = page.getByRole("dialog", { name: "Send to" });
  const connections = dialog.getByRole("list", { name: "Connections" }).locator("li");
  await expect(connections).toHaveCount(1);
  await expect(connections).toContainText("#general · Slack Acme Slack");
  await connections.getByRole("button", { name: "Send" }).click();
  await expect(dialog.getByRole("status")).toHaveText("Sending to #general.");
  await expect(dialog.locator('[data-sent-status="sent"]')).toContainText("Sent to #general");
  await shoot(page, "send-to");
  await dialog.locator('[data-sent-status="sent"]').getByRole("button", { name: "Open" }).click();
  await expect.poll(() => shell.argsOf("plugin:opener|open_url")).toEqual([{ url: "https://example.com/sent/1" }]);
  expect((await service.calls()).filter((c) => c.path === "connectors.send").map((c) => c.input)).toEqual([
    { recordingId: id, connectionId: expect.any(String) },
  ]);
});
