// The look of the pages as a user meets it: every class a page uses has a rule, labels stay readable on
// hover, the settings fit the smallest window, the welcome flow's locks end and its lists are complete, and
// every page reports its failures.
import type { Locator, Page } from "@playwright/test";
import { expect, test, type Service } from "./fixtures";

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

test.use({ viewport: { width: 1180, height: 760 } });

async function signedIn(service: Service): Promise<string> {
  await service.account(EMAIL, { password: PASSWORD });
  return service.session(EMAIL);
}

async function toEmailStep(page: Page): Promise<void> {
  await page.getByRole("button", { name: "Get started" }).click();
  for (let card = 0; card < 5; card++) await page.getByRole("button", { name: "Next" }).click();
  await expect(page.getByLabel("E-mail")).toBeVisible();
}

/** The classes of the page's controls that no rule of its style sheets selects. */
function classesWithoutRules(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const selectors: string[] = [];
    const collect = (rules: CSSRuleList) => {
      for (const rule of Array.from(rules)) {
        if (rule instanceof CSSStyleRule) selectors.push(rule.selectorText);
        if ("cssRules" in rule && (rule as CSSGroupingRule).cssRules) collect((rule as CSSGroupingRule).cssRules);
      }
    };
    for (const sheet of Array.from(document.styleSheets)) collect(sheet.cssRules);
    const all = selectors.join("\n");
    const used = new Set<string>();
    // The page's controls; the body's class only names the page.
    for (const element of Array.from(document.querySelectorAll("#root [class]"))) {
      for (const name of Array.from(element.classList)) used.add(name);
    }
    return [...used].filter((name) => {
      const selector = `.${CSS.escape(name)}`;
      let at = all.indexOf(selector);
      while (at >= 0) {
        // The class must end there, not be the start of a longer one.
        if (!/[\w\\-]/.test(all[at + selector.length] ?? "")) return false;
        at = all.indexOf(selector, at + 1);
      }
      return true;
    });
  });
}

test.describe("every class a page uses produces a rule", () => {
  test("the welcome flow, Home, the start dialog and every settings section", async ({ page, openMain, service }) => {
    const missing = new Set<string>();
    const note = async () => (await classesWithoutRules(page)).forEach((name) => missing.add(name));

    const token = await signedIn(service);
    await openMain({ token, answers: { start_recording: { json: started } } });
    await expect(page.locator("[data-screen=home]")).toBeVisible();
    await note();
    await page.getByRole("button", { name: "Record", exact: true }).click();
    await expect(page.getByRole("dialog", { name: "Start recording?" })).toBeVisible();
    await note();
    await page.keyboard.press("Escape");
    await page.keyboard.press("Control+,");
    const dialog = page.getByRole("dialog", { name: "Settings" });
    const sections = dialog.getByRole("navigation").getByRole("button");
    for (let index = 0; index < (await sections.count()); index++) {
      await sections.nth(index).click();
      await note();
    }
    expect([...missing]).toEqual([]);
  });

  test("the welcome steps before sign-in", async ({ page, openMain }) => {
    const missing = new Set<string>();
    const note = async () => (await classesWithoutRules(page)).forEach((name) => missing.add(name));
    await openMain();
    await expect(page.getByRole("button", { name: "Get started" })).toBeVisible();
    await note();
    await page.getByRole("button", { name: "Get started" }).click();
    await note();
    for (let card = 0; card < 5; card++) await page.getByRole("button", { name: "Next" }).click();
    await note();
    expect([...missing]).toEqual([]);
  });

  test("the prompt's ask card", async ({ page, openMain }) => {
    const shell = await openMain({ path: "/prompt.html", label: "prompt" });
    await shell.listening("prompt:update");
    await shell.send("prompt:update", { seq: 1, card: { kind: "ask", apps: [{ id: "zoom", name: "Zoom" }] } });
    await expect(page.locator(".card")).toBeVisible();
    expect(await classesWithoutRules(page)).toEqual([]);
  });

  test("the island's pill and its confirmation", async ({ page, openMain }) => {
    const shell = await openMain({ path: "/island.html", label: "island" });
    await shell.listening("recorder:started");
    await shell.send("recorder:started", started);
    await expect(page.getByRole("button", { name: "Stop recording" })).toBeVisible();
    const missing = new Set(await classesWithoutRules(page));
    await page.getByRole("button", { name: "Stop recording" }).click();
    await expect(page.getByRole("button", { name: "Finish" })).toBeVisible();
    for (const name of await classesWithoutRules(page)) missing.add(name);
    expect([...missing]).toEqual([]);
  });
});

