// The upload road against the stand-in service in this process and the stand-in bridge's folder tree.
import { randomUUID } from "node:crypto";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { StandInService } from "../../test-support/service/server";
import { StandInFolders, UPLOAD_COMMANDS } from "../../test-support/stand-in-folders";
import { freshShell, leaveShell, type StandIn } from "../shell";

const EMAIL = "ada@example.com";
const OTHER = "bob@example.com";
const DEVICE = "0190f2a4-5b6c-7d8e-9f01-23456789abcd";
const OTHER_DEVICE = "0190f2a4-0000-7d8e-9f01-23456789abcd";

const service = new StandInService();
let base = "";
let folders: StandInFolders;
let standIn: StandIn;
let token: string | null;

async function control(name: string, body: unknown = {}): Promise<unknown> {
  const response = await fetch(`${base}/__stand-in/${name}`, { method: "POST", body: JSON.stringify(body) });
  return response.json();
}

async function accountId(email = EMAIL): Promise<string> {
  const answer = await fetch(`${base}/rpc/me/get`, {
    method: "POST",
    headers: { authorization: `Bearer ${await session(email)}` },
    body: "{}",
  });
  return ((await answer.json()) as { id: string }).id;
}

async function session(email: string): Promise<string> {
  return ((await control("session", { email })) as { token: string }).token;
}

async function road(options: { busy?: (id: string) => boolean } = {}) {
  const shell = await freshShell({ delegate: UPLOAD_COMMANDS });
  standIn = shell.standIn;
  (globalThis as Record<string, unknown>).__standInDelegate = (cmd: string, args: Record<string, unknown>) =>
    folders.handle(cmd, args);
  const { makeClient, rpcCall } = await import("../../src/main/api/client");
  const native = await import("../../src/main/upload/native");
  const { createDesktopStore } = await import("../../src/main/upload/desktop-store");
  const { createPass } = await import("../../src/main/upload/pass");
  const { createUploader } = await import("../../src/main/upload/uploader");
  const { MarkQueue } = await import("../../src/main/upload/mark-queue");
  const client = makeClient(
    rpcCall({ base, sessionToken: async () => token, onUnauthorized: () => {}, count: () => {} }),
  );
  const store = createDesktopStore({ client, native });
  const put = async (url: string, headers: Record<string, string>, body: Uint8Array) =>
    (await fetch(url, { method: "PUT", headers, body: body as BodyInit })).status;
  const counted: number[] = [];
  const pass = createPass({ client, store, put, count: (n) => counted.push(n), busy: options.busy });
  const queue = new MarkQueue();
  const uploader = createUploader({ client, pass, queue, native, signedIn: async () => token !== null });
  return { client, store, pass, uploader, queue, counted };
}

const rpcCalls = async (path: string) =>
  ((await control("calls")) as Array<{ path: string; input: Record<string, unknown> }>)
    .filter((c) => c.path === path)
    .map((c) => c.input);
const bytesOf = (n: number, fill: number) => Buffer.alloc(n, fill);

beforeAll(async () => {
  base = await service.start();
});
afterAll(() => service.stop());

beforeEach(async () => {
  await control("reset");
  await control("account", { email: EMAIL });
  await control("account", { email: OTHER });
  token = await session(EMAIL);
  folders = new StandInFolders();
});

afterEach(() => {
  folders.dispose();
  leaveShell();
  vi.restoreAllMocks();
  vi.useRealTimers();
});

/** The recorder's start of a run that continues a recording of 30 s, in `dir`. */
function continuedRun(recordingId: string, dir: string) {
  return {
    recordingId,
    run: 1,
    continued: true,
    fromMs: 30_000,
    title: null,
    dir,
    source: "mic" as const,
    sampleRate: 48000,
    channels: 1,
    pieceSeconds: 30,
    startedAtMs: Date.now(),
    origin: { kind: "manual" as const },
    paused: false,
  };
}

