import { afterEach, describe, expect, it, vi } from "vitest";
import { ignoring, logIgnored } from "../src/shell/ignored";

afterEach(() => {
  vi.restoreAllMocks();
});

describe("ignored failures", () => {
  it("are logged at debug level with their label and reason", () => {
    const debug = vi.spyOn(console, "debug").mockImplementation(() => {});
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const reason = new Error("storage refused");
    logIgnored("theme storage", reason);
    expect(debug).toHaveBeenCalledExactlyOnceWith("[ignored] theme storage:", reason);
    expect(warn).not.toHaveBeenCalled();
    expect(error).not.toHaveBeenCalled();
  });

  it("leave out the text a parse error quotes", () => {
    const debug = vi.spyOn(console, "debug").mockImplementation(() => {});
    let reason: unknown;
    try {
      JSON.parse('{"token":"secret-value"');
    } catch (caught) {
      reason = caught;
    }
    logIgnored("stored session", reason);
    expect(debug).toHaveBeenCalledExactlyOnceWith("[ignored] stored session:", "malformed text");
  });

  it("never throw, whatever the reason", () => {
    vi.spyOn(console, "debug").mockImplementation(() => {});
    const unprintable = {
      toString() {
        throw new Error("no text");
      },
    };
    for (const reason of [undefined, null, "text", 7, unprintable, Object.create(null)]) {
      expect(() => logIgnored("any", reason)).not.toThrow();
      expect(() => ignoring("any")(reason)).not.toThrow();
    }
  });

  it("end a rejected promise with the fallback, or nothing without one", async () => {
    const debug = vi.spyOn(console, "debug").mockImplementation(() => {});
    await expect(Promise.reject(new Error("gone")).catch(ignoring("unlisten"))).resolves.toBeUndefined();
    await expect(Promise.reject("offline").catch(ignoring("account facts", null))).resolves.toBeNull();
    await expect(Promise.resolve(3).catch(ignoring("count", 1))).resolves.toBe(3);
    expect(debug.mock.calls).toEqual([
      ["[ignored] unlisten:", new Error("gone")],
      ["[ignored] account facts:", "offline"],
    ]);
  });
});