/**
 * The contrast of a hovered button's label against what lies under it, from two renderings of the button:
 * with its label and with the label made transparent. Pixels that differ are the label's; the best of
 * them is the contrast of the label's colour with its background (WCAG relative luminance).
 */
async function hoverContrast(page: Page, button: Locator): Promise<number> {
  await button.scrollIntoViewIfNeeded();
  await button.hover();
  const withLabel = (await button.screenshot({ animations: "disabled" })).toString("base64");
  const hide = (visible: boolean) =>
    button.evaluate((element, shown) => {
      for (const node of [element, ...Array.from(element.querySelectorAll("*"))] as HTMLElement[]) {
        if (shown) node.style.removeProperty("color");
        else node.style.setProperty("color", "transparent", "important");
      }
    }, visible);
  await hide(false);
  const withoutLabel = (await button.screenshot({ animations: "disabled" })).toString("base64");
  await hide(true);
  return page.evaluate(
    async ([labelled, bare]) => {
      const pixels = async (png: string) => {
        const image = new Image();
        image.src = `data:image/png;base64,${png}`;
        await image.decode();
        const canvas = document.createElement("canvas");
        canvas.width = image.width;
        canvas.height = image.height;
        const context = canvas.getContext("2d")!;
        context.drawImage(image, 0, 0);
        return context.getImageData(0, 0, image.width, image.height).data;
      };
      const channel = (value: number) => {
        const v = value / 255;
        return v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
      };
      const luminance = (data: Uint8ClampedArray, i: number) =>
        0.2126 * channel(data[i]) + 0.7152 * channel(data[i + 1]) + 0.0722 * channel(data[i + 2]);
      const a = await pixels(labelled);
      const b = await pixels(bare);
      let best = 0;
      for (let i = 0; i < a.length; i += 4) {
        if (Math.abs(a[i] - b[i]) + Math.abs(a[i + 1] - b[i + 1]) + Math.abs(a[i + 2] - b[i + 2]) < 24) continue;
        const [high, low] = [luminance(a, i), luminance(b, i)].sort((x, y) => y - x);
        best = Math.max(best, (high + 0.05) / (low + 0.05));
      }
      return best;
    },
    [withLabel, withoutLabel] as const,
  );
}

test.describe("hovered buttons keep a readable label", () => {
  test.use({ deviceScaleFactor: 2 });

  for (const scheme of ["light", "dark"] as const) {
    test(`on the welcome flow, ${scheme}`, async ({ page, openMain }) => {
      await page.emulateMedia({ colorScheme: scheme, reducedMotion: "reduce" });
      await openMain();
      const measure = async (name: string, button: Locator) =>
        expect(await hoverContrast(page, button), `${name} (${scheme})`).toBeGreaterThanOrEqual(4.5);
      await measure("Get started (primary)", page.getByRole("button", { name: "Get started" }));
      await page.getByRole("button", { name: "Get started" }).click();
      await measure("Next (primary)", page.getByRole("button", { name: "Next" }));
      await page.getByRole("button", { name: "Next" }).click();
      await measure("Back (ghost)", page.getByRole("button", { name: "Back" }));
      for (let card = 1; card < 5; card++) await page.getByRole("button", { name: "Next" }).click();
      await measure("Continue (primary)", page.getByRole("button", { name: "Continue", exact: true }));
    });

    test(`on Home, the start dialog and the settings, ${scheme}`, async ({ page, openMain, service }) => {
      await page.emulateMedia({ colorScheme: scheme, reducedMotion: "reduce" });
      const token = await signedIn(service);
      const shell = await openMain({ token });
      const measure = async (name: string, button: Locator) =>
        expect(await hoverContrast(page, button), `${name} (${scheme})`).toBeGreaterThanOrEqual(4.5);
      await measure("Record (primary)", page.getByRole("button", { name: "Record", exact: true }));
      await page.getByRole("button", { name: "Record", exact: true }).click();
      const start = page.getByRole("dialog", { name: "Start recording?" });
      await measure("Start (primary)", start.getByRole("button", { name: "Start" }));
      await measure("Cancel (ghost)", start.getByRole("button", { name: "Cancel" }));
      await start.getByRole("button", { name: "Cancel" }).click();

      await page.keyboard.press("Control+,");
      const settings = page.getByRole("dialog", { name: "Settings" });
      await settings.getByRole("button", { name: "Network" }).click();
      await measure("Start counting again (secondary)", settings.getByRole("button", { name: "Start counting again" }));
      await settings.getByRole("button", { name: "Account", exact: true }).click();
      const waiting = {
        dir: started.dir,
        recordingId: started.recordingId,
        deviceId: "0190f2a4-5b6c-7d8e-9f01-23456789abcd",
        run: 0,
        source: "mic",
        mime: "audio/ogg",
        startedAtMs: 1,
        durationMs: 30_000,
        pieces: 1,
        state: null,
      };
      await shell.answer("upload_waiting", { json: [waiting] });
      await measure("Sign out (secondary)", settings.getByRole("button", { name: "Sign out" }));
      await settings.getByRole("button", { name: "Sign out" }).click();
      await measure("Sign out anyway (destructive)", settings.getByRole("button", { name: "Sign out anyway" }));
      await measure("Stay signed in (secondary)", settings.getByRole("button", { name: "Stay signed in" }));
    });
  }
});

