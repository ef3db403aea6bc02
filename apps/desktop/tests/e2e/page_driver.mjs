// Driving the program's windows through WebKitWebDriver for an end-to-end scenario that its shell script
// (e2e_test.sh, meeting_road_test.sh) sets up: the session, the page's own elements found as a person reads
// them, screenshots, the local test service's controls and the sign-in every service scenario starts with.
// The script passes its settings as QUON_E2E_* environment names; each is read where it is used, as not
// every scenario has a test service.
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";

export const env = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set`);
  return value;
};
// How a scenario names itself in its output, and how often a wait looks again.
const settings = { name: "e2e", pollMs: 250 };
export const configure = (changes) => Object.assign(settings, changes);
export const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
export const step = (text) => console.log(`${settings.name}: ${text}`);
export function check(condition, text) {
  if (!condition) throw new Error(text);
}

let session = "";
export async function wd(method, path, body) {
  const response = await fetch(`${env("QUON_E2E_DRIVER")}/session${session ? `/${session}` : ""}${path}`, {
    method,
    headers: { "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const answer = await response.json();
  if (!response.ok) throw new Error(`WebDriver ${method} ${path}: ${JSON.stringify(answer.value)}`);
  return answer.value;
}
export const run = (script, ...args) => wd("POST", "/execute/sync", { script, args });

export async function waitFor(what, probe, timeoutMs = 20_000) {
  const until = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await probe();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    if (Date.now() > until) throw new Error(`timed out waiting for ${what} (last: ${last})`);
    await sleep(settings.pollMs);
  }
}

const BY_NAME = `
  const [kind, name, within] = arguments;
  const scope = within ? document.querySelector(within) : document;
  if (!scope) return null;
  const text = (e) => (e.getAttribute("aria-label") || e.textContent || "").replace(/\\s+/g, " ").trim();
  const found = [...scope.querySelectorAll(kind === "link" ? "a,[role=link]" : "button,[role=button]")]
    .filter((e) => text(e) === name && e.getClientRects().length > 0);
  return found[0] ?? null;`;
export const findByName = (kind, name, within = null) => run(BY_NAME, kind, name, within);
export async function click(kind, name, within) {
  const element = await waitFor(`${kind} "${name}"`, () => findByName(kind, name, within ?? null));
  await run("arguments[0].click();", element);
}
export async function fill(label, text) {
  const element = await waitFor(`field "${label}"`, () =>
    run(
      `const label = [...document.querySelectorAll("label")].find((l) => l.textContent.trim() === arguments[0]);
       return (label && (label.control ?? label.querySelector("input"))) ||
         document.querySelector('input[aria-label="' + arguments[0] + '"]');`,
      label,
    ),
  );
  await wd("POST", `/element/${element[ELEMENT]}/clear`, {});
  await wd("POST", `/element/${element[ELEMENT]}/value`, { text });
}
export const visible = (selector) => run("const e = document.querySelector(arguments[0]); return !!e && e.getClientRects().length > 0;", selector);
export const textOf = (selector) => run("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", selector);
export async function shot(name) {
  writeFileSync(join(env("QUON_E2E_SHOTS"), `e2e-${name}.png`), Buffer.from(await wd("GET", "/screenshot"), "base64"));
}
/** The recording player's first audio element: its error code, ready state, paused flag, position and length. */
export const audioState = () =>
  run(`const a = document.querySelector("[data-player] audio");
       if (!a) return null;
       return { error: a.error ? a.error.code : null, ready: a.readyState, paused: a.paused, at: a.currentTime, duration: a.duration };`);

/** Starts the recording player's audio with a real click on its play control, as a person does. */
export async function pressPlay() {
  const audio = await run(`return document.querySelector("[data-player] audio");`);
  const box = await wd("GET", `/element/${audio[ELEMENT]}/rect`);
  // A person's gesture starts playback: a real click on the play control, the second from the left of the
  // control bar (after the fifteen seconds back).
  await wd("POST", "/actions", {
    actions: [
      {
        type: "pointer",
        id: "mouse",
        parameters: { pointerType: "mouse" },
        actions: [
          { type: "pointerMove", origin: audio, x: Math.round(-box.width / 2 + 56), y: 0 },
          { type: "pointerDown", button: 0 },
          { type: "pointerUp", button: 0 },
        ],
      },
    ],
  });
}

/** A control call of the local test service. */
export const control = async (name, body = {}) => (await fetch(`${env("QUON_E2E_SERVICE")}/__stand-in/${name}`, { method: "POST", body: JSON.stringify(body) })).json();

/** Starts the program (or a wrapper that starts it) under the driver and waits for its main page. */
export async function startProgram(binary = env("QUON_E2E_PROGRAM")) {
  const created = await wd("POST", "", {
    capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary, args: ["--automation"] } } },
  });
  session = created.sessionId;
  await waitFor("the main page", () => run("return document.readyState === 'complete' && location.protocol === 'quon-app:';"), 30_000);
}

/** Signs in through the welcome flow with any e-mail address and the service's password; ends on Home. */
export async function signIn(email) {
  await click("button", "Get started");
  for (let card = 0; card < 5; card++) await click("button", "Next");
  await fill("E-mail", email);
  await click("button", "Continue");
  await fill("Password", env("QUON_E2E_PASSWORD"));
  await click("button", "Sign in");
  await click("button", "Open Quon");
  await waitFor("Home", () => findByName("button", "Record"));
}

/** Ends the driver's session (the main window hides rather than closes, so its answer is ignored). */
export async function endSession(failed) {
  if (!session) return;
  if (failed) await shot("failure").catch(() => {});
  await wd("DELETE", "").catch(() => {});
  session = "";
}

/** The program's window whose page is `page` (prompt.html, island.html), made current; its handle. */
export async function windowOf(page, timeoutMs = 20_000) {
  return waitFor(
    `the ${page} window`,
    async () => {
      for (const handle of await wd("GET", "/window/handles")) {
        await wd("POST", "/window", { handle });
        const url = await wd("GET", "/url");
        if (url.endsWith(`/${page}`)) return handle;
      }
      return null;
    },
    timeoutMs,
  );
}

/** The program's tray item as the test's panel (tray_panel.py) last saw it register, or null. */
export function trayItem() {
  const file = join(env("QUON_E2E_SCRATCH"), "tray-item");
  if (!existsSync(file)) return null;
  const [name, path] = readFileSync(file, "utf8").trim().split(" ");
  return path ? { name, path } : null;
}

/** The tray item's menu through the test's panel: one entry a line. */
export const trayMenu = (item) =>
  execFileSync(env("QUON_E2E_PANEL"), ["menu", item.name, item.path], { encoding: "utf8" })
    .split("\n")
    .filter(Boolean)
    .map((line) => JSON.parse(line));
