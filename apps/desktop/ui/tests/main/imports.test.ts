import { describe, expect, it, vi } from "vitest";
import { x25519 } from "@noble/curves/ed25519.js";
import {
  ADD_TEXTS,
  IMPORT_TEXTS,
  addFileTo,
  addRefusalText,
  choose,
  fileType,
  leftOutNotes,
  newJob,
  progressPercent,
  sendImport,
  stopImport,
  titleFrom,
  uuidV7,
  type AddDeps,
  type ImportDeps,
  type JobFile,
} from "../../src/main/imports/import";
import { fromBase64, open, toBase64 } from "../../src/main/sealed/sealed";
import type { Timing } from "../../src/main/exports/export";
import type { Refusal } from "../../src/main/api/refusal";

function virtualTiming() {
  let now = 0;
  const sleeps: number[] = [];
  const timing: Timing = { now: () => now, sleep: async (ms) => void (sleeps.push(ms), (now += ms)) };
  return { timing, sleeps };
}

const picked = (name: string, size = 10, type = "audio/ogg") => ({ name, size, lastModified: 1, type });

describe("choosing files", () => {
  it("sorts names with numbers by value", () => {
    const { added } = choose([], [picked("b take.ogg"), picked("a take 10.ogg"), picked("a take 2.ogg")]);
    expect(added.map((f) => f.name)).toEqual(["a take 2.ogg", "a take 10.ogg", "b take.ogg"]);
  });

  it("skips files already chosen and leaves out the 21st", () => {
    const twenty = Array.from({ length: 20 }, (_, i) => picked(`clip ${i + 1}.ogg`));
    const first = choose([], twenty);
    expect(first.added).toHaveLength(20);
    const again = choose(first.added, [picked("clip 1.ogg"), picked("clip 21.ogg")]);
    expect(again.added).toEqual([]);
    expect(again.leftOut).toEqual(["count"]);
    expect(leftOutNotes(again.leftOut)).toEqual([
      { title: "A file was left out", body: "One recording takes up to 20 files." },
    ]);
  });

  it("leaves out other types, empty and too large files, by reason", () => {
    const { added, leftOut } = choose(
      [],
      [
        picked("notes.txt", 10, "text/plain"),
        picked("empty.wav", 0, "audio/wav"),
        picked("huge.wav", 600_000_000, "audio/wav"),
        picked("ok.flac", 10, ""),
      ],
    );
    expect(added.map((f) => [f.name, f.mime])).toEqual([["ok.flac", "audio/flac"]]);
    expect(leftOutNotes(leftOut)).toEqual([
      { title: "2 files were left out", body: IMPORT_TEXTS.type },
      { title: "A file was left out", body: IMPORT_TEXTS.size },
    ]);
  });

  it.each([
    ["audio/mpeg", "x", "audio/mpeg"],
    ["audio/mp3", "x", "audio/mpeg"],
    ["", "a.MP3", "audio/mpeg"],
    ["audio/x-m4a", "x", "audio/mp4"],
    ["audio/m4a", "x", "audio/mp4"],
    ["", "a.m4a", "audio/mp4"],
    ["audio/aac", "x", "audio/aac"],
    ["", "a.aac", "audio/aac"],
    ["audio/x-wav", "x", "audio/wav"],
    ["audio/wave", "x", "audio/wav"],
    ["audio/wav; codecs=1", "x", "audio/wav"],
    ["audio/x-flac", "x", "audio/flac"],
    ["audio/opus", "x", "audio/ogg"],
    ["", "a.opus", "audio/ogg"],
    ["", "a.oga", "audio/ogg"],
    ["AUDIO/OGG", "x", "audio/ogg"],
    ["audio/webm", "x", "audio/webm"],
    ["", "a.webm", "audio/webm"],
    ["video/quicktime", "x", "video/mp4"],
    ["", "a.mov", "video/mp4"],
    ["", "a.mp4", "video/mp4"],
    ["video/webm", "x", "video/webm"],
    ["text/plain", "a.txt", null],
    ["application/octet-stream", "a", null],
  ])("%s %s is sent as %s", (type, name, mime) => expect(fileType(type, name)).toBe(mime));

  it("makes a title of the first name and UUIDs of version 7", () => {
    expect(titleFrom("Board meeting.final.m4a")).toBe("Board meeting.final");
    expect(titleFrom("x".repeat(250) + ".wav")).toHaveLength(200);
    expect(uuidV7(0x0190f2a45b6c)).toMatch(/^0190f2a4-5b6c-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  });
});

const accountSecret = new Uint8Array(32).fill(7);
const accountPublic = x25519.getPublicKey(accountSecret);

function jobFile(name: string, bytes: number[], over: Partial<JobFile> = {}): JobFile {
  return {
    key: name,
    name,
    size: bytes.length,
    lastModified: 1_700_000_000_000,
    mime: "audio/ogg",
    durationMs: 1_000,
    state: "waiting",
    sent: 0,
    total: 0,
    read: async () => new Uint8Array(bytes),
    ...over,
  };
}

function importDeps(over: Partial<ImportDeps> = {}) {
  const puts: Array<{ url: string; body: Uint8Array }> = [];
  const imports: Array<Record<string, unknown>> = [];
  const d: ImportDeps = {
    accountKey: async () => ({ version: 3, publicKey: toBase64(accountPublic) }),
    importAudio: async (input) => (
      imports.push(input),
      { url: `https://store/${imports.length}`, headers: { "x-quon-object": "o" } }
    ),
    finishImport: async () => ({ ok: true }),
    put: async (url, _h, body) => (puts.push({ url, body }), { status: 200 }),
    refusalText: (r: Refusal) => `refused ${r.error}`,
    onChange: () => {},
    ...over,
  };
  return { d, puts, imports };
}

describe("sending an import", () => {
  it("seals each file under its identity with a data key sealed to the account key", async () => {
    const job = newJob(null);
    job.files = [jobFile("a.ogg", [1, 2, 3]), jobFile("b.ogg", [4, 5])];
    job.title = "  ";
    const { d, puts, imports } = importDeps();
    const end = await sendImport(job, d, virtualTiming().timing, new AbortController().signal);
    expect(end.phase).toBe("done");
    expect(end.recordingId).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-7/);
    expect(imports.map((i) => [i.title, i.bytes, i.part, i.totalMs, i.language])).toEqual([
      ["a.ogg", puts[0].body.length, { fileId: end.fileIds["a.ogg"], position: 0 }, 2_000, "auto"],
      ["a.ogg", puts[1].body.length, { fileId: end.fileIds["b.ogg"], position: 1 }, 2_000, "auto"],
    ]);
    // The service opens the data key with its secret and each file with the data key.
    const sealedKey = imports[0].sealedKey as { keyVersion: number; sealed: string };
    expect(sealedKey.keyVersion).toBe(3);
    expect(fromBase64(sealedKey.sealed)).toHaveLength(80);
    const opened = await open(puts[1].body, end.dataKey!, {
      recordingId: end.recordingId!,
      deviceId: end.fileIds["b.ogg"],
      run: 1,
      seq: 0,
    });
    expect([...opened.plaintext]).toEqual([4, 5]);
  });

  it("a PUT that fails twice waits 2 s and then 4 s, asking for a new address each time", async () => {
    const statuses = [500, 503, 200];
    const job = newJob(null);
    job.files = [jobFile("a.ogg", [1])];
    const { d, imports } = importDeps({ put: async () => ({ status: statuses.shift()! }) });
    const { timing, sleeps } = virtualTiming();
    const end = await sendImport(job, d, timing, new AbortController().signal);
    expect(end.phase).toBe("done");
    expect(sleeps).toEqual([2_000, 4_000]);
    expect(imports).toHaveLength(3);
  });

  it("three failed PUTs fail the file; the next send keeps the ids and goes on", async () => {
    const job = newJob(null);
    job.files = [jobFile("a.ogg", [1]), jobFile("b.ogg", [2])];
    let failing = true;
    const { d, imports } = importDeps({
      put: async (url) => ({ status: failing && url !== "https://store/1" ? 500 : 200 }),
    });
    const first = await sendImport(job, d, virtualTiming().timing, new AbortController().signal);
    expect(first.phase).toBe("failed");
    expect(first.error).toBe(IMPORT_TEXTS.connection);
    expect(first.files.map((f) => f.state)).toEqual(["sent", "failed"]);
    const ids = { ...first.fileIds, recording: first.recordingId, key: first.sealedKey };
    failing = false;
    const second = await sendImport(first, d, virtualTiming().timing, new AbortController().signal);
    expect(second.phase).toBe("done");
    expect({ ...second.fileIds, recording: second.recordingId, key: second.sealedKey }).toEqual(ids);
    expect(imports.map((i) => (i.part as { position: number }).position)).toEqual([0, 1, 1, 1, 1]);
  });

  it("finishImport answered invalid twice and then accepted completes the import", async () => {
    const answers: unknown[] = [{ error: "invalid" }, { error: "invalid" }, { ok: true }];
    const finishImport = vi.fn(async () => answers.shift());
    const job = newJob(null);
    job.files = [jobFile("a.ogg", [1])];
    const { timing, sleeps } = virtualTiming();
    const end = await sendImport(job, importDeps({ finishImport }).d, timing, new AbortController().signal);
    expect(end.phase).toBe("done");
    expect(finishImport).toHaveBeenCalledTimes(3);
    expect(sleeps).toEqual([3_000, 3_000]);
  });

  it.each<[string, Partial<ImportDeps>, Partial<JobFile>, string]>([
    ["too long together", {}, { durationMs: 18_000_001 }, IMPORT_TEXTS.together],
    [
      "the service says too long",
      { importAudio: async () => ({ error: "invalid", message: "longer than a recording may be (5 h)" }) },
      {},
      IMPORT_TEXTS.together,
    ],
    ["the account key refused", { accountKey: async () => ({ error: "forbidden" }) }, {}, "refused forbidden"],
    ["finishImport refused", { finishImport: async () => ({ error: "limit" }) }, {}, "refused limit"],
  ])("%s", async (_, over, file, error) => {
    const job = newJob(null);
    job.files = [jobFile("a.ogg", [1], file)];
    const end = await sendImport(job, importDeps(over).d, virtualTiming().timing, new AbortController().signal);
    expect(end).toMatchObject({ phase: "failed", error });
  });

  it("a failure before the service recording exists puts every file back to waiting", async () => {
    const job = newJob(null);
    job.files = [jobFile("a.ogg", [1])];
    const end = await sendImport(
      job,
      importDeps({ importAudio: async () => ({ error: "rate" }) }).d,
      virtualTiming().timing,
      new AbortController().signal,
    );
    expect(end.made).toBe(false);
    expect(end.files[0].state).toBe("waiting");
  });

  it("stopping before anything was sent deletes nothing; after, it deletes the service recording", async () => {
    const remove = vi.fn(async () => ({ ok: true }));
    const job = newJob(null);
    job.files = [jobFile("a.ogg", [1])];
    await stopImport(job, remove);
    expect(remove).not.toHaveBeenCalled();
    const abort = new AbortController();
    const { d } = importDeps({
      put: async (_u, _h, _b, _p, signal) => (
        abort.abort(),
        signal.aborted ? Promise.reject(new Error("aborted")) : { status: 200 }
      ),
    });
    await expect(sendImport(job, d, virtualTiming().timing, abort.signal)).rejects.toThrow();
    expect(job.made).toBe(true);
    await stopImport(job, remove);
    expect(remove).toHaveBeenCalledWith({ id: job.recordingId });
  });

  it("reports progress in whole percent", () => {
    expect(progressPercent([jobFile("a", [], { sent: 1, total: 3 }), jobFile("b", [], { sent: 0, total: 0 })])).toBe(
      33,
    );
    expect(progressPercent([jobFile("a", [], { sent: 5, total: 3 })])).toBe(100);
  });
});

