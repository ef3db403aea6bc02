import { afterEach, describe, expect, it, vi } from "vitest";
import { freshShell, leaveShell, settle } from "../shell";
import {
  fileNameHeader,
  isOutsideLink,
  pressUpdateRow,
  recordingFileNames,
  updateRowView,
  whereIsUser,
  LOCATION_TEXTS,
  type RowState,
} from "../../src/main/services/desktop";
import { gateShows, gateStep, initialGate, updateNoteView, type GateInput } from "../../src/main/desktop/updates";
import { MeetingsModel, meetingRows, MEETING_TEXTS } from "../../src/main/desktop/meetings";
import { arrivalDue, type ArrivalCheck } from "../../src/main/desktop/arrival";
import type { Settings } from "../../src/recorder";

afterEach(() => {
  leaveShell();
  vi.unstubAllGlobals();
});

describe("saving a file", () => {
  it("percent-encodes the name as a URI component", () => {
    expect(fileNameHeader("Q3: plan/notes.txt")).toBe("Q3%3A%20plan%2Fnotes.txt");
    expect(fileNameHeader("-_.!~*'()")).toBe("-_.!~*'()");
    expect(fileNameHeader("Über.txt")).toBe("%C3%9Cber.txt");
  });

  it("sends the raw body with the header, then reveals the answered path; a failed reveal is ignored", async () => {
    const { standIn } = await freshShell({
      answers: { "plugin:opener|reveal_item_in_dir": { error: "no file manager" } },
    });
    const fetch = vi.fn(
      async (_url: string, _init: RequestInit) =>
        new Response(JSON.stringify("/home/u/Downloads/Q3 plan notes.txt"), {
          status: 200,
          headers: { "Content-Type": "application/json" },
        }),
    );
    vi.stubGlobal("fetch", fetch);
    const { saveToDownloads } = await import("../../src/main/services/desktop");
    await expect(saveToDownloads("Q3: plan/notes.txt", new Blob([new Uint8Array([1, 2, 3])]))).resolves.toBe(
      "/home/u/Downloads/Q3 plan notes.txt",
    );
    const [url, init] = fetch.mock.calls[0];
    expect(url).toBe("quon-ipc://localhost/save_download");
    expect([...new Uint8Array(init.body as ArrayBuffer)]).toEqual([1, 2, 3]);
    expect((init.headers as Record<string, string>)["x-file-name"]).toBe("Q3%3A%20plan%2Fnotes.txt");
    expect(standIn.argsOf("plugin:opener|reveal_item_in_dir")).toEqual([
      { paths: ["/home/u/Downloads/Q3 plan notes.txt"] },
    ]);
  });

  it("fails with the native text when the save fails", async () => {
    await freshShell();
    vi.stubGlobal(
      "fetch",
      vi.fn(async () => new Response("No file name.", { status: 400 })),
    );
    const { saveToDownloads } = await import("../../src/main/services/desktop");
    await expect(saveToDownloads("a", new Blob(["x"]))).rejects.toBe("No file name.");
  });
});

describe("download names of a recording", () => {
  const long = "x".repeat(130);
  it.each([
    ["a/b", ["audio/ogg", "audio/ogg"], ["a b (1).ogg", "a b (2).ogg"]],
    ["a/b", ["audio/ogg"], ["a b.ogg"]],
    ["", ["audio/ogg"], ["Recording.ogg"]],
    [null, ["audio/webm"], ["Recording.webm"]],
    ['  a\\\\::b*?"<>|c\u0001 ', ["audio/mp4"], ["a b c.m4a"]],
    ["notes", ["application/octet-stream"], ["notes.audio"]],
    [long, ["audio/ogg", "audio/flac"], [`${"x".repeat(120)} (1).ogg`, `${"x".repeat(120)} (2).flac`]],
  ])("%j of %j gives %j", (title, types, names) => {
    expect(recordingFileNames(title, types)).toEqual(names);
  });
});