describe("the pass", () => {
  it("does nothing while nobody is signed in", async () => {
    folders.record({ pieces: [bytesOf(10, 1)] });
    token = null;
    const { uploader } = await road();
    expect(await uploader.kick()).toBeNull();
    expect(folders.calls).toEqual([]);
  });

  it("stamps a folder without owner or workspace, uploads every piece byte for byte and settles it", async () => {
    const id = randomUUID();
    const plain = [bytesOf(70_000, 1), bytesOf(10, 2), bytesOf(0, 3)];
    const dir = folders.record({ recordingId: id, pieces: plain });
    const { uploader, counted } = await road();
    const heard: unknown[] = [];
    uploader.onOutcome((o) => heard.push(o));
    const result = await uploader.kick();
    expect(result).toEqual({ outcomes: [{ id, result: "uploaded" }], stopped: null });
    expect(heard).toEqual([{ id, result: "uploaded" }]);
    const received = service.recordings.received;
    for (let seq = 0; seq < 3; seq++) {
      const got = received.get(`${id}/${DEVICE}/0/${seq}`)!;
      expect(got.error).toBeNull();
      expect(got.plain!.equals(plain[seq])).toBe(true);
    }
    expect(counted).toHaveLength(3);
    const state = folders.state(dir) as Record<string, unknown>;
    expect(state).toMatchObject({
      ownerId: await accountId(),
      workspaceId: "personal",
      sent: ["0/0", "0/1", "0/2"],
      outcome: "uploaded",
    });
    expect(Object.keys(state)).toEqual([...Object.keys(state)].sort());
    expect(folders.stateText(dir).endsWith("}")).toBe(true);
    // The native side sealed the key; the service opened it.
    expect(service.recordings.recordings.get(id)!.key!.equals(Buffer.from(folders.manifest(dir).key!, "hex"))).toBe(
      true,
    );
    const started = await rpcCalls("recordings.start");
    expect(started).toHaveLength(1);
    expect(started[0]).toMatchObject({
      id,
      deviceId: DEVICE,
      title: "",
      kind: "meeting",
      language: "auto",
      organizationId: null,
      location: null,
      eventId: null,
      late: false,
    });
    expect(await rpcCalls("recordings.finish")).toEqual([
      {
        id,
        runs: [{ deviceId: DEVICE, run: 0, pieces: 3, mime: "audio/ogg;codecs=opus", durationMs: 90_000 }],
        durationMs: 90_000,
      },
    ]);
  });

  it("never uploads another account's recording, which stays waiting", async () => {
    const other = await accountId(OTHER);
    const dir = folders.record({ pieces: [bytesOf(5, 1)], state: { ownerId: other, workspaceId: "personal" } });
    const { uploader } = await road();
    expect(await uploader.kick()).toEqual({ outcomes: [], stopped: null });
    expect(await rpcCalls("recordings.start")).toEqual([]);
    expect(folders.state(dir)).toEqual({ ownerId: other, workspaceId: "personal" });
  });

  it("marks a piece sent without sending it when the recording is too long", async () => {
    const id = randomUUID();
    const dir = folders.record({ recordingId: id, pieces: [bytesOf(5, 1), bytesOf(5, 2)] });
    await control("script-once", {
      method: "recordings.pieceUrl",
      answers: [{ status: 200, body: { error: "invalid", message: "longer than a recording may be: 5 h" } }],
    });
    await control("script-once", { method: "recordings.finish", answers: [{ status: 200, body: { ok: true } }] });
    const { uploader } = await road();
    await uploader.kick();
    expect((folders.state(dir) as { sent: string[] }).sent).toEqual(["0/0", "0/1"]);
    expect(service.recordings.received.size).toBe(1);
    expect(service.recordings.puts).toHaveLength(1);
  });

  it.each([
    [[403], { outcomes: [{ result: "uploaded" }], stopped: null }, 2],
    [[403, 403], { outcomes: [], stopped: "server" }, 2],
    [[503], { outcomes: [], stopped: "server" }, 1],
    [[429], { outcomes: [], stopped: "server" }, 1],
  ])("a PUT answered %j", async (statuses, expected, puts) => {
    const id = randomUUID();
    folders.record({ recordingId: id, pieces: [bytesOf(5, 1)] });
    await control("put-statuses", { statuses });
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const info = vi.spyOn(console, "info").mockImplementation(() => {});
    const { uploader } = await road();
    const result = await uploader.kick();
    expect(result).toEqual({ ...expected, outcomes: expected.outcomes.map((o) => ({ id, ...o })) });
    expect(service.recordings.puts).toHaveLength(puts);
    if (statuses[0] === 403) expect(warn).toHaveBeenCalledWith(`[upload] PUT ${id} 0/0 answered 403`);
    if (expected.stopped) expect(info).toHaveBeenCalledWith("[upload] the pass stopped (server); the next one goes on");
  });

  it("puts only to the address handed out, with exactly its headers", async () => {
    folders.record({ pieces: [bytesOf(5, 1)] });
    await road().then(({ uploader }) => uploader.kick());
    const [put] = service.recordings.puts;
    expect(put.status).toBe(200);
    expect(put.headers["x-quon-object"]).toMatch(/^[0-9a-f]{16}$/);
    expect(put.headers["content-type"]).toBe("application/octet-stream");
  });

  it("a close naming missing pieces re-sends only this device's, and a third close ends incomplete", async () => {
    const id = randomUUID();
    const dir = folders.record({ recordingId: id, pieces: [bytesOf(5, 1), bytesOf(5, 2), bytesOf(5, 3)] });
    const missing = {
      status: 200,
      body: {
        missing: [
          { deviceId: DEVICE.toUpperCase(), run: 0, seqs: [0, 2] },
          { deviceId: OTHER_DEVICE, run: 0, seqs: [1] },
        ],
      },
    };
    await control("script-once", { method: "recordings.finish", answers: [missing, missing, missing] });
    const { uploader } = await road();
    const result = await uploader.kick();
    expect(result!.outcomes).toEqual([{ id, result: "incomplete", missing: 2 }]);
    const urls = (await rpcCalls("recordings.pieceUrl")).map((c) => `${c.run}/${c.seq}`);
    expect(urls).toEqual(["0/0", "0/1", "0/2", "0/0", "0/2", "0/0", "0/2"]);
    expect(await rpcCalls("recordings.finish")).toHaveLength(3);
    expect((folders.state(dir) as { outcome?: string }).outcome).toBeUndefined();
  });

  it("settles a recording the service no longer knows as gone", async () => {
    const id = randomUUID();
    const dir = folders.record({ recordingId: id, pieces: [bytesOf(5, 1)] });
    await control("script-once", {
      method: "recordings.start",
      answers: [{ status: 200, body: { error: "not_found" } }],
    });
    const { uploader } = await road();
    expect((await uploader.kick())!.outcomes).toEqual([{ id, result: "gone" }]);
    expect((folders.state(dir) as { outcome: string }).outcome).toBe("gone");
  });
});