test.describe("the smallest window", () => {
  test.use({ viewport: { width: 820, height: 560 } });

  test("reaches every section of the settings dialog, with the search box at full height", async ({
    page,
    openMain,
    service,
  }) => {
    const token = await signedIn(service);
    await openMain({ token });
    await expect(page.locator("[data-screen=home]")).toBeVisible();
    await page.keyboard.press("Control+,");
    const dialog = page.getByRole("dialog", { name: "Settings" });
    await expect(dialog.getByLabel("Search settings")).toBeVisible();
    expect((await dialog.getByLabel("Search settings").boundingBox())?.height).toBe(32);
    const sections = dialog.getByRole("navigation").getByRole("button");
    const count = await sections.count();
    expect(count).toBeGreaterThanOrEqual(15);
    for (let index = 0; index < count; index++) {
      const button = sections.nth(index);
      const title = (await button.textContent())!.trim();
      await button.click({ timeout: 3_000 });
      const heading = dialog.getByRole("heading", { name: title, exact: true });
      await expect(heading).toBeInViewport();
    }
    await expect(sections.last()).toBeInViewport();
  });
});

test.describe("the welcome flow", () => {
  test("the sign-in lock releases when its countdown ends", async ({ page, openMain, service }) => {
    await service.account(EMAIL, { password: PASSWORD });
    await page.clock.install();
    await openMain();
    await toEmailStep(page);
    await page.getByLabel("E-mail").fill(EMAIL);
    await page.getByRole("button", { name: "Continue", exact: true }).click();
    const signIn = page.getByRole("button", { name: "Sign in" });
    for (let attempt = 1; attempt <= 5; attempt++) {
      await page.getByLabel("Password").fill(`wrong-${attempt}`);
      await signIn.click();
      await expect(page.getByRole("alert")).toContainText(
        attempt < 5 ? "That password isn't right." : "Too many tries. Try again in 1:00.",
      );
    }
    await expect(signIn).toBeDisabled();
    await page.clock.runFor(30_000);
    await expect(page.getByRole("alert")).toContainText("Try again in 0:30.");
    await expect(signIn).toBeDisabled();
    await page.clock.runFor(31_000);
    await expect(page.getByRole("alert")).toHaveCount(0);
    await expect(signIn).toBeEnabled();
    await page.getByLabel("Password").fill(PASSWORD);
    await signIn.click();
    await expect(page.getByRole("button", { name: "Open Quon" })).toBeVisible();
  });

  test("the e-mail step shows the page's own message for an address it cannot use", async ({ page, openMain }) => {
    await openMain();
    await toEmailStep(page);
    await page.getByLabel("E-mail").fill("ada");
    await page.getByRole("button", { name: "Continue", exact: true }).click();
    await expect(page.getByRole("alert")).toHaveText("Enter an e-mail address like name@example.com.");
  });

  test("the about step offers every country and the language step every spoken language, in the page language", async ({
    page,
    openMain,
    service,
  }) => {
    await service.account(EMAIL, {
      password: PASSWORD,
      me: { name: "", country: null },
      prefs: { spokenLanguages: [] },
    });
    const token = await service.session(EMAIL);
    await page.addInitScript(() => localStorage.setItem("quon:app-lang", "de"));
    await openMain({ token });
    const country = page.getByLabel("Country");
    await expect(country).toBeVisible();
    const countries = country.locator("option:not([value=''])");
    // The lists fill in after their step shows: count once they are there, not at the first look.
    await expect.poll(() => countries.count()).toBeGreaterThanOrEqual(240);
    const names = await countries.allTextContents();
    expect(names).toContain("Deutschland");
    expect(names).toContain("Vereinigte Staaten");
    expect(names).toEqual([...names].sort(new Intl.Collator("de").compare));

    await page.getByLabel("First name").fill("Ada");
    await page.getByLabel("Last name").fill("Lovelace");
    await country.selectOption("NZ");
    await page.getByRole("button", { name: "Continue" }).click();
    const languages = page.getByRole("group", { name: "Languages" }).getByRole("checkbox");
    // Every ISO 639-1 language the browser can name (this Chromium names 131 of them).
    await expect.poll(() => languages.count()).toBeGreaterThanOrEqual(120);
    await page.getByLabel("Find a language").fill("Māori");
    await page.getByRole("checkbox", { name: "Māori" }).check();
    await page.getByLabel("Find a language").fill("Englisch");
    await page.getByRole("checkbox", { name: "Englisch" }).check();
    await page.getByRole("button", { name: "Continue" }).click();
    await expect(page.getByRole("button", { name: "Open Quon" })).toBeVisible();
    const saved = (await service.calls()).filter((call) => call.path === "me.savePrefs");
    expect(saved.map((call) => call.input)).toEqual([{ spokenLanguages: ["mi", "en"] }]);
  });

  test("a code the service calls spent is spent at once, with a new one offered", async ({
    page,
    openMain,
    service,
  }) => {
    await service.account(EMAIL, { password: PASSWORD, confirmed: false });
    await service.script("/auth/email-otp/verify-email", { status: 400, body: { code: "TOO_MANY_ATTEMPTS" } });
    await openMain();
    await toEmailStep(page);
    await page.getByLabel("E-mail").fill(EMAIL);
    await page.getByRole("button", { name: "Continue", exact: true }).click();
    await page.getByLabel("Code").fill("123456");
    await page.getByRole("button", { name: "Continue", exact: true }).click();
    await expect(page.getByRole("alert")).toHaveText("Too many wrong codes. Send a new one.");
    await expect(page.getByRole("button", { name: "Continue", exact: true })).toBeDisabled();
    await expect(page.getByRole("button", { name: "Send a new code" })).toBeEnabled();
  });

  test("a tray record request during the welcome flow is not kept for after sign-in", async ({
    page,
    openMain,
    service,
  }) => {
    await service.account(EMAIL, { password: PASSWORD });
    const shell = await openMain();
    await toEmailStep(page);
    await shell.listening("ui:confirm-start");
    await shell.send("ui:confirm-start");
    await page.getByLabel("E-mail").fill(EMAIL);
    await page.getByRole("button", { name: "Continue", exact: true }).click();
    await page.getByLabel("Password").fill(PASSWORD);
    await page.getByRole("button", { name: "Sign in" }).click();
    await page.getByRole("button", { name: "Open Quon" }).click();
    await expect(page.locator("[data-screen=home]")).toBeVisible();
    await expect(page.getByRole("dialog", { name: "Start recording?" })).toHaveCount(0);
  });
});

