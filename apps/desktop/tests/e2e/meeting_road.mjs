// The meeting road that meeting_road_test.sh sets up. A call app (parecord, whose process is pacat) holds
// the rig's microphone; after the detector's 15 s the prompt window shows the "ask" card at the bottom
// right of the work area and the tray offers "Record pacat call". The pointer (xdotool) holds the card's
// button until the recording starts; the card goes "starting" then "recording" and the island shows at
// the top centre. A quick flick on its pill leaves it in place; a drag moves it and it remembers its new
// place. The app leaves: the recording stops, the island hides, the card says "saved" and the recording
// folder is finished. The next call's recording shows the island at its saved place, and the tray's quit
// during it ends the program and leaves that recording finished too. Windows are found through
// WebKitWebDriver (every web view of the program is one of its windows), the pointer is moved with
// xdotool, the screen is shot with ImageMagick.
import { execFileSync, spawn } from "node:child_process";
import { chmodSync, copyFileSync, existsSync, readFileSync, readdirSync, statSync } from "node:fs";
import { join } from "node:path";
import { check, configure, endSession, env, run, sleep, startProgram, step, trayItem, trayMenu, waitFor, wd, windowOf } from "./page_driver.mjs";

configure({ name: "meeting_road", pollMs: 100 });
const scratch = env("QUON_E2E_SCRATCH");
const shots = env("QUON_E2E_SHOTS");
const panel = env("QUON_E2E_PANEL");
const data = join(env("XDG_DATA_HOME"), "app.quon");
const near = (a, b) => Math.abs(a - b) <= 1;

const sh = (command, ...args) => execFileSync(command, args, { encoding: "utf8" });
const xdotool = (...args) => sh("xdotool", ...args.map(String));
const shot = (name) => sh("import", "-window", "root", join(shots, `road-${name}.png`));
// The program's log: the driver's output, where the program it started writes.
const log = () => readFileSync(join(scratch, "driver.log"), "utf8");

// The work area openbox leaves: x, y, width, height.
function workArea() {
  const [x, y, width, height] = sh("xprop", "-root", "_NET_WORKAREA").split("=")[1].split(",").map(Number);
  return { x, y, width, height };
}

const switchTo = (handle) => wd("POST", "/window", { handle });
const windowRect = () => wd("GET", "/window/rect");
// An element's middle in screen coordinates (the windows have no decorations).
async function middleOf(selector) {
  const frame = await windowRect();
  const box = await run(
    "const r = document.querySelector(arguments[0])?.getBoundingClientRect(); return r && { x: r.x, y: r.y, width: r.width, height: r.height };",
    selector,
  );
  check(box, `no ${selector}`);
  return { x: Math.round(frame.x + box.x + box.width / 2), y: Math.round(frame.y + box.y + box.height / 2), box };
}