describe("the late sync", () => {
  const segments = (n: number) =>
    Array.from({ length: n }, (_, i) => ({ s: i * 10, e: i * 10 + 5, sp: null, t: `w${i}` }));

  async function syncWith(count: number, answers: number[], notes?: string[]) {
    const id = randomUUID();
    const state: Record<string, unknown> = { segments: segments(count), stored: 700 };
    if (notes) state.notes = notes;
    const dir = folders.record({ recordingId: id, pieces: [bytesOf(5, 1)], state });
    if (answers.length > 0)
      await control("script-once", {
        method: "recordings.sync",
        answers: answers.map((stored) => ({ status: 200, body: { stored } })),
      });
    await control("recording", { id, email: EMAIL, segments: segments(700) });
    const { uploader } = await road();
    await uploader.kick();
    return { id, dir, syncs: await rpcCalls("recordings.sync") };
  }

  it("1,200 segments with 700 stored send the last 500 with the notes and the length in one request", async () => {
    const { dir, syncs } = await syncWith(1_200, [], ["one", "two"]);
    expect(syncs.map((s) => [s.base, (s.segments as unknown[]).length, s.yourNotes, s.durationMs])).toEqual([
      [700, 500, "one\ntwo", 30_000],
    ]);
    expect(folders.state(dir)).toMatchObject({ outcome: "uploaded" });
    expect(folders.state(dir)).not.toHaveProperty("segments");
  });

  it("an answer of 700 makes the same request once more, and a second 700 ends the sync", async () => {
    const { dir, syncs } = await syncWith(1_200, [700, 700]);
    expect(syncs.map((s) => s.base)).toEqual([700, 700]);
    // Settled while not everything is stored: the segments stay, and so does the folder.
    expect(folders.state(dir)).toMatchObject({ outcome: "uploaded", stored: 700 });
    expect((folders.state(dir) as { segments: unknown[] }).segments).toHaveLength(1_200);
  });

  it("1,700 segments go in two requests, the notes with the last", async () => {
    const { dir, syncs } = await syncWith(1_700, [], ["n"]);
    expect(
      syncs.map((s) => [s.base, (s.segments as unknown[]).length, s.yourNotes, s.durationMs !== undefined]),
    ).toEqual([
      [700, 500, undefined, false],
      [1_200, 500, "n", true],
    ]);
    expect(folders.state(dir)).toMatchObject({ outcome: "uploaded", stored: 1_700, sent: ["0/0"] });
    expect(folders.state(dir)).not.toHaveProperty("notes");
  });
});

