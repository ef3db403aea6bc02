import { afterEach, describe, expect, it, vi } from "vitest";
import { formatElapsed, levelToMeter } from "../src/recorder/recorder";
import { freshShell, leaveShell, replyHandler, settle } from "./shell";

afterEach(leaveShell);

describe("levelToMeter", () => {
  it.each([
    [0, 0],
    [-0.5, 0],
    [Number.NaN, 0],
    [1, 1],
    [2, 1],
    [0.1, 2 / 3],
    [0.0316227766, 0.5],
    [0.001, 0],
    [0.0005, 0],
  ])("peak %f reads %f", (peak, meter) => {
    expect(levelToMeter(peak)).toBeCloseTo(meter, 6);
  });
});

describe("formatElapsed", () => {
  it.each([
    [0, "00:00:00"],
    [999, "00:00:00"],
    [1000, "00:00:01"],
    [65_000, "00:01:05"],
    [3_599_999, "00:59:59"],
    [3_600_000, "01:00:00"],
    [3_723_000, "01:02:03"],
    [359_999_999, "99:59:59"],
    [360_000_000, "100:00:00"],
  ])("%d ms reads %s", (ms, text) => {
    expect(formatElapsed(ms)).toBe(text);
  });
});

describe("wrappers", () => {
  it("send the command's name and arguments and pass errors through unchanged", async () => {
    const { standIn, recorder } = await freshShell({ answers: { stop_recording: { error: "Not recording." } } });
    await recorder.pauseRecording(true);
    await recorder.startRecording("mic", null);
    await recorder.revealInFolder("/rec/a");
    await recorder.revealInFolder(["/rec/a", "/rec/b"]);
    await recorder.openUrl("https://example.org");
    expect(standIn.calls).toEqual([
      { cmd: "pause_recording", args: { paused: true } },
      { cmd: "start_recording", args: { source: "mic", device: null, into: null } },
      { cmd: "plugin:opener|reveal_item_in_dir", args: { paths: ["/rec/a"] } },
      { cmd: "plugin:opener|reveal_item_in_dir", args: { paths: ["/rec/a", "/rec/b"] } },
      { cmd: "plugin:opener|open_url", args: { url: "https://example.org" } },
    ]);
    await expect(recorder.stopRecording()).rejects.toBe("Not recording.");
  });

  it("start dragging names the page's own window", async () => {
    const { standIn, recorder } = await freshShell({ label: "island" });
    await recorder.currentWindow().startDragging();
    expect(standIn.calls).toEqual([{ cmd: "plugin:window|start_dragging", args: { label: "island" } }]);
  });
});

describe("listenRecorder", () => {
  const handlers = () => ({
    started: vi.fn(),
    stopped: vi.fn(),
    level: vi.fn(),
    piece: vi.fn(),
    status: vi.fn(),
    paused: vi.fn(),
  });

  it("answers only once all eight subscriptions stand", async () => {
    const { standIn, recorder } = await freshShell({ hold: ["plugin:event|listen"] });
    const given = handlers();
    let answered = false;
    const subscription = recorder.listenRecorder(given).then((stop) => {
      answered = true;
      return stop;
    });
    await settle();
    expect(standIn.listening().sort()).toEqual([
      "recorder:level",
      "recorder:paused",
      "recorder:piece",
      "recorder:started",
      "recorder:status",
      "recorder:stopped",
      "ui:confirm-finish",
      "ui:confirm-start",
    ]);
    for (let i = 0; i < 7; i++) standIn.release("plugin:event|listen");
    await settle();
    expect(answered).toBe(false);

    // An event for a subscription already made is delivered meanwhile.
    standIn.emit("recorder:level", { elapsedMs: 100, mic: 0.5, system: null });
    expect(given.level).toHaveBeenCalledWith({ elapsedMs: 100, mic: 0.5, system: null });

    standIn.release("plugin:event|listen");
    const stop = await subscription;
    expect(answered).toBe(true);

    standIn.emit("recorder:paused", true);
    expect(given.paused).toHaveBeenCalledWith(true);
    stop();
    expect(standIn.listening()).toEqual([]);
    standIn.emit("recorder:paused", false);
    expect(given.paused).toHaveBeenCalledTimes(1);
  });

  it("fails and ends the subscriptions it made when one of them is refused", async () => {
    const { standIn, recorder } = await freshShell();
    const handler = replyHandler();
    const answer = handler.postMessage.bind(handler);
    vi.spyOn(handler, "postMessage").mockImplementation((text) =>
      text.includes('"event":"recorder:piece"')
        ? Promise.resolve(JSON.stringify({ ok: false, error: "refused" }))
        : answer(text),
    );
    const given = handlers();
    await expect(recorder.listenRecorder(given)).rejects.toBe("refused");
    expect(standIn.argsOf("plugin:event|unlisten")).toHaveLength(7);
    standIn.emit("recorder:paused", true);
    standIn.emit("recorder:piece", {});
    expect(given.paused).not.toHaveBeenCalled();
    expect(given.piece).not.toHaveBeenCalled();
  });

  it("leaves out the optional handlers without failing", async () => {
    const { standIn, recorder } = await freshShell();
    const given = { started: vi.fn(), stopped: vi.fn(), level: vi.fn(), piece: vi.fn(), status: vi.fn() };
    await recorder.listenRecorder(given);
    standIn.emit("recorder:paused", true);
    standIn.emit("ui:confirm-start");
    standIn.emit("recorder:started", { recordingId: "r" });
    expect(given.started).toHaveBeenCalledWith({ recordingId: "r" });
  });
});
