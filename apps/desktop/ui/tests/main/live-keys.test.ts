import { describe, expect, it, vi } from "vitest";
import { createKeySource, type KeySourceDeps } from "../../src/main/live/keys";
import { KeyRefusal } from "../../src/main/live/session";
import type { ServiceClient } from "../../src/main/api/schemas";

const ID = "0193b3c2-8f00-7000-8000-000000000001";
const DEVICE = "0190f2a4-5b6c-7d8e-9f01-23456789abcd";

function harness(answers: Record<string, Array<() => unknown>>, over: Partial<KeySourceDeps> = {}) {
  const calls: Array<[string, unknown]> = [];
  const answer = (name: string) => async (input: unknown) => {
    calls.push([name, input]);
    const next = answers[name]?.length > 1 ? answers[name].shift()! : answers[name]?.[0];
    if (!next) throw new Error(`no answer for ${name}`);
    return next();
  };
  const client = {
    keys: { current: answer("keys.current") },
    workspaces: { list: answer("workspaces.list") },
    recordings: { start: answer("recordings.start"), liveKey: answer("recordings.liveKey") },
  } as unknown as ServiceClient;
  const deps: KeySourceDeps = {
    client,
    recording: { recordingId: ID, dir: "/rec/a", continued: false, source: "mic", startedAtMs: 1_700_000_000_000 },
    registered: new Set(),
    registrations: new Map(),
    deviceId: async () => DEVICE,
    seal: vi.fn(async (_dir: string, keyVersion: number) => ({ keyVersion, sealed: "c2VhbGVk" })),
    takeWorkspace: vi.fn(() => "org-1" as string | null | undefined),
    ...over,
  };
  return { key: createKeySource(deps), calls, deps };
}

const accountKey = () => ({
  version: 2,
  algorithm: "x25519-hkdf-sha256-aes256gcm",
  publicKey: "AAAA",
  validUntil: new Date(),
});
const liveKey = () => ({ key: "k1", expiresAt: new Date(), maxSeconds: 60 });
const offline = () => {
  throw new TypeError("Failed to fetch");
};

describe("the key source", () => {
  it("registers once with the chosen workspace and then asks a live key per connection", async () => {
    const { key, calls, deps } = harness({
      "keys.current": [accountKey],
      "recordings.start": [() => ({ ok: true, capMs: 1 })],
      "recordings.liveKey": [liveKey],
    });
    expect(await key()).toBe("k1");
    expect(await key()).toBe("k1");
    expect(calls.map(([name]) => name)).toEqual([
      "keys.current",
      "recordings.start",
      "recordings.liveKey",
      "recordings.liveKey",
    ]);
    expect(calls[1][1]).toMatchObject({
      id: ID,
      deviceId: DEVICE,
      title: "",
      kind: "meeting",
      source: "mic",
      language: "auto",
      organizationId: "org-1",
      sealedKey: { keyVersion: 2 },
      location: null,
      eventId: null,
      late: false,
    });
    expect(deps.seal).toHaveBeenCalledWith("/rec/a", 2, "AAAA");
    expect(deps.registered.has(ID)).toBe(true);
  });

  it("tries a registration that failed on the network again, still with the chosen workspace", async () => {
    const { key, calls, deps } = harness({
      "keys.current": [accountKey],
      "recordings.start": [offline, () => ({ ok: true, capMs: 1 })],
      "recordings.liveKey": [liveKey],
    });
    await expect(key()).rejects.toThrow("Failed to fetch");
    expect(await key()).toBe("k1");
    expect(
      calls
        .filter(([name]) => name === "recordings.start")
        .map(([, input]) => (input as { organizationId: string }).organizationId),
    ).toEqual(["org-1", "org-1"]);
    expect(deps.takeWorkspace).toHaveBeenCalledTimes(1);
  });

  it("keeps a refused registration refused without asking again", async () => {
    const { key, calls } = harness({
      "keys.current": [accountKey],
      "recordings.start": [() => ({ error: "forbidden" })],
      "recordings.liveKey": [liveKey],
    });
    await expect(key()).rejects.toBeInstanceOf(KeyRefusal);
    await expect(key()).rejects.toBeInstanceOf(KeyRefusal);
    expect(calls.filter(([name]) => name === "recordings.start")).toHaveLength(1);
  });

  it("refuses with the service's rate refusal of the live key, and skips the registration of a continued recording", async () => {
    const { key, calls } = harness(
      { "recordings.liveKey": [() => ({ error: "rate" })] },
      { recording: { recordingId: ID, dir: "/rec/a", continued: true, source: "mic", startedAtMs: 0 } },
    );
    const refusal = await key().catch((reason) => reason);
    expect(refusal).toBeInstanceOf(KeyRefusal);
    expect(refusal.refusal).toEqual({ error: "rate" });
    expect(calls.map(([name]) => name)).toEqual(["recordings.liveKey"]);
  });

  it("uses the active workspace when none was chosen", async () => {
    const { key, calls } = harness(
      {
        "keys.current": [accountKey],
        "workspaces.list": [
          () => [
            { organizationId: null, name: "Personal", role: null, active: false },
            { organizationId: "org-2", name: "Team", role: "member", active: true },
          ],
        ],
        "recordings.start": [() => ({ ok: true, capMs: 1 })],
        "recordings.liveKey": [liveKey],
      },
      { takeWorkspace: () => undefined },
    );
    await key();
    expect((calls.find(([name]) => name === "recordings.start")![1] as { organizationId: string }).organizationId).toBe(
      "org-2",
    );
  });
});
