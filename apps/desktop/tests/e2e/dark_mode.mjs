// Dark mode in the real window, first from the desktop (GTK_THEME=Adwaita:dark, which WebKitGTK reports to
// the pages as a preference for dark), then as the page's own choice on a light desktop. Screenshots of the
// main page's settings with their form controls, the start dialog, the island and (from the desktop only,
// as it follows the desktop alone) the prompt card; every visible form control is cut out of its
// screenshot and must not keep the light theme's background.
import { execFileSync, spawn } from "node:child_process";
import { chmodSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { audioState, check, click, configure, endSession, env, findByName, pressPlay, run, signIn, sleep, startProgram, step, visible, waitFor, wd, windowOf } from "./page_driver.mjs";

configure({ name: "dark_mode" });
const scratch = env("QUON_E2E_SCRATCH");
const shots = env("QUON_E2E_SHOTS");

// The program as a person with a dark desktop starts it.
const dark = join(scratch, "dark-program");
writeFileSync(dark, `#!/bin/sh\nGTK_THEME=Adwaita:dark exec '${env("QUON_E2E_PROGRAM")}' "$@"\n`);
chmodSync(dark, 0o755);

async function save(name, png) {
  const path = join(shots, `e2e-dark-${name}.png`);
  writeFileSync(path, Buffer.from(png, "base64"));
  return path;
}
const shot = async (name) => save(name, await wd("GET", "/screenshot"));
// The mean brightness of a picture, 0 (black) to 1 (white).
const brightness = (path) => Number(execFileSync("convert", [path, "-colorspace", "Gray", "-format", "%[fx:mean]", "info:"], { encoding: "utf8" }));

// Every visible form control of the page, cut out of one screenshot: none may be light.
async function checkControls(where) {
  const controls = await run(
    `return [...document.querySelectorAll("input, select, textarea, audio")]
       .filter((e) => e.type !== "hidden" && e.getClientRects().length > 0)
       .map((e) => [e, e.getBoundingClientRect()])
       .filter(([, r]) => r.width > 2 && r.height > 2 && r.x >= 0 && r.y >= 0 && r.right <= innerWidth && r.bottom <= innerHeight &&
         document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2)?.closest("label, input, select, textarea, audio") != null)
       .map(([e, r]) => { return { what: e.tagName.toLowerCase() + (e.type ? "[" + e.type + "]" : "") +
         (e.getAttribute("aria-label") ? " " + e.getAttribute("aria-label") : ""), x: r.x, y: r.y, width: r.width, height: r.height }; });`,
  );
  check(controls.length > 0, `${where}: no form controls`);
  const whole = await shot(where);
  const light = [];
  for (const [index, control] of controls.entries()) {
    const path = join(shots, `e2e-dark-${where}-control-${index}.png`);
    const box = [control.width, control.height, control.x, control.y].map((n) => Math.max(1, Math.round(n)));
    execFileSync("convert", [whole, "-crop", `${box[0]}x${box[1]}+${box[2]}+${box[3]}`, "+repage", path]);
    const value = brightness(path);
    step(`${where}: ${control.what} brightness ${value.toFixed(2)}`);
    if (value > 0.5) light.push(`${control.what} (${value.toFixed(2)})`);
  }
  check(light.length === 0, `${where}: controls with a light background: ${light.join(", ")}`);
}

// The finished recording's page while it plays, then its export dialog: shots, and their controls dark.
async function recordingPage(label) {
  await waitFor('the "Uploaded" note', () => visible("[data-notice=uploaded]"), 90_000);
  await click("button", "Open", "[data-notice=uploaded]");
  await waitFor("the recording screen", () => visible("[data-screen=recording]"));
  await click("button", "Play");
  await waitFor("the audio loaded", async () => (await audioState())?.ready >= 1);
  await pressPlay();
  await waitFor("the audio playing", async () => {
    const state = await audioState();
    return state && !state.paused && state.at > 0.3;
  }, 30_000);
  await checkControls(`${label}-playback`);
  await click("button", "Export");
  await waitFor("the export dialog", () => run("return !!document.querySelector('[role=dialog] input[type=checkbox]');"));
  await sleep(300);
  await checkControls(`${label}-export-dialog`);
  await run("document.querySelector('[role=dialog] input[type=checkbox]').click();");
  await waitFor("the box checked", () => run("return document.querySelector('[role=dialog] input[type=checkbox]').checked;"));
  await shot(`${label}-export-dialog-checked`);
}

async function openSettings(section) {
  if (!(await findByName("button", section))) {
    const settings = await waitFor("the Settings entry", async () => (await findByName("link", "Settings")) ?? (await findByName("button", "Settings")));
    await run("arguments[0].click();", settings);
  }
  await click("button", section);
  await sleep(300);
}

async function main() {
  await startProgram(dark);
  const main = await wd("GET", "/window");
  check(await run("return matchMedia('(prefers-color-scheme: dark)').matches;"), "the page does not see the dark preference");
  await signIn("dark@example.com");
  check(await run("return document.documentElement.classList.contains('dark');"), "the main page is not dark");

  step("Settings");
  for (const section of ["Preferences", "Recording"]) {
    await openSettings(section);
    await checkControls(`settings-${section.toLowerCase()}`);
  }

  step("the start dialog");
  const home = await waitFor("the Home entry", async () => (await findByName("link", "Home")) ?? (await findByName("button", "Home")));
  await run("arguments[0].click();", home);
  await click("button", "Record");
  await waitFor("the dialog", () => run("return !!document.querySelector('[role=dialog]');"));
  await sleep(300);
  await shot("start-dialog");

  step("a meeting app takes the microphone: the prompt card");
  const call = spawn("parecord", ["-d", "virtmic", "/dev/null"], { stdio: "ignore" });
  try {
    await windowOf("prompt.html", 60_000);
    await waitFor("the prompt card", () => run("return !!document.querySelector('[data-card], [role=dialog], button');"), 30_000);
    await sleep(500);
    check(await run("return matchMedia('(prefers-color-scheme: dark)').matches;"), "the prompt does not see the dark preference");
    const card = await shot("prompt");
    step(`prompt brightness ${brightness(card).toFixed(2)}`);
    await wd("POST", "/window", { handle: main });

    step("recording: the island");
    await click("button", "Start", "[role=dialog]");
    await windowOf("island.html");
    await sleep(500);
    const island = await shot("island");
    step(`island brightness ${brightness(island).toFixed(2)}`);
    await wd("POST", "/window", { handle: main });
    await shot("recording");
    await waitFor("5 s recorded", () => run("return document.body.innerText.includes('00:00:05');"), 60_000);
    await click("button", "Finish");
  } finally {
    call.kill();
  }
  await recordingPage("desktop");
  await endSession(false);

  step("a light desktop, the page's own choice of the dark theme");
  await startProgram();
  await waitFor("Home or the welcome", async () => (await findByName("button", "Record")) ?? (await findByName("button", "Get started")));
  if (await findByName("button", "Get started")) await signIn("dark@example.com");
  check(!(await run("return matchMedia('(prefers-color-scheme: dark)').matches;")), "the plain program sees a dark desktop");
  await openSettings("Preferences");
  await run(
    `const select = [...document.querySelectorAll("label")].find((l) => l.textContent.trim().startsWith("Theme"))?.querySelector("select");
     Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(select, "dark");
     select.dispatchEvent(new Event("change", { bubbles: true }));`,
  );
  await waitFor("the page dark by choice", () => run("return document.documentElement.classList.contains('dark');"));
  await sleep(300);
  await checkControls("chosen-preferences");
  await openSettings("Recording");
  await checkControls("chosen-recording");
  await run("arguments[0].click();", await waitFor("the Home entry", async () => (await findByName("link", "Home")) ?? (await findByName("button", "Home"))));
  await click("button", "Record");
  await waitFor("the dialog", () => run("return !!document.querySelector('[role=dialog]');"));
  await sleep(300);
  await shot("chosen-start-dialog");
  await click("button", "Start", "[role=dialog]");
  const chosenMain = await wd("GET", "/window");
  await windowOf("island.html");
  await sleep(500);
  check(await run("return document.documentElement.classList.contains('dark');"), "the island does not follow the page's choice");
  const island = await shot("chosen-island");
  step(`island brightness ${brightness(island).toFixed(2)}`);
  await wd("POST", "/window", { handle: chosenMain });
  await shot("chosen-recording-screen");
  await waitFor("5 s recorded", () => run("return document.body.innerText.includes('00:00:05');"), 60_000);
  await click("button", "Finish");
  await recordingPage("chosen");
  await endSession(false);
  console.log("dark_mode: passed");
}

try {
  await main();
} catch (error) {
  console.error(`dark_mode: FAILED: ${error.stack ?? error}`);
  await endSession(true);
  process.exit(1);
}