describe("a continued recording's live words", () => {
  it("the words the live sync left unstored go in the late sync, after the earlier runs' words", async () => {
    const id = randomUUID();
    const earlier = Array.from({ length: 3 }, (_, i) => ({ s: i * 10, e: i * 10 + 5, sp: 100, t: `before ${i}` }));
    const heard = [
      { s: 40_000, e: 41_000, sp: 100, t: "new one" },
      { s: 42_000, e: 43_000, sp: 101, t: "new two" },
    ];
    await control("recording", { id, email: EMAIL, segments: earlier });
    const dir = folders.record({ recordingId: id, run: 1, pieces: [bytesOf(5, 1)] });
    const { client, queue, uploader } = await road();
    const { DesktopLiveWords } = await import("../../src/main/recording/live-words");
    const words = new DesktopLiveWords({ client, queue, host: "ws://127.0.0.1:9" });
    const started = continuedRun(id, dir);
    words.begin(started, { segments: earlier, notes: [] });
    // The live sync: the service keeps only the first of this run's two words.
    await control("script-once", { method: "recordings.sync", answers: [{ status: 200, body: { stored: 4 } }] });
    words.notes.onWords(id, { settled: heard, open: null, pending: "" });
    await words.notes.syncLive();
    words.notes.end();
    await queue.idle(dir);
    await control("recording", { id, email: EMAIL, segments: [...earlier, heard[0]] });

    await uploader.kick();
    const syncs = await rpcCalls("recordings.sync");
    expect(syncs.map((s) => [s.base, (s.segments as Array<{ t: string }>).map((x) => x.t)])).toEqual([
      [3, ["new one", "new two"]],
      [4, ["new two"]],
    ]);
    expect(service.recordings.recordings.get(id)!.segments.map((x) => x.t)).toEqual([
      "before 0",
      "before 1",
      "before 2",
      "new one",
      "new two",
    ]);
    expect(folders.state(dir)).toMatchObject({ outcome: "uploaded", stored: 5 });
    expect(folders.state(dir)).not.toHaveProperty("segments");
  }, 20_000);

  it("a page loaded again during the run syncs on from the stored count, keeping the earlier runs' words", async () => {
    const id = randomUUID();
    const earlier = Array.from({ length: 3 }, (_, i) => ({ s: i * 10, e: i * 10 + 5, sp: 100, t: `before ${i}` }));
    await control("recording", { id, email: EMAIL, segments: earlier });
    const dir = folders.record({ recordingId: id, run: 1, pieces: [bytesOf(5, 1)] });
    const { client, queue } = await road();
    const { DesktopLiveWords } = await import("../../src/main/recording/live-words");
    const started = continuedRun(id, dir);
    const before = new DesktopLiveWords({ client, queue, host: "ws://127.0.0.1:9" });
    before.begin(started, { segments: earlier, notes: [] });
    before.notes.onWords(id, { settled: [{ s: 40_000, e: 41_000, sp: 100, t: "new one" }], open: null, pending: "" });
    await before.notes.syncLive();
    before.notes.end();
    await queue.idle(dir);

    // The reloaded page knows nothing of the earlier runs but what the folder kept.
    const after = new DesktopLiveWords({ client, queue, host: "ws://127.0.0.1:9" });
    after.begin(started, { segments: [], notes: [] });
    after.notes.onWords(id, { settled: [{ s: 42_000, e: 43_000, sp: 100, t: "new two" }], open: null, pending: "" });
    await after.notes.syncLive();
    after.notes.end();
    const syncs = await rpcCalls("recordings.sync");
    expect(syncs.map((x) => [x.base, (x.segments as Array<{ t: string }>).map((y) => y.t)])).toEqual([
      [3, ["new one"]],
      [4, ["new two"]],
    ]);
    expect(service.recordings.recordings.get(id)!.segments.map((x) => x.t)).toEqual([
      "before 0",
      "before 1",
      "before 2",
      "new one",
      "new two",
    ]);
  }, 20_000);
});