describe("outside links", () => {
  it.each([
    ["https://quon.app/help", true],
    ["http://example.com", true],
    ["mailto:ada@example.com?subject=Hi", true],
    ["tel:+123", false],
    ["file:///etc/passwd", false],
    ["javascript:alert(1)", false],
    ["/app/recordings", false],
  ])("%s opens: %s", (address, opens) => expect(isOutsideLink(address)).toBe(opens));

  it("opens mail links through the opener and ignores tel and file", async () => {
    const { standIn } = await freshShell();
    const { openExternal } = await import("../../src/main/services/desktop");
    openExternal("mailto:ada@example.com");
    openExternal("tel:+123");
    openExternal("file:///etc/passwd");
    await settle();
    expect(standIn.argsOf("plugin:opener|open_url")).toEqual([{ url: "mailto:ada@example.com" }]);
  });
});

describe("the updates row", () => {
  const install = async () => {};
  it.each<[RowState, string, string, boolean]>([
    [{ kind: "idle" }, "Updates install by themselves; check now if you like.", "Check", false],
    [{ kind: "checking" }, "Checking…", "Check", true],
    [{ kind: "current" }, "You have the latest version.", "Check", false],
    [{ kind: "ready", version: "0.3.0", install }, "Version 0.3.0 is ready.", "Restart to update", false],
    [{ kind: "failed", message: "Only in the desktop app." }, "Only in the desktop app.", "Check", false],
    [{ kind: "failed" }, "Couldn't check. Try again later.", "Check", false],
    [{ kind: "installing" }, "Restarting…", "Check", true],
    [{ kind: "installFailed" }, "The update didn't install. Try again.", "Check", false],
  ])("%j", (state, text, button, disabled) => {
    expect(updateRowView(state)).toEqual({ text, button, disabled });
  });

  it("checks, installs, and shows a failed install or a thrown check", async () => {
    const states: RowState[] = [];
    const set = (s: RowState) => states.push(s);
    await pressUpdateRow({ kind: "idle" }, set, async () => ({
      status: "ready",
      version: "0.3.0",
      install: () => Promise.reject("No update is ready."),
    }));
    const ready = states.at(-1)!;
    expect(ready.kind).toBe("ready");
    await pressUpdateRow(ready, set);
    await pressUpdateRow({ kind: "current" }, set, () => Promise.reject(new Error("x")));
    expect(states.map((s) => s.kind)).toEqual([
      "checking",
      "ready",
      "installing",
      "installFailed",
      "checking",
      "failed",
    ]);
  });

  it("answers from update_status in the shell, and failed outside it", async () => {
    vi.resetModules();
    const { checkForUpdates: outside } = await import("../../src/main/services/desktop");
    await expect(outside()).resolves.toEqual({ status: "failed", message: "Only in the desktop app." });
    const { standIn } = await freshShell({ answers: { update_status: { json: null } } });
    const { checkForUpdates } = await import("../../src/main/services/desktop");
    await expect(checkForUpdates()).resolves.toEqual({ status: "current" });
    standIn.answer("update_status", { json: { version: "0.3.0", notes: null, required: false } });
    const result = await checkForUpdates();
    expect(result).toMatchObject({ status: "ready", version: "0.3.0" });
    standIn.answer("update_install", { error: "No update is ready." });
    await expect((result as { install: () => Promise<void> }).install()).rejects.toBe("No update is ready.");
    // A build without an update server: the check was never made, so it is not reported as current.
    standIn.answer("update_status", { error: "updates_off" });
    await expect(checkForUpdates()).resolves.toEqual({
      status: "failed",
      message: "This build doesn't look for updates.",
    });
    standIn.answer("update_status", { error: "the shell is gone" });
    await expect(checkForUpdates()).rejects.toBe("the shell is gone");
  });
});

