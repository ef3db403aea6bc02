import { expect, shoot, test } from "./fixtures";

test.use({ viewport: { width: 1180, height: 760 } });

const EMAIL = "ada@example.com";
const PASSWORD = "secret-pass";

const started = {
  recordingId: "0193b3c2-8f00-7000-8000-000000000001",
  run: 0,
  continued: false,
  fromMs: null,
  title: null,
  dir: "/tmp/rec/2025-03-03_09-00-00",
  source: "mic_and_system",
  sampleRate: 48000,
  channels: 2,
  pieceSeconds: 30,
  startedAtMs: 1_740_992_400_000,
  origin: { kind: "manual" },
  paused: false,
};

test("starts on the welcome flow without a session", async ({ page, openMain }) => {
  await openMain();
  await expect(page.getByRole("heading", { name: "Welcome to Quon" })).toBeVisible();
  await expect(page.locator("[data-sidebar]")).toHaveCount(0);
});

test("e-mail sign-in stores the token in the credential store and lands on Home", async ({
  page,
  openMain,
  service,
}) => {
  await service.account(EMAIL, { password: PASSWORD });
  const shell = await openMain();
  await page.getByRole("button", { name: "Get started" }).click();
  for (let card = 0; card < 5; card++) await page.getByRole("button", { name: "Next" }).click();
  await page.getByLabel("E-mail").fill(EMAIL);
  await shoot(page, "welcome-email");
  await page.getByRole("button", { name: "Continue", exact: true }).click();
  await page.getByLabel("Password").fill("wrong-one");
  await page.getByRole("button", { name: "Sign in" }).click();
  await expect(page.getByRole("alert")).toHaveText("That password isn't right.");
  await page.getByLabel("Password").fill(PASSWORD);
  await page.getByRole("button", { name: "Sign in" }).click();
  await page.getByRole("button", { name: "Open Quon" }).click();
  await expect(page.getByRole("heading", { name: /^Good (morning|afternoon|evening), Ada$/ })).toBeVisible();

  const tokens = await service.tokens();
  const stored = await shell.argsOf("plugin:credentials|set_password");
  expect(stored.filter((args) => args.user === "session")).toEqual([
    { service: "app.quon", user: "session", password: tokens[0] },
  ]);
  expect(stored.some((args) => args.user === "device")).toBe(true);
  expect(
    await page.evaluate(() => Object.keys(localStorage).filter((key) => /tok-/.test(localStorage.getItem(key) ?? ""))),
  ).toEqual([]);
  expect(await page.evaluate(() => localStorage.getItem("quon:onboarded"))).toBe("1");
  await shoot(page, "home");
});

test("the local test service signs a new e-mail address in with its password and lands on Home", async ({
  page,
  openMain,
  service,
}) => {
  await service.anyEmail("quon-local");
  await openMain();
  await page.getByRole("button", { name: "Get started" }).click();
  for (let card = 0; card < 5; card++) await page.getByRole("button", { name: "Next" }).click();
  await page.getByLabel("E-mail").fill("someone.new@example.com");
  await page.getByRole("button", { name: "Continue", exact: true }).click();
  await page.getByLabel("Password").fill("quon-local");
  await page.getByRole("button", { name: "Sign in" }).click();
  await page.getByRole("button", { name: "Open Quon" }).click();
  await expect(page.getByRole("heading", { name: /^Good (morning|afternoon|evening), Ada$/ })).toBeVisible();
  await expect(page.getByRole("button", { name: "Record", exact: true })).toBeVisible();
});