describe("backups", () => {
  const GiB = 1_073_741_824;
  const kept = (bytes: number, startedAtMs: number, state: Record<string, unknown> = { outcome: "uploaded" }) => ({
    dir: `/r/${startedAtMs}`,
    recordingId: randomUUID(),
    startedAtMs,
    bytes,
    state,
  });

  it("deletes the clean backups beyond 2 GiB, oldest first", async () => {
    const { backupsToDelete } = await import("../../src/main/upload/uploader");
    const list = [kept(0.1 * GiB, 1), kept(0.6 * GiB, 2), kept(1.5 * GiB, 3)];
    expect(backupsToDelete(list, new Set()).map((e) => e.startedAtMs)).toEqual([1, 2]);
  });

  it("deletes gone folders and deleted recordings first, and never kept ones", async () => {
    const { backupsToDelete } = await import("../../src/main/upload/uploader");
    const deleted = kept(10, 5);
    const list = [
      kept(10, 1, { outcome: "closed" }),
      kept(10, 2, { outcome: "uploaded", notes: ["x"] }),
      kept(10, 3, { outcome: "gone" }),
      deleted,
      kept(10, 6),
    ];
    expect(backupsToDelete(list, new Set([deleted.recordingId])).map((e) => e.startedAtMs)).toEqual([3, 5]);
  });

  it("asks the service which clean uploads it deleted; signed out it deletes only gone folders", async () => {
    const owner = await accountId();
    const deletedId = randomUUID();
    const keptId = randomUUID();
    const gone = folders.record({ pieces: [bytesOf(5, 1)], state: { outcome: "gone" }, startedAtMs: 1 });
    const removed = folders.record({
      recordingId: deletedId,
      pieces: [bytesOf(5, 1)],
      state: { outcome: "uploaded", ownerId: owner },
      startedAtMs: 2,
    });
    const stays = folders.record({
      recordingId: keptId,
      pieces: [bytesOf(5, 1)],
      state: { outcome: "uploaded", ownerId: owner },
      startedAtMs: 3,
    });
    await control("recording", { id: deletedId, email: EMAIL, deleted: true });
    await control("recording", { id: keptId, email: EMAIL, status: "ready" });
    token = null;
    let { uploader } = await road();
    await uploader.backups();
    expect(folders.calls.filter((c) => c.cmd === "upload_forget").map((c) => c.args.dir)).toEqual([gone]);
    token = await session(EMAIL);
    ({ uploader } = await road());
    await uploader.backups();
    expect(folders.calls.filter((c) => c.cmd === "upload_forget").map((c) => c.args.dir)).toEqual([gone, removed]);
    expect(await rpcCalls("recordings.statuses")).toEqual([{ ids: [deletedId, keptId] }]);
    void stays;
  });

  it("logs a listing that fails and a deletion that is refused", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const running = randomUUID();
    folders.record({ recordingId: running, pieces: [bytesOf(5, 1)], state: { outcome: "gone" } });
    folders.running = running;
    const { uploader } = await road();
    await uploader.backups();
    expect(warn).toHaveBeenCalledWith("[upload] a backup wasn't deleted", "Being recorded.");
    standIn.answer("upload_kept", { error: "disk on fire" });
    (globalThis as Record<string, unknown>).__standInDelegate = () => ({ ok: false, error: "disk on fire" });
    await uploader.backups();
    expect(warn).toHaveBeenCalledWith("[upload] the backups weren't seen to", "disk on fire");
  });
});