describe("the update note", () => {
  const info = { version: "0.3.0", notes: null, required: false };
  it.each([
    [info, false, null, { title: "Quon 0.3.0 is ready", body: "Restart to update.", disabled: false, closable: true }],
    [{ ...info, notes: "Faster export." }, false, null, { body: "Faster export." }],
    [
      { ...info, required: true },
      true,
      null,
      {
        title: "Update required: Quon 0.3.0",
        body: "It installs after this recording: updating restarts the app.",
        disabled: true,
        closable: false,
      },
    ],
    [
      info,
      false,
      "Finish the recording first; the update restarts the app.",
      {
        title: "The update didn't install",
        body: "Finish the recording first; the update restarts the app.",
        button: "Download from quon.app",
        failed: true,
      },
    ],
  ])("%j while recording %s, failure %j", (ready, recording, failure, view) => {
    expect(updateNoteView(ready, recording, failure, "https://quon.app")).toMatchObject(view);
  });
});

describe("the required-update screen's gate", () => {
  const required = { version: "0.3.0", notes: null, required: true };
  const run = (inputs: GateInput[]) => inputs.reduce(gateStep, initialGate);
  it.each<[string, GateInput[], boolean]>([
    ["waits for the recording status", [{ kind: "statusAnswer", info: required }], false],
    [
      "shows with no recording",
      [
        { kind: "statusAnswer", info: required },
        { kind: "recordingAnswer", running: false },
      ],
      true,
    ],
    [
      "not for an update that isn't required",
      [
        { kind: "statusAnswer", info: { ...required, required: false } },
        { kind: "recordingAnswer", running: false },
      ],
      false,
    ],
    [
      "waits for the stop",
      [
        { kind: "updateReady", info: required },
        { kind: "recordingAnswer", running: true },
      ],
      false,
    ],
    [
      "shows after the stop",
      [{ kind: "updateReady", info: required }, { kind: "recordingAnswer", running: true }, { kind: "stopped" }],
      true,
    ],
    [
      "a late recording answer loses to the stop",
      [{ kind: "statusAnswer", info: required }, { kind: "stopped" }, { kind: "recordingAnswer", running: true }],
      true,
    ],
    [
      "a late recording answer loses to the start",
      [{ kind: "statusAnswer", info: required }, { kind: "started" }, { kind: "recordingAnswer", running: false }],
      false,
    ],
    [
      "a late status answer loses to the event",
      [
        { kind: "updateReady", info: required },
        { kind: "statusAnswer", info: null },
        { kind: "recordingAnswer", running: false },
      ],
      true,
    ],
  ])("%s", (_, inputs, shows) => expect(gateShows(run(inputs))).toBe(shows));
});

describe("the meeting settings", () => {
  const settings: Settings = {
    detectMeetings: true,
    respectFocus: true,
    ignoredApps: [
      { id: "zoom", name: "Zoom" },
      { id: "slack", name: "Slack" },
    ],
    alwaysAskApps: [{ id: "teams", name: "Teams" }],
  };

  it("shows a change at once, sends it whole and rolls back on failure", async () => {
    let fail: (reason: string) => void = () => {};
    const save = vi.fn((_: Settings) => new Promise<unknown>((_, reject) => (fail = reject)));
    const model = new MeetingsModel({ read: async () => settings, save });
    await model.load();
    const change = model.change("detectMeetings", false);
    const rows = meetingRows(model.state.settings!);
    expect(rows.detect).toEqual({ checked: false, disabled: false });
    expect(rows.focus).toEqual({ checked: true, disabled: true });
    expect(save).toHaveBeenCalledWith({ ...settings, detectMeetings: false });
    expect(save.mock.calls[0][0].alwaysAskApps).toBe(settings.alwaysAskApps);
    fail("No config folder.");
    await change;
    expect(model.state).toEqual({ settings, error: MEETING_TEXTS.notSaved });
    expect(meetingRows(model.state.settings!).focus).toEqual({ checked: true, disabled: false });
  });

  it("takes the saved answer and every event; a failed read leaves the placeholders", async () => {
    const model = new MeetingsModel({
      read: () => Promise.reject("No config folder."),
      save: async (s) => ({ ...s, ignoredApps: [] }),
    });
    await model.load();
    expect(model.state).toEqual({ settings: null, error: "Couldn't read the meeting settings" });
    const malformed = new MeetingsModel({ read: async () => null as unknown as Settings, save: async () => null });
    await malformed.load();
    expect(malformed.state.error).toBe("Couldn't read the meeting settings");
    model.heard(settings);
    expect(meetingRows(model.state.settings!).ignored).toBe("Zoom, Slack");
    await model.change("respectFocus", false);
    expect(model.state.settings).toEqual({ ...settings, respectFocus: false, ignoredApps: [] });
    expect(meetingRows(model.state.settings!).ignored).toBe("None");
  });
});