// The X window with this rectangle, among the visible ones titled "Quon".
function xWindowAt(rect) {
  for (const id of sh("xdotool", "search", "--onlyvisible", "--name", "^Quon$").split("\n").filter(Boolean)) {
    const info = sh("xwininfo", "-id", id);
    const number = (label) => Number(info.match(new RegExp(`${label}:\\s+(-?\\d+)`))[1]);
    if (
      near(number("Absolute upper-left X"), rect.x) &&
      near(number("Absolute upper-left Y"), rect.y) &&
      number("Width") === rect.width &&
      number("Height") === rect.height
    ) {
      return id;
    }
  }
  return null;
}
// One pixel of a screenshot: [r, g, b].
function pixel(png, x, y) {
  const text = sh("convert", png, "-crop", `1x1+${x}+${y}`, "-depth", "8", "txt:-");
  const match = text.match(/\((\d+),(\d+),(\d+)/);
  return match ? match.slice(1, 4).map(Number) : [0, 0, 0];
}
const quonWindows = () =>
  sh("xwininfo", "-root", "-tree")
    .split("\n")
    .filter((line) => /"Quon"/.test(line))
    .map((line) => line.trim())
    .join("; ");
const mapped = (id) => /Map State: IsViewable/.test(sh("xwininfo", "-id", id));
const outer = (id) => {
  const info = sh("xwininfo", "-id", id);
  const number = (label) => Number(info.match(new RegExp(`${label}:\\s+(-?\\d+)`))[1]);
  return { x: number("Absolute upper-left X"), y: number("Absolute upper-left Y") };
};

function recordingFolders() {
  const base = join(data, "recordings");
  if (!existsSync(base)) return [];
  return readdirSync(base)
    .map((name) => join(base, name))
    .filter((path) => statSync(path).isDirectory());
}
const recordingFolder = () => recordingFolders()[0] ?? null;
const times = (text, what) => text.split(what).length - 1;

// The pointer holds the current card's record button until the program logs its `nth` recording start:
// the button fires after its 800 ms, while still held.
// The prompt window (current) is placed and fitted to its card once the X window agrees with the
// program's rectangle and its bottom right corner is 8 pixels inside the work area's.
function promptPlaced(area) {
  return waitFor("the prompt placed", async () => {
    const rect = await windowRect();
    const inside =
      near(rect.x + rect.width, area.x + area.width - 8) && near(rect.y + rect.height, area.y + area.height - 8);
    if (!inside || !xWindowAt(rect)) throw new Error(`${JSON.stringify(rect)}; windows: ${quonWindows()}`);
    return rect;
  });
}

async function holdToRecord(nth, area) {
  await waitFor("the card's hold button", () => run(`return !!document.querySelector('button[aria-label="Hold to record"]')`));
  await promptPlaced(area);
  const hold = await middleOf('button[aria-label="Hold to record"]');
  xdotool("mousemove", hold.x, hold.y);
  xdotool("mousedown", 1);
  try {
    await waitFor(`the button held at ${hold.x},${hold.y}`, () =>
      run(`return document.querySelector('button[aria-label="Hold to record"]')?.dataset.holding === "true" ||
                  !document.querySelector('button[aria-label="Hold to record"]');`),
    );
    await waitFor("the recording to start", () => times(log(), "recording_started") >= nth, 20_000);
  } finally {
    xdotool("mouseup", 1);
  }
}

// The recording in `folder` once it is finished on disk, with every piece as long as it says.
async function finished(folder) {
  const manifest = await waitFor(`the recording in ${folder} finished`, () => {
    const json = JSON.parse(readFileSync(join(folder, "recording.json"), "utf8"));
    return json.finishedAtMs ? json : null;
  });
  check(manifest.pieces.length >= 1, `the recording in ${folder} has no pieces`);
  for (const piece of manifest.pieces) {
    check(statSync(join(folder, piece.file)).size === piece.bytes, `piece ${piece.file} is not ${piece.bytes} bytes`);
  }
  return manifest;
}

async function main() {
  step("starting the program through WebKitWebDriver");
  await startProgram();
  const tray = await waitFor("the tray icon registered", () => trayItem(), 30_000);

  step("a call app takes the microphone");
  const app = spawn("parecord", ["--record", "-d", "virtmic", "/dev/null"], { stdio: "ignore" });
  const calls = [app];
  let appGone = false;
  app.on("exit", () => (appGone = true));
  // The call: speech on both sides, into the microphone and out of the speakers, so the recording
  // hears both and shows no "silent" card.
  const speech = join(scratch, "speech.wav");
  sh("espeak-ng", "-s", "150", "-w", speech, "We are in the weekly call and talk about the numbers. ".repeat(40));
  const players = ["micfeed", "speakers"].map((sink) => spawn("paplay", ["-d", sink, speech], { stdio: "ignore" }));
  try {
    // The detector's 15 s and its polling, on a loaded machine.
    const prompt = await windowOf("prompt.html").catch(() => null);
    check(prompt, "no prompt window");
    await waitFor('the "ask" card', () => log().includes("prompt_show card=Ask"), 60_000);
    await switchTo(prompt);
    await waitFor("the card's hold button", () => run(`return !!document.querySelector('button[aria-label="Hold to record"]')`));
    const askText = await run("return document.querySelector('.card').textContent;");
    check(/pacat/.test(askText), `the "ask" card does not name pacat: ${askText}`);
    const menu = trayMenu(tray);
    check(menu[1]?.label === "Record pacat call", `the tray's second item: ${JSON.stringify(menu[1])}`);

    // The prompt window: 8 pixels inside the work area's right and bottom edges.
    const area = workArea();
    const card = await promptPlaced(area);
    step(`prompt at ${card.x},${card.y} ${card.width}x${card.height} in work area ${JSON.stringify(area)}`);
    shot("ask");

    step("holding the card's record button");
    // Every title the card shows from now on, in order.
    await run(`window.__titles = [];
      const note = () => {
        const title = document.querySelector(".card .font-semibold")?.textContent ?? "";
        if (window.__titles[window.__titles.length - 1] !== title) window.__titles.push(title);
      };
      note();
      new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });`);
    await holdToRecord(1, area);
    await waitFor('the "recording" card', async () => (await run("return window.__titles;")).includes("Recording"));
    const titles = await run("return window.__titles;");
    check(
      titles.slice(0, 3).join(" / ") === "Are you in a meeting? / Starting\u2026 / Recording",
      `the card's titles: ${JSON.stringify(titles)}`,
    );
    check(log().includes("prompt_show card=Recording"), "no recording card in the log");
    const folder = await waitFor("the recording folder", () => recordingFolder());

    step("the island at the top centre");
    const island = await windowOf("island.html");
    // Placed and fitted to its page: the X window is where the program says.
    const { placed, islandId } = await waitFor("the island placed", async () => {
      const rect = await windowRect();
      const id = near(rect.x, area.x + (area.width - rect.width) / 2) && near(rect.y, area.y + 8) && xWindowAt(rect);
      if (!id) throw new Error(`${JSON.stringify(rect)}; windows: ${quonWindows()}`);
      return { placed: rect, islandId: id };
    });
    await waitFor("the island's pill", () => run(`return !!document.querySelector('[role=group][aria-label="Recording"]')`));
    // The pill's left part, its red dot, away from its buttons.
    const pill = await middleOf('[role=group][aria-label="Recording"]');
    const grab = { x: Math.round(pill.x - pill.box.width / 2 + 21), y: pill.y };
    // The island on the screen: its dot is red in a screenshot.
    await waitFor("the island's red dot on the screen", () => {
      shot("recording");
      const [r, g] = pixel(join(shots, "road-recording.png"), grab.x, grab.y);
      return r > 150 && g < 120;
    });

    // Where the island is on the screen, fitted to its page.
    const home = outer(islandId);

    step("a quick flick on the pill leaves the island where it is");
    // Pressed, moved past the drag threshold and released at once: the press is over before the program
    // hears of the drag, so the pointer's later moves, with no button down, must not carry the island.
    const flick = grab;
    xdotool("mousemove", flick.x, flick.y);
    await sleep(300);  // resting on the pill first, as a hand does
    xdotool("mousedown", 1, "mousemove", flick.x + 12, flick.y + 8, "mouseup", 1);
    // The drag request may reach the program a while after the release, under load: the pointer keeps
    // moving for some seconds.
    let still = home;
    for (let i = 1; i <= 40 && still.x === home.x && still.y === home.y; i++) {
      xdotool("mousemove", flick.x + 12 + 3 * i, flick.y + 8 + 2 * i);
      await sleep(100);
      still = outer(islandId);
    }
    if (still.x !== home.x || still.y !== home.y) xdotool("click", 1);  // lets go of a stuck move
    check(still.x === home.x && still.y === home.y, `the island followed the pointer after the flick: ${JSON.stringify(still)}`);

    step("dragging the island by its pill");
    // The program's own placement is never saved: a move only counts 500 ms after it.
    await sleep(600);
    check(!existsSync(join(data, "island.json")), "island.json was written before any drag");
    xdotool("mousemove", grab.x, grab.y);
    xdotool("mousedown", 1);
    try {
      // A person's drag: the pointer keeps moving while the window manager takes the move over; the window
      // follows the motion from then on.
      let at = { ...grab };
      await waitFor("the island to follow the pointer", async () => {
        at = { x: at.x + 6, y: at.y + 4 };
        xdotool("mousemove", at.x, at.y);
        await sleep(50);
        return outer(islandId).x !== home.x;
      }, 15_000);
      for (let i = 0; i < 10; i++) {
        at = { x: at.x + 6, y: at.y + 4 };
        xdotool("mousemove", at.x, at.y);
        await sleep(30);
      }
    } finally {
      xdotool("mouseup", 1);
    }
    const saved = await waitFor("island.json", () => {
      try {
        const json = JSON.parse(readFileSync(join(data, "island.json"), "utf8"));
        const now = outer(islandId);
        return json.x === now.x && json.y === now.y ? json : null;
      } catch {
        return null;
      }
    });
    check(saved.x > home.x && saved.y > home.y, `the island did not move down and right: ${JSON.stringify(saved)} from ${home.x},${home.y}`);
    // GDK names monitors after their RandR outputs; on the Xvfb rig the one output is "screen".
    check(typeof saved.monitor === "string" && saved.monitor.length > 0, `island.json names no monitor: ${JSON.stringify(saved)}`);
    step(`island dragged to ${saved.x},${saved.y} on ${saved.monitor}`);

    step("the call app leaves");
    app.kill();
    await waitFor("the call app gone", () => appGone);
    // The end watcher looks every 5 s.
    await waitFor('the "saved" card', () => log().includes("prompt_show card=Saved"), 60_000);
    await waitFor("the island hidden", () => !mapped(islandId), 10_000);
    await switchTo(prompt);
    await waitFor("the card to say saved", () => run("return /saved/i.test(document.querySelector('.card')?.textContent ?? '');"));
    shot("saved");

    const manifest = await finished(folder);
    step(`recorded ${manifest.pieces.length} piece(s) in ${folder}`);

    step("the next call: the island shows at its saved place");
    // Another app: the same one is not offered again so soon after its call.
    const dialer = join(scratch, "dialer");
    copyFileSync("/usr/bin/pacat", dialer);
    chmodSync(dialer, 0o755);
    const next = spawn(dialer, ["--record", "-d", "virtmic", "/dev/null"], { stdio: "ignore" });
    calls.push(next);
    await waitFor('the next "ask" card', () => times(log(), "prompt_show card=Ask") >= 2, 60_000);
    check(/dialer/.test(log().split("prompt_show card=Ask").pop()), "the next card is not for the dialer");
    await switchTo(prompt);
    await holdToRecord(2, area);
    await waitFor("the island at its saved place", () => {
      const at = outer(islandId);
      if (!mapped(islandId) || at.x !== saved.x || at.y !== saved.y) throw new Error(`windows: ${quonWindows()}`);
      return true;
    });
    const second = await waitFor("the next recording folder", () => recordingFolders().find((path) => path !== folder));

    // A few seconds of the call on disk first: the island's clock counts them.
    await switchTo(island);
    await waitFor("three seconds recorded", () =>
      run(`const [h, m, s] = (document.querySelector('[data-testid=elapsed]')?.textContent ?? "0:0:0").split(":").map(Number);
           return h * 3600 + m * 60 + s >= 3;`),
    );

    step("quitting through the tray while it records");
    check(trayMenu(tray)[1]?.label === "Stop recording", `the tray's second item: ${JSON.stringify(trayMenu(tray)[1])}`);
    sh(panel, "click", tray.name, tray.path, "Quit Quon");
    await waitFor("the program gone", () => !trayOwner(tray), 30_000);
    check(log().includes("recording_stopped"), "the program did not stop the recording");
    const last = await finished(second);
    step(`the quit left ${last.pieces.length} piece(s) finished in ${second}`);
  } finally {
    for (const call of calls) call.kill();
    for (const player of players) player.kill();
  }

  await endSession(false);
  console.log("meeting_road: passed");
}

// Whether the tray item's bus name still has an owner.
function trayOwner(tray) {
  try {
    sh(panel, "menu", tray.name, tray.path);
    return true;
  } catch {
    return false;
  }
}

try {
  await main();
} catch (error) {
  console.error(`meeting_road: FAILED: ${error.stack ?? error}`);
  try {
    shot("failure");
  } catch {}
  // The whole screen's shot above is the failure's; the driver takes none.
  await endSession(false);
  process.exit(1);
}