describe("the uploader", () => {
  it("stamps a new recording's folder through the queue", async () => {
    const dir = folders.record({ pieces: [bytesOf(5, 1)] });
    const { uploader, queue } = await road();
    await uploader.started({ dir } as never);
    await queue.idle(dir);
    expect(folders.state(dir)).toMatchObject({ ownerId: await accountId(), workspaceId: "personal" });
  });

  it("counts the waiting recordings before a sign-out, waiting at most the given time for a pass", async () => {
    folders.record({ recordingId: "0193b3c2-8f00-7000-8000-00000000000a", pieces: [bytesOf(5, 1)], run: 0, name: "a" });
    folders.record({ recordingId: "0193b3c2-8f00-7000-8000-00000000000a", pieces: [bytesOf(5, 1)], run: 1, name: "b" });
    folders.record({ pieces: [bytesOf(5, 1)] });
    const { uploader } = await road();
    // The service does not answer: the pass hangs.
    await control("delay", { method: "me.get", ms: 60_000 });
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const counting = uploader.beforeSignOut(20_000);
    await vi.advanceTimersByTimeAsync(20_000);
    expect(await counting).toBe(2);
  });

  it("a failing pass is logged", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const { uploader } = await road();
    (globalThis as Record<string, unknown>).__standInDelegate = () => ({ ok: false, error: "no root" });
    expect(await uploader.kick()).toBeNull();
    expect(warn).toHaveBeenCalledWith("[upload] pass failed", "no root");
  });

  it("a recording whose piece list is malformed is skipped with a warning", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const id = randomUUID();
    folders.record({ recordingId: id, pieces: [bytesOf(5, 1)] });
    const good = randomUUID();
    folders.record({ recordingId: good, pieces: [bytesOf(5, 1)], startedAtMs: Date.now() + 1 });
    await control("script-once", {
      method: "keys.current",
      answers: [{ status: 200, body: { version: 0, algorithm: "x", publicKey: "?", validUntil: 0 } }],
    });
    const { uploader } = await road();
    const result = await uploader.kick();
    expect(warn).toHaveBeenCalledWith(`[upload] ${id} failed`, expect.anything());
    expect(result!.outcomes).toEqual([{ id: good, result: "uploaded" }]);
  });
  it.each<[string, { status: number; body: unknown }, string]>([
    ["refused for the rate", { status: 429, body: { error: "rate" } }, "rate"],
    ["unavailable", { status: 200, body: { error: "unavailable" } }, "server"],
    ["failing on the server", { status: 503, body: "down" }, "server"],
  ])("stops the pass when the account key is %s, trying no later recording", async (_, answer, stopped) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    folders.record({ recordingId: randomUUID(), pieces: [bytesOf(5, 1)], startedAtMs: 1 });
    folders.record({ recordingId: randomUUID(), pieces: [bytesOf(5, 1)], startedAtMs: 2 });
    await control("script-once", { method: "keys.current", answers: [answer] });
    const { uploader } = await road();
    expect(await uploader.kick()).toEqual({ outcomes: [], stopped });
    expect(await rpcCalls("keys.current")).toHaveLength(1);
    expect(await rpcCalls("recordings.start")).toEqual([]);
    expect(warn).not.toHaveBeenCalledWith(expect.stringMatching(/^\[upload\] .* failed$/), expect.anything());
  });
});

describe("the late sync", () => {
  it("sends the folder's unsynced segments with their times rounded", async () => {
    const id = randomUUID();
    folders.record({
      recordingId: id,
      pieces: [bytesOf(5, 1)],
      state: { segments: [{ s: 10.6, e: 20.2, sp: null, t: "kept" }], stored: 0 },
    });
    const { uploader } = await road();
    await uploader.kick();
    const [sync] = await rpcCalls("recordings.sync");
    expect(sync.segments).toEqual([{ s: 11, e: 20, sp: null, t: "kept" }]);
  });
});

