// The desktop's small services for the main page: saving a file into Downloads, the update check, where
// the user is, the window-opened signal and outside links. Each is a thin layer over a native command or
// event; outside the shell each behaves so that the same page works in a browser.
import { inShell, installUpdate, openUrl, revealInFolder, updateStatus, type UpdateInfo } from "../../recorder";
import { listen } from "../../shell/bridge";
import { invoke } from "../../shell/commands";
import { UI_VERSION } from "../../shell/report";
import { EXTENSIONS } from "../sealed/sealed";

export const ONLY_DESKTOP = "Only in the desktop app.";
const UPDATES_OFF = "updates_off";
export const NO_UPDATE_CHECKS = "This build doesn't look for updates.";

/** The "x-file-name" header value: the name percent-encoded as a URI component. */
export const fileNameHeader = (name: string): string => encodeURIComponent(name);

/** Saves the bytes into Downloads (the native side cleans and de-duplicates the name) and reveals the file. */
export async function saveToDownloads(name: string, blob: Blob): Promise<string> {
  const bytes = new Uint8Array(await blob.arrayBuffer());
  const path = await invoke<unknown>("save_download", bytes, { headers: { "x-file-name": fileNameHeader(name) } });
  if (typeof path !== "string") throw "Malformed shell answer.";
  // The file is saved; not seeing it in the file manager is no failure.
  await revealInFolder(path).catch((reason) => console.warn("[files] the saved file wasn't shown", reason));
  return path;
}

/** Outside the shell: a download of the blob through the browser, its address released 10 s later. */
export function browserDownload(name: string, blob: Blob): void {
  const url = URL.createObjectURL(blob);
  const link = document.createElement("a");
  link.href = url;
  link.download = name;
  link.rel = "noopener";
  link.click();
  setTimeout(() => URL.revokeObjectURL(url), 10_000);
}

/** Saves through the shell when there is one, else downloads through the browser. */
export async function saveOrDownload(name: string, blob: Blob): Promise<"saved" | "downloaded"> {
  if (!inShell) {
    browserDownload(name, blob);
    return "downloaded";
  }
  await saveToDownloads(name, blob);
  return "saved";
}