test.describe("the prompt and island pages report their failures", () => {
  for (const [label, path] of [
    ["prompt", "/prompt.html"],
    ["island", "/island.html"],
  ] as const) {
    test(`a thrown error on the ${label} page reaches the report host, scrubbed and tagged`, async ({
      page,
      openMain,
      service,
    }) => {
      await openMain({ path: `${path}?run=secret-run#frag`, label, answers: { recording_status: { json: null } } });
      await page.waitForLoadState("load");
      await page.evaluate(() => {
        setTimeout(() => {
          throw new TypeError('Share /s/AbCdEfGhIjKlMnOpQrStUv?key=secret-key#frag failed for "Ada Lovelace"');
        });
      });
      await expect.poll(async () => (await service.errors()).length, { timeout: 10_000 }).toBeGreaterThan(0);
      await page.waitForTimeout(300);
      const reports = await service.errors();
      expect(reports).toHaveLength(1);
      const { event, header } = reports[0];
      expect(event.tags).toMatchObject({ app: "desktop", window: label, os: "linux", boundary: "unhandled" });
      expect(event.release).toBe("0.2.0");
      expect(event.environment).toBe("production");
      const exception = (
        event.exception as { values: Array<{ type: string; value: string; stacktrace: { frames: unknown[] } }> }
      ).values[0];
      expect(exception.type).toBe("TypeError");
      expect(exception.value).toBe('Share /s/… failed for "…"');
      const text = JSON.stringify(event);
      for (const secret of ["secret", "frag", "AbCdEfGhIjKlMnOpQrStUv", "Ada Lovelace"])
        expect(text).not.toContain(secret);
      expect(event.user).toBeUndefined();
      expect(header.dsn ?? "").not.toContain("?");
    });
  }
});