describe("mends", () => {
  it("two waiting folders of one recording upload both runs and settle both", async () => {
    const id = randomUUID();
    const first = folders.record({
      recordingId: id,
      run: 0,
      pieces: [bytesOf(5, 1), bytesOf(5, 2)],
      startedAtMs: 1,
      name: "first",
    });
    const second = folders.record({
      recordingId: id,
      run: 1,
      pieces: [bytesOf(5, 3)],
      startedAtMs: 2,
      name: "second",
      state: { fromMs: 60_000 },
    });
    const { uploader } = await road();
    expect((await uploader.kick())!.outcomes).toEqual([{ id, result: "uploaded" }]);
    expect([...service.recordings.received.keys()].sort()).toEqual([
      `${id}/${DEVICE}/0/0`,
      `${id}/${DEVICE}/0/1`,
      `${id}/${DEVICE}/1/0`,
    ]);
    expect(folders.state(first)).toMatchObject({ outcome: "uploaded", sent: ["0/0", "0/1"] });
    expect(folders.state(second)).toMatchObject({ outcome: "uploaded", sent: ["1/0"] });
    const [close] = await rpcCalls("recordings.finish");
    expect(close.durationMs).toBe(90_000);
    expect((close.runs as unknown[]).length).toBe(2);
  });

  it("a tray stop while the live notes still write loses no sent mark and no outcome", async () => {
    const id = randomUUID();
    const dir = folders.record({ recordingId: id, pieces: [bytesOf(5, 1), bytesOf(5, 2)] });
    folders.running = id;
    let liveFolder = (): string | null => null;
    const { uploader, queue, pass } = await road({ busy: (one) => liveFolder() !== null && one === id });
    const driver = await import("../../src/main/recording/driver");
    liveFolder = driver.liveFolder;
    driver.resetDriver();
    let release!: () => void;
    const lastWrites = new Promise<void>((resolve) => (release = resolve));
    const live = {
      begin: () => {},
      end: async () => {
        await lastWrites;
        await queue.write(dir, (state) => ({ ...state, segments: [{ s: 0, e: 1, sp: null, t: "late" }], stored: 1 }));
      },
      registered: () => false,
      summary: () => ({ speakers: 0, empty: null, note: null }),
      pieceMade: () => {},
      addNote: () => false,
    };
    const kicked: Array<Promise<unknown>> = [];
    driver.configureDriver({ client: {} as never, live, queue, sendWaiting: () => kicked.push(uploader.kick()) });
    await driver.ensureRecorderListening();
    const { recorderHandlers } = driver;
    recorderHandlers.started({
      recordingId: id,
      run: 0,
      continued: false,
      fromMs: null,
      title: null,
      dir,
      source: "mic",
      sampleRate: 48000,
      channels: 1,
      pieceSeconds: 30,
      startedAtMs: Date.now(),
      origin: { kind: "manual" },
      paused: false,
    });
    await uploader.started({ dir } as never);
    folders.running = null;
    recorderHandlers.stopped({
      dir,
      source: "mic",
      sampleRate: 48000,
      pieces: [],
      durationMs: 60_000,
      gapMs: 0,
      micPeak: null,
      systemPeak: null,
      error: null,
    });
    // A timed pass meanwhile leaves the folder alone.
    expect((await pass.pass()).outcomes).toEqual([]);
    expect(kicked).toHaveLength(0);
    release();
    await vi.waitFor(() => expect(kicked).toHaveLength(1));
    await kicked[0];
    expect(folders.state(dir)).toMatchObject({ outcome: "uploaded", sent: ["0/0", "0/1"] });
    // Each piece went once: no mark was lost to the late write.
    expect(service.recordings.puts).toHaveLength(2);
  });

  it("a reload during a recording keeps what the queue wrote before", async () => {
    const dir = folders.record({ pieces: [bytesOf(5, 1)] });
    const store = new Map<string, string>();
    (globalThis as Record<string, unknown>).sessionStorage = {
      getItem: (k: string) => store.get(k) ?? null,
      setItem: (k: string, v: string) => store.set(k, v),
      removeItem: (k: string) => store.delete(k),
      key: () => null,
      length: 0,
    };
    try {
      let { queue } = await road();
      await queue.write(dir, (state) => ({ ...state, ownerId: "me", workspaceId: "w", fromMs: 70_000 }));
      ({ queue } = await road());
      await queue.write(dir, (state) => ({ ...state, notes: ["typed"] }));
      expect(folders.state(dir)).toMatchObject({ ownerId: "me", workspaceId: "w", fromMs: 70_000, notes: ["typed"] });
    } finally {
      delete (globalThis as Record<string, unknown>).sessionStorage;
    }
  });
});