test("a provider hand-off completes when the bridge delivers the deep link", async ({ page, openMain, service }) => {
  await service.account(EMAIL, { password: PASSWORD });
  const shell = await openMain({ answers: { "plugin:opener|open_url": { json: null } } });
  await page.getByRole("button", { name: "Get started" }).click();
  for (let card = 0; card < 5; card++) await page.getByRole("button", { name: "Next" }).click();
  await page.getByRole("button", { name: "Continue with Google" }).click();
  await expect(page.getByRole("heading", { name: "Finish in your browser" })).toBeVisible();
  await shell.listening("deep-link://new-url");

  const [{ url }] = (await shell.argsOf("plugin:opener|open_url")) as Array<{ url: string }>;
  const opened = new URL(url);
  expect(opened.pathname).toBe("/app/app-sign-in");
  expect(opened.searchParams.get("for")).toBe("desktop");
  expect(opened.searchParams.get("way")).toBe("google");
  // The user signs in on the website, which answers with the sign-in link.
  const { link } = (await (await fetch(url)).json()) as { link: string };
  await shell.send("deep-link://new-url", ["quon://other?code=nope", link.replace("quon://auth?", "quon://auth/?")]);

  await page.getByRole("button", { name: "Open Quon" }).click();
  await expect(page.locator("[data-screen=home]")).toBeVisible();
  const tokens = await service.tokens();
  expect(await shell.argsOf("plugin:credentials|set_password")).toContainEqual({
    service: "app.quon",
    user: "session",
    password: tokens[0],
  });
  expect(await page.evaluate(() => window.__standIn.listening())).not.toContain("deep-link://new-url");
});

test("a 401 returns to the welcome flow and clears the session", async ({ page, openMain, service }) => {
  await service.account(EMAIL);
  const token = await service.session(EMAIL);
  const shell = await openMain({ token });
  await expect(page.locator("[data-screen=home]")).toBeVisible();
  await service.revoke();
  // The sidebar polls the recordings being recorded elsewhere every 5 s.
  await expect(page.getByLabel("E-mail")).toBeVisible({ timeout: 10_000 });
  expect(await shell.argsOf("plugin:credentials|delete_password")).toEqual([{ service: "app.quon", user: "session" }]);
});