describe("where the user is", () => {
  type Outcome = { ok: { latitude: number; longitude: number } } | { code: number } | "throws";
  const geo = (outcome: Outcome) => {
    const calls: unknown[] = [];
    return {
      calls,
      getCurrentPosition(
        found: (p: { coords: { latitude: number; longitude: number } }) => void,
        failed: (e: { code: number }) => void,
        options: unknown,
      ) {
        calls.push(options);
        if (outcome === "throws") throw new Error("no");
        if ("ok" in outcome) found({ coords: outcome.ok });
        else failed(outcome);
      },
    };
  };
  const here = { ok: { latitude: 52.5, longitude: 13.4 } };
  it.each<[string, (() => Promise<unknown>) | undefined, Outcome | undefined, unknown, boolean]>([
    [
      "desktop: unsupported falls back to the web view",
      async () => ({ error: "unsupported" }),
      here,
      { location: { lat: 52.5, lng: 13.4 } },
      true,
    ],
    ["no locate: the web view", undefined, here, { location: { lat: 52.5, lng: 13.4 } }, true],
    [
      "a native location",
      async () => ({ lat: 1, lng: 2, accuracyM: 5 }),
      here,
      { location: { lat: 1, lng: 2, accuracyM: 5 } },
      false,
    ],
    ["native denied", async () => ({ error: "denied" }), here, { error: LOCATION_TEXTS.denied }, false],
    ["native other error", async () => ({ error: "timeout" }), here, { error: LOCATION_TEXTS.failed }, false],
    [
      "a failing locate doesn't ask the web view",
      () => Promise.reject("gone"),
      here,
      { error: LOCATION_TEXTS.failed },
      false,
    ],
    ["web view refused", undefined, { code: 1 }, { error: LOCATION_TEXTS.denied }, true],
    ["web view timed out", undefined, { code: 3 }, { error: LOCATION_TEXTS.failed }, true],
    ["web view throws", undefined, "throws", { error: LOCATION_TEXTS.failed }, true],
    ["no geolocation", undefined, undefined, { error: LOCATION_TEXTS.failed }, false],
  ])("%s", async (_, locate, outcome, expected, asked) => {
    const g = outcome === undefined ? undefined : geo(outcome);
    const found = await whereIsUser(locate as never, g);
    expect(found).toMatchObject(expected as object);
    expect(g?.calls ?? []).toEqual(asked ? [{ enableHighAccuracy: true, timeout: 15_000 }] : []);
  });
});

describe("the arrival greeting", () => {
  const base: ArrivalCheck = { again: false, screen: "home", recording: false, onboarded: true, opened: false };
  it.each([
    ["the first Home of the page", {}, true],
    ["a Home after it played", { opened: true }, false],
    ["the window opened again on Home", { again: true, opened: true }, true],
    ["the window opened again on another screen", { again: true, opened: true, screen: "recordings" }, false],
    ["the window opened again while recording", { again: true, opened: true, recording: true }, false],
    ["the window opened again before onboarding ends", { again: true, opened: true, onboarded: false }, false],
    ["the first Home while recording", { recording: true }, false],
  ])("%s: %s", (_, change, plays) => {
    expect(arrivalDue({ ...base, ...change })).toBe(plays);
  });
});