describe("adding a file to a recording", () => {
  const id = "0193b3c2-8f00-7000-8000-000000000001";
  const key = new Uint8Array(32).fill(9);
  const file = (over: Partial<ReturnType<typeof picked>> = {}) => ({
    ...picked("extra.wav", 3, "audio/wav"),
    read: async () => new Uint8Array([7, 8, 9]),
    ...over,
  });
  function addDeps(over: Partial<AddDeps> = {}) {
    const puts: Uint8Array[] = [];
    const d: AddDeps = {
      playbackKey: async () => ({ key: toBase64(key) }),
      addFile: async () => ({ url: "https://store/x", headers: {} }),
      finishAddFile: async () => ({ ok: true }),
      put: async (_u, _h, body) => (puts.push(body), { status: 200 }),
      readLength: async () => 60_000,
      refusalText: (r) => `refused ${r.error}`,
      onAdding: () => {},
      ...over,
    };
    return { d, puts };
  }

  it("seals the file with the recording's key under a new file id", async () => {
    const addFile = vi.fn(async (_input: Record<string, unknown>) => ({ url: "https://store/x", headers: {} }));
    const { d, puts } = addDeps({ addFile });
    await expect(addFileTo(id, file(), d, new AbortController().signal)).resolves.toEqual({ added: true });
    const input = addFile.mock.calls[0][0];
    expect(input).toMatchObject({ id, bytes: puts[0].length, mime: "audio/wav", durationMs: 60_000 });
    const opened = await open(puts[0], key, { recordingId: id, deviceId: input.fileId as string, run: 0, seq: 0 });
    expect([...opened.plaintext]).toEqual([7, 8, 9]);
  });

  it.each<[string, Partial<AddDeps>, Partial<ReturnType<typeof file>>, unknown]>([
    [
      "another type",
      {},
      { name: "a.txt", type: "text/plain" },
      { title: "That file can't be imported", body: IMPORT_TEXTS.type },
    ],
    [
      "too large",
      {},
      { size: 600_000_000 },
      { title: "That file is too large", body: "Files up to 600 MB can be imported." },
    ],
    [
      "too long",
      { readLength: async () => 18_000_001 },
      {},
      { title: ADD_TEXTS.failed, body: "Files up to 5 hours long can be imported." },
    ],
    [
      "no minutes left",
      { addFile: async () => ({ error: "limit" }) },
      {},
      { title: ADD_TEXTS.failed, body: "It's longer than the minutes you have left this month." },
    ],
    [
      "too long for the service",
      { addFile: async () => ({ error: "invalid", message: "longer than a recording may be" }) },
      {},
      { title: ADD_TEXTS.failed, body: "Files up to 5 hours long can be imported." },
    ],
    [
      "full",
      { addFile: async () => ({ error: "invalid", message: "this recording can't take more files" }) },
      {},
      { title: ADD_TEXTS.failed, body: "This recording can't take any more. Start a new one." },
    ],
    [
      "not written yet",
      { addFile: async () => ({ error: "invalid" }) },
      {},
      { title: ADD_TEXTS.failed, body: "Wait until its notes are written." },
    ],
    [
      "key refused",
      { playbackKey: async () => ({ error: "not_found" }) },
      {},
      { title: ADD_TEXTS.failed, body: "refused not_found" },
    ],
    [
      "finish refused",
      { finishAddFile: async () => ({ error: "forbidden" }) },
      {},
      { title: ADD_TEXTS.failed, body: "refused forbidden" },
    ],
    [
      "a failed PUT",
      { put: async () => ({ status: 403 }) },
      {},
      { title: ADD_TEXTS.failed, body: IMPORT_TEXTS.connection },
    ],
    [
      "no connection",
      { addFile: () => Promise.reject(new Error("offline")) },
      {},
      { title: ADD_TEXTS.failed, body: IMPORT_TEXTS.connection },
    ],
  ])("%s", async (_, over, f, end) => {
    await expect(addFileTo(id, file(f), addDeps(over).d, new AbortController().signal)).resolves.toEqual(end);
  });

  it("maps refusals of addFile", () => {
    expect(addRefusalText({ error: "rate" }, () => "display")).toBe("display");
  });
});