test("an error thrown in a screen shows its fallback and sends one scrubbed report", async ({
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
  await openMain({ token, path: "/index.html?invite=secret#frag" });
  await expect(page.getByText("Something went wrong here.")).toBeVisible();
  await expect(page.getByText("The rest of Quon is fine. Try this part again.")).toBeVisible();
  await expect(page.getByRole("button", { name: "Go to Home" })).toBeVisible();
  await expect(page.locator("[data-sidebar]")).toBeVisible();

  await expect.poll(async () => (await service.errors()).length, { timeout: 10_000 }).toBeGreaterThan(0);
  await page.waitForTimeout(500);
  const reports = await service.errors();
  expect(reports).toHaveLength(1);
  const { event, header } = reports[0];
  const text = JSON.stringify(event);
  expect(event.tags as Record<string, string>).toMatchObject({
    app: "desktop",
    window: "main",
    os: "linux",
    boundary: "screen",
  });
  expect(event.release).toBe("0.2.0");
  expect(event.environment).toBe("production");
  expect(event.user).toBeUndefined();
  expect(event.extra).toBeUndefined();
  expect(text).not.toContain("secret");
  expect(text).not.toContain("frag");
  expect(text).not.toContain(token);
  expect(text).not.toContain(EMAIL);
  expect(header.dsn ?? "").not.toContain("?");
  const crumbs = (event.breadcrumbs ?? []) as Array<{
    category: string;
    data?: Record<string, unknown>;
    message?: string;
  }>;
  for (const crumb of crumbs) {
    expect(["navigation", "fetch", "xhr"].includes(crumb.category) || crumb.category.startsWith("sentry.")).toBe(true);
    expect(crumb.message).toBeUndefined();
  }
  expect(
    crumbs.some((crumb) => crumb.category === "fetch" && String(crumb.data?.url).endsWith("/rpc/todos/list")),
  ).toBe(true);
});

test("the start dialog starts a recording with the chosen sound", async ({ page, openMain, service }) => {
  await service.account(EMAIL);
  const token = await service.session(EMAIL);
  const shell = await openMain({ token, answers: { start_recording: { json: started } } });
  await page.getByRole("button", { name: "Record", exact: true }).click();
  const dialog = page.getByRole("dialog", { name: "Start recording?" });
  await expect(
    dialog.getByText(
      "For an online meeting in any app, or anything the computer plays: it's recorded with your voice, headphones or not.",
    ),
  ).toBeVisible();
  await dialog.getByRole("switch").click();
  await expect(dialog.getByText("For a meeting in the room.")).toBeVisible();
  expect(await page.evaluate(() => localStorage.getItem("quon:record-meeting"))).toBe("0");
  await dialog.getByRole("switch").click();
  await dialog.getByRole("button", { name: "Start" }).click();
  await expect(page.locator("[data-screen=record]")).toBeVisible();
  expect(await shell.argsOf("start_recording")).toEqual([{ source: "mic_and_system", device: null, into: null }]);
});

test("a start refused by the system shows the start failure", async ({ page, openMain, service }) => {
  await service.account(EMAIL);
  const token = await service.session(EMAIL);
  const shell = await openMain({ token, answers: { start_recording: { error: "mic_blocked" } } });
  await page.evaluate(() => localStorage.setItem("quon:record-meeting", "0"));
  await page.getByRole("button", { name: "Record", exact: true }).click();
  const dialog = page.getByRole("dialog", { name: "Start recording?" });
  await dialog.getByRole("button", { name: "Start" }).click();
  await expect(dialog.getByRole("alert")).toContainText("Couldn't start recording");
  await expect(dialog.getByRole("alert")).toContainText("Windows is blocking the microphone.");
  expect(await shell.argsOf("start_recording")).toEqual([{ source: "mic", device: null, into: null }]);
});

test("sign-out is refused while recording, and signs out otherwise", async ({ page, openMain, service }) => {
  await service.account(EMAIL);
  const token = await service.session(EMAIL);
  const shell = await openMain({ token, answers: { recording_status: { json: started } } });
  await expect(page.getByRole("link", { name: "Recording now" })).toBeVisible();
  await page.keyboard.press("Control+,");
  await expect(page.getByRole("dialog", { name: "Settings" })).toBeVisible();
  await page.getByRole("button", { name: "Network" }).click();
  await expect(page.getByText("Right now")).toBeVisible();
  await shoot(page, "settings");
  await page.getByRole("button", { name: "Account" }).click();
  await page.getByRole("button", { name: "Sign out" }).click();
  await expect(page.getByRole("alert")).toHaveText("Finish the recording first");
  expect(await service.tokens()).toEqual([token]);

  await shell.send("recorder:stopped", {
    dir: started.dir,
    source: "mic_and_system",
    sampleRate: 48000,
    pieces: [],
    durationMs: 1000,
    gapMs: 0,
    micPeak: 0.5,
    systemPeak: null,
    error: null,
  });
  await page.getByRole("button", { name: "Sign out" }).click();
  await expect(page.getByLabel("E-mail")).toBeVisible();
  expect(await service.tokens()).toEqual([]);
  expect(await shell.argsOf("plugin:credentials|delete_password")).toEqual([{ service: "app.quon", user: "session" }]);
});

test("the settings search and the theme choice", async ({ page, openMain, service }) => {
  await service.account(EMAIL);
  const token = await service.session(EMAIL);
  await openMain({ token });
  await page.getByRole("link", { name: "Settings" }).click();
  const dialog = page.getByRole("dialog", { name: "Settings" });
  await dialog.getByLabel("Search settings").fill("dark");
  await expect(dialog.getByRole("button", { name: "Preferences" })).toBeVisible();
  await expect(dialog.getByRole("button", { name: "Network" })).toHaveCount(0);
  await dialog.getByLabel("Search settings").fill("");
  await expect(dialog.getByText("This computer")).toBeVisible();
  await dialog.getByRole("button", { name: "Preferences" }).click();
  await dialog.getByLabel("Theme").selectOption("dark");
  await expect(page.locator("html")).toHaveClass(/dark/);
  expect(await page.evaluate(() => localStorage.getItem("quon.theme"))).toBe("dark");
});

test("the settings search finds rows by their keywords and leads to the row", async ({ page, openMain, service }) => {
  await service.account(EMAIL);
  const token = await service.session(EMAIL);
  await openMain({
    token,
    answers: {
      meeting_settings: { json: { detectMeetings: true, respectFocus: true, ignoredApps: [], alwaysAskApps: [] } },
    },
  });
  await page.getByRole("link", { name: "Settings" }).click();
  const dialog = page.getByRole("dialog", { name: "Settings" });
  const search = dialog.getByLabel("Search settings");
  for (const [words, row] of [
    ["prompt", "Notice meetings"],
    ["do not disturb", "Quiet during Focus"],
    ["focus", "Quiet during Focus"],
    ["ignore", "Never ask for"],
    ["apps", "Never ask for"],
  ] as const) {
    await search.fill(words);
    await expect(dialog.getByRole("button", { name: "Recording" })).toBeVisible();
    await expect(dialog.getByRole("button", { name: row })).toBeVisible();
  }
  await search.fill("do not disturb");
  await dialog.getByRole("button", { name: "Quiet during Focus" }).click();
  await expect(dialog.locator("[data-section=recording]")).toBeVisible();
  await expect(dialog.locator("[data-row=respect-focus]")).toHaveAttribute("data-found", "true");
  await expect(dialog.locator("[data-row=detect-meetings]")).not.toHaveAttribute("data-found", "true");
});

test("a sign-out the credential store will not take says so and stays", async ({ page, openMain, service }) => {
  await service.account(EMAIL);
  const token = await service.session(EMAIL);
  const shell = await openMain({
    token,
    answers: { "plugin:credentials|delete_password": { error: "The keyring is locked." } },
  });
  await page.getByRole("link", { name: "Settings" }).click();
  await page.getByRole("button", { name: "Account" }).click();
  await page.getByRole("button", { name: "Sign out" }).click();
  await expect(page.getByRole("alert")).toHaveText("Couldn't sign out. Try again");
  await expect(page.getByRole("dialog", { name: "Settings" })).toBeVisible();
  expect(await shell.argsOf("plugin:credentials|delete_password")).toEqual([{ service: "app.quon", user: "session" }]);
});

test("a main window without a system frame draws its own strip and buttons", async ({ page, openMain, service }) => {
  await service.account(EMAIL);
  const token = await service.session(EMAIL);
  const shell = await openMain({
    token,
    answers: { "plugin:window|is_decorated": { json: false }, "plugin:window|is_maximized": { json: false } },
  });
  await expect(page.locator("[data-screen=home]")).toBeVisible();
  await expect(page.locator("[data-drag-region]")).toHaveCount(1);
  await page.getByRole("button", { name: "Minimize", exact: true }).click();
  await page.getByRole("button", { name: "Maximize", exact: true }).click();
  expect(await shell.commands()).toEqual(
    expect.arrayContaining(["plugin:window|minimize", "plugin:window|toggle_maximize"]),
  );
  // Maximised: the window is asked again after the resize, and the button restores.
  await shell.listening("window:resized");
  await shell.answer("plugin:window|is_maximized", { json: true });
  await shell.send("window:resized", { width: 1920, height: 1080 });
  await expect(page.getByRole("button", { name: "Restore", exact: true })).toBeVisible();
  await page.getByRole("button", { name: "Close", exact: true }).click();
  expect(await shell.argsOf("plugin:window|close")).toEqual([{ label: "main" }]);
});

test("a framed main window draws no buttons of its own", async ({ page, openMain, service }) => {
  await service.account(EMAIL);
  const token = await service.session(EMAIL);
  const shell = await openMain({ token, answers: { "plugin:window|is_decorated": { json: true } } });
  await expect(page.locator("[data-screen=home]")).toBeVisible();
  await expect.poll(() => shell.commands()).toContain("plugin:window|is_decorated");
  await expect(page.getByRole("button", { name: "Minimize", exact: true })).toHaveCount(0);
  await expect(page.locator("[data-drag-region]")).toHaveCount(0);
});
