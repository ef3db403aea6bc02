import { afterEach, describe, expect, it, vi } from "vitest";
import { freshShell, leaveShell, replyHandler } from "./shell";

afterEach(() => {
  leaveShell();
  vi.unstubAllGlobals();
});

describe("inShell", () => {
  it("is false without the shell's marker", async () => {
    vi.resetModules();
    const bridge = await import("../src/shell/bridge");
    expect(bridge.inShell).toBe(false);
    await expect(bridge.invoke("recording_status")).rejects.toBe("Not running inside the Quon shell.");
  });

  it("is true with it", async () => {
    const { bridge } = await freshShell();
    expect(bridge.inShell).toBe(true);
  });
});

describe("invoke over the reply handler", () => {
  it("answers JSON, raw bytes and errors from the envelope", async () => {
    const { bridge } = await freshShell({
      answers: {
        recording_status: { json: { paused: false } },
        upload_piece: { bytes: "AAEC/w==" },
        stop_recording: { error: "Not recording." },
      },
    });
    await expect(bridge.invoke("recording_status")).resolves.toEqual({ paused: false });
    await expect(bridge.invoke("upload_piece", { dir: "d", seq: 0 })).resolves.toEqual(new Uint8Array([0, 1, 2, 255]));
    await expect(bridge.invoke("stop_recording")).rejects.toBe("Not recording.");
  });

  it("sends the command and its arguments as JSON text", async () => {
    const { bridge } = await freshShell();
    const postMessage = vi.spyOn(replyHandler(), "postMessage");
    await bridge.invoke("prompt_fit", { height: 24 });
    await bridge.invoke("prompt_state");
    expect(postMessage.mock.calls).toEqual([
      [JSON.stringify({ cmd: "prompt_fit", args: { height: 24 } })],
      [JSON.stringify({ cmd: "prompt_state", args: {} })],
    ]);
  });

  it("turns a rejected message and a malformed answer into error texts", async () => {
    const { bridge } = await freshShell();
    const handler = replyHandler();
    vi.spyOn(handler, "postMessage").mockRejectedValueOnce(new Error("handler gone"));
    await expect(bridge.invoke("x")).rejects.toBe("handler gone");
    vi.spyOn(handler, "postMessage").mockResolvedValueOnce({ ok: true });
    await expect(bridge.invoke("x")).rejects.toBe("Malformed shell answer.");
    vi.spyOn(handler, "postMessage").mockResolvedValueOnce("{not json");
    await expect(bridge.invoke("x")).rejects.toBe("Malformed shell answer.");
  });
});

describe("invoke with a raw body", () => {
  it("posts the bytes with their headers to the IPC scheme", async () => {
    const { bridge } = await freshShell();
    const fetch = vi.fn(
      async () =>
        new Response(JSON.stringify("/home/u/Downloads/a.txt"), {
          status: 200,
          headers: { "Content-Type": "application/json" },
        }),
    );
    vi.stubGlobal("fetch", fetch);
    const body = new Uint8Array([104, 105]);
    const answer = await bridge.invoke("save_download", body, { headers: { "x-file-name": "a%20b.txt" } });
    expect(answer).toBe("/home/u/Downloads/a.txt");
    expect(fetch).toHaveBeenCalledWith("quon-ipc://localhost/save_download", {
      method: "POST",
      body,
      headers: { "Content-Type": "application/octet-stream", "x-file-name": "a%20b.txt" },
    });
  });

  it("sends a Blob as its bytes", async () => {
    const { bridge } = await freshShell();
    const fetch = vi.fn(async (_url: string, init: RequestInit) => {
      expect(init.body).toBeInstanceOf(ArrayBuffer);
      expect(Array.from(new Uint8Array(init.body as ArrayBuffer))).toEqual([0, 255, 7]);
      return new Response(JSON.stringify("/home/u/Downloads/b.bin"), {
        status: 200,
        headers: { "Content-Type": "application/json" },
      });
    });
    vi.stubGlobal("fetch", fetch);
    const blob = new Blob([new Uint8Array([0, 255, 7])]);
    await expect(bridge.invoke("save_download", blob, { headers: { "x-file-name": "b.bin" } })).resolves.toBe(
      "/home/u/Downloads/b.bin",
    );
    expect(fetch).toHaveBeenCalledTimes(1);
  });

  it("answers raw bytes and rejects with the error body", async () => {
    const { bridge } = await freshShell();
    vi.stubGlobal(
      "fetch",
      vi.fn(
        async () =>
          new Response(new Uint8Array([7, 8]), {
            status: 200,
            headers: { "Content-Type": "application/octet-stream" },
          }),
      ),
    );
    await expect(bridge.invoke("echo", new Uint8Array([1]))).resolves.toEqual(new Uint8Array([7, 8]));
    vi.stubGlobal(
      "fetch",
      vi.fn(async () => new Response("Expected the file's bytes.", { status: 400 })),
    );
    await expect(bridge.invoke("save_download", new Uint8Array())).rejects.toBe("Expected the file's bytes.");
  });
});

describe("listen", () => {
  it("delivers payloads until unsubscribed and keeps other handlers going when one throws", async () => {
    const { standIn, bridge } = await freshShell();
    const seen: unknown[] = [];
    const failing = vi.fn(() => {
      throw new Error("handler fault");
    });
    const quiet = vi.spyOn(console, "error").mockImplementation(() => {});
    await bridge.listen("prompt:update", failing);
    const stop = await bridge.listen("prompt:update", (event) => seen.push(event));
    standIn.emit("prompt:update", { seq: 1, card: null }, "prompt");
    standIn.emit("other", 1);
    expect(seen).toEqual([{ event: "prompt:update", payload: { seq: 1, card: null } }]);
    expect(quiet).toHaveBeenCalled();
    stop();
    stop();
    standIn.emit("prompt:update", { seq: 2, card: null });
    expect(seen).toHaveLength(1);
    expect(standIn.argsOf("plugin:event|unlisten")).toHaveLength(1);
  });

  it("rejects with the error text and delivers nothing when the shell refuses", async () => {
    const { standIn, bridge } = await freshShell({ answers: { "plugin:event|listen": { error: "refused" } } });
    const handler = vi.fn();
    await expect(bridge.listen("prompt:update", handler)).rejects.toBe("refused");
    standIn.emit("prompt:update", {});
    expect(handler).not.toHaveBeenCalled();
  });
});