// Characters no file name may hold on the desktops, and control characters: a run of them becomes one space.
const UNSAFE_NAME = /[\\/:*?"<>|\u0000-\u001f]+/g;
const LONGEST_TITLE = 120;

/** The title as the start of a file name: unsafe runs become one space, trimmed, `word` when empty, 120 at most. */
export function fileStem(title: string | null | undefined, word: string): string {
  const cleaned = (title ?? "").replace(UNSAFE_NAME, " ").trim();
  return [...(cleaned || word)].slice(0, LONGEST_TITLE).join("");
}

/** The extension of an audio type, or "audio" for a type without one. */
export const audioExtension = (type: string): string => EXTENSIONS[type] ?? "audio";

/** The download names of a recording's runs, in order: numbered from 1 when there are several. */
export function recordingFileNames(title: string | null | undefined, types: string[], word = "Recording"): string[] {
  const stem = fileStem(title, word);
  return types.map((type, index) => `${stem}${types.length > 1 ? ` (${index + 1})` : ""}.${audioExtension(type)}`);
}

/** Outside links the page opens: web pages and mail only. */
export const isOutsideLink = (address: string): boolean => /^(https?|mailto):/i.test(address);

export function openExternal(address: string): void {
  if (!isOutsideLink(address)) {
    console.warn("[links] not opened, not a web or mail address");
    return;
  }
  if (inShell) void openUrl(address).catch((reason) => console.warn("[links] not opened", reason));
  else window.open(address, "_blank", "noopener,noreferrer");
}

export type CheckResult =
  | { status: "ready"; version: string; install: () => Promise<void> }
  | { status: "current" }
  | { status: "failed"; message: string };

/** Whether the native update service already holds a downloaded update; it never starts a check itself. */
export async function checkForUpdates(
  status: () => Promise<UpdateInfo | null> = updateStatus,
  install = installUpdate,
): Promise<CheckResult> {
  if (!inShell) return { status: "failed", message: ONLY_DESKTOP };
  let info: UpdateInfo | null;
  try {
    info = await status();
  } catch (reason) {
    // A build without an update server never checks: saying "latest" would report a check never made.
    if (reason === UPDATES_OFF) return { status: "failed", message: NO_UPDATE_CHECKS };
    throw reason;
  }
  if (!info) return { status: "current" };
  return { status: "ready", version: info.version, install: () => install() };
}

export type RowState =
  | { kind: "idle" }
  | { kind: "checking" }
  | { kind: "current" }
  | { kind: "ready"; version: string; install: () => Promise<void> }
  | { kind: "failed"; message?: string }
  | { kind: "installing" }
  | { kind: "installFailed" };

/** The updates row's line of text and button in each state. */
export function updateRowView(state: RowState): {
  text: string;
  button: "Check" | "Restart to update";
  disabled: boolean;
} {
  switch (state.kind) {
    case "idle":
      return { text: "Updates install by themselves; check now if you like.", button: "Check", disabled: false };
    case "checking":
      return { text: "Checking…", button: "Check", disabled: true };
    case "current":
      return { text: "You have the latest version.", button: "Check", disabled: false };
    case "ready":
      return { text: `Version ${state.version} is ready.`, button: "Restart to update", disabled: false };
    case "failed":
      return { text: state.message || "Couldn't check. Try again later.", button: "Check", disabled: false };
    case "installing":
      return { text: "Restarting…", button: "Check", disabled: true };
    case "installFailed":
      return { text: "The update didn't install. Try again.", button: "Check", disabled: false };
  }
}

/** The row's press: a check from any state but ready, the install from ready. */
export async function pressUpdateRow(
  state: RowState,
  set: (next: RowState) => void,
  check = checkForUpdates,
): Promise<void> {
  if (state.kind === "ready") {
    set({ kind: "installing" });
    try {
      await state.install();
    } catch {
      set({ kind: "installFailed" });
    }
    return;
  }
  set({ kind: "checking" });
  try {
    const result = await check();
    if (result.status === "ready") set({ kind: "ready", version: result.version, install: result.install });
    else if (result.status === "current") set({ kind: "current" });
    else set({ kind: "failed", message: result.message });
  } catch {
    set({ kind: "failed" });
  }
}

export type Location = { lat: number; lng: number; accuracyM?: number };
export type LocateAnswer = Location | { error: string };

export const LOCATION_TEXTS = {
  denied: "Allow location to add a place where you are.",
  failed: "Couldn't find where you are. Try again.",
} as const;

export type Found = { location: Location } | { error: string };

interface Geolocation {
  getCurrentPosition(
    found: (position: { coords: { latitude: number; longitude: number; accuracy?: number } }) => void,
    failed: (error: { code: number }) => void,
    options: { enableHighAccuracy: boolean; timeout: number },
  ): void;
}

const PERMISSION_DENIED = 1;

/** Where the user is: the host's answer when it has one, else the web view's geolocation. */
export async function whereIsUser(
  locate: (() => Promise<LocateAnswer>) | undefined,
  geolocation: Geolocation | undefined,
): Promise<Found> {
  if (locate) {
    const answer = await locate().catch((): LocateAnswer => ({ error: "unavailable" }));
    if (!("error" in answer)) return { location: answer };
    if (answer.error === "denied") return { error: LOCATION_TEXTS.denied };
    if (answer.error !== "unsupported") return { error: LOCATION_TEXTS.failed };
  }
  if (!geolocation) return { error: LOCATION_TEXTS.failed };
  return new Promise((resolve) => {
    try {
      geolocation.getCurrentPosition(
        (position) =>
          resolve({
            location: {
              lat: position.coords.latitude,
              lng: position.coords.longitude,
              accuracyM: position.coords.accuracy,
            },
          }),
        (error) => resolve({ error: error.code === PERMISSION_DENIED ? LOCATION_TEXTS.denied : LOCATION_TEXTS.failed }),
        { enableHighAccuracy: true, timeout: 15_000 },
      );
    } catch {
      resolve({ error: LOCATION_TEXTS.failed });
    }
  });
}

/** The host adapter's desktop members. */
export interface DesktopServices {
  saveFile?: (name: string, blob: Blob) => Promise<void>;
  about: { version: string; checkForUpdates: () => Promise<CheckResult> };
  settingsSections: string[];
  locate?: () => Promise<LocateAnswer>;
  onWindowOpened: (callback: () => void) => Promise<() => void>;
  openExternal: (address: string) => void;
}

export function desktopServices(): DesktopServices {
  return {
    saveFile: inShell ? async (name, blob) => void (await saveToDownloads(name, blob)) : undefined,
    about: { version: UI_VERSION, checkForUpdates: () => checkForUpdates() },
    settingsSections: ["recording"],
    locate: inShell ? () => invoke<LocateAnswer>("location_now") : undefined,
    onWindowOpened: inShell ? (callback) => listen("window-opened", () => callback()) : () => Promise.resolve(() => {}),
    openExternal,
  };
}