test.describe("text and labels", () => {
  test("every text size scales the whole page and keeps group labels below their items", async ({
    page,
    openMain,
    service,
  }) => {
    const token = await signedIn(service);
    await openMain({ token });
    await expect(page.locator("[data-screen=home]")).toBeVisible();
    await page.keyboard.press("Control+,");
    const dialog = page.getByRole("dialog", { name: "Settings" });
    await expect(dialog).toBeVisible();
    const sizeOf = (locator: Locator) => locator.evaluate((element) => parseFloat(getComputedStyle(element).fontSize));
    const group = dialog.getByText("Account", { exact: true }).first();
    const item = dialog.getByRole("button", { name: "Network" });
    const sidebarItem = page.getByRole("link", { name: "Recordings" });
    const sizes: number[] = [];
    for (const [choice, scale] of [
      ["small", 0.9],
      ["default", 1],
      ["large", 1.12],
      ["larger", 1.25],
    ] as const) {
      await page.evaluate((size) => {
        if (size === "default") document.documentElement.removeAttribute("data-text-size");
        else document.documentElement.setAttribute("data-text-size", size);
      }, choice);
      const [label, entry, side] = [await sizeOf(group), await sizeOf(item), await sizeOf(sidebarItem)];
      expect(label, choice).toBeLessThan(entry);
      expect(entry, choice).toBeCloseTo(13.5 * scale, 1);
      expect(side, choice).toBeCloseTo(13.5 * scale, 1);
      sizes.push(label);
    }
    expect(sizes).toEqual([...sizes].sort((a, b) => a - b));
    expect(new Set(sizes).size).toBe(4);
  });

  test("a primary button's label sits in its centre", async ({ page, openMain }) => {
    await openMain();
    const button = page.getByRole("button", { name: "Get started" });
    await expect(button).toBeVisible();
    const offset = await button.evaluate((element) => {
      const range = document.createRange();
      range.selectNodeContents(element);
      const text = Array.from(element.childNodes).find((node) => node.nodeType === Node.TEXT_NODE)!;
      range.selectNode(text);
      const label = range.getBoundingClientRect();
      const box = element.getBoundingClientRect();
      return label.left + label.width / 2 - (box.left + box.width / 2);
    });
    expect(Math.abs(offset)).toBeLessThanOrEqual(1);
  });

  test("the sidebar offers a retry when the recordings cannot be loaded", async ({ page, openMain, service }) => {
    const token = await signedIn(service);
    await service.script("recordings.list", { status: 200, body: { error: "unavailable" } });
    await openMain({ token });
    const sidebar = page.locator("[data-sidebar]");
    await expect(sidebar.getByText("Couldn't load your recordings.")).toBeVisible();
    await service.script("recordings.list", { status: 200, body: { items: [], nextCursor: null } });
    await sidebar.getByRole("button", { name: "Try again" }).click();
    await expect(sidebar.getByText("No recordings yet. They'll gather here as you record.")).toBeVisible();
  });
});

test("the settings search finds the recording settings by a call or a meeting app's name", async ({
  page,
  openMain,
  service,
}) => {
  const token = await signedIn(service);
  await openMain({ token });
  await expect(page.locator("[data-screen=home]")).toBeVisible();
  await page.keyboard.press("Control+,");
  const dialog = page.getByRole("dialog", { name: "Settings" });
  for (const words of ["call", "zoom", "Teams", "webex"]) {
    await dialog.getByLabel("Search settings").fill(words);
    await expect(dialog.getByRole("button", { name: "Recording" }), words).toBeVisible();
  }
});
