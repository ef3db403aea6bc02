// The upload pass: registers each waiting recording of the signed-in account with the service, sends what
// the live words left behind, uploads every sealed piece to the address the service hands out and closes
// the upload. A failure that says something about the service or the connection stops the whole pass;
// anything else skips one recording.
import { ApiError, isRefusal, type Refusal } from "../api/refusal";
import { api, sentSegments, type ServiceClient } from "../api/schemas";
import type { z } from "zod";
import { seal, sealDataKey, fromBase64, toBase64, TOO_LONG_REFUSAL } from "../sealed/sealed";
import type { Outcome, UploadKey, UploadRun, UploadStore, WaitingUpload } from "./desktop-store";

export const SEGMENTS_PER_SYNC = 500;
export const SYNC_REQUESTS = 50;
export const PIECE_ATTEMPTS = 2;
export const CLOSE_ATTEMPTS = 3;

export type StopReason = "rate" | "server" | "signed_out" | "offline";

export type OutcomeResult =
  | { result: Outcome }
  | { result: "refused"; error: string; message?: string }
  | { result: "incomplete"; missing: number };

export type RecordingOutcome = { id: string } & OutcomeResult;

export interface PassResult {
  outcomes: RecordingOutcome[];
  stopped: StopReason | null;
}

/** A failure that stops the pass. */
export class Stop extends Error {
  constructor(readonly reason: StopReason) {
    super(reason);
  }
}

export interface PassDeps {
  client: ServiceClient;
  store: UploadStore;
  /** An HTTP PUT; answers the status, fails when the request does not complete. */
  put: (url: string, headers: Record<string, string>, body: Uint8Array) => Promise<number>;
  /** Counts bytes sent in the meter's category "recordings". */
  count: (bytes: number) => void;
  /** Folders the pass leaves alone this time (a folder whose live words still write it). */
  busy?: (id: string) => boolean;
}

/**
 * Runs a service call and turns the failures that stop a pass into `Stop`. An answer that is neither a
 * refusal nor of the method's shape fails with the shape's error, which skips the recording.
 */
export async function classified<T>(
  call: () => Promise<T | Refusal>,
  shape: { answer: z.ZodType<T> },
): Promise<T | Refusal> {
  let answer: T | Refusal;
  try {
    answer = await call();
  } catch (reason) {
    if (reason instanceof ApiError)
      throw new Stop(reason.kind === "unauthorized" ? "signed_out" : reason.kind === "network" ? "offline" : "server");
    throw new Stop("offline");
  }
  if (isRefusal(answer)) {
    if (answer.error === "rate") throw new Stop("rate");
    if (answer.error === "unavailable") throw new Stop("server");
    return answer;
  }
  return shape.answer.parse(answer);
}

type PieceResult = "sent" | "lost" | "gone" | "closed";

export function createPass(deps: PassDeps) {
  const { client, store } = deps;
  let running: Promise<PassResult> | null = null;

  async function keyFor(id: string, fresh = false): Promise<UploadKey> {
    const kept = await store.key(id);
    if (kept && !(fresh && kept.dataKey)) return kept;
    const accountKey = await classified(() => client.keys.current(), api.keys.current);
    if (isRefusal(accountKey)) throw new Error(`the account key was refused: ${accountKey.error}`);
    const dataKey = kept?.dataKey ?? crypto.getRandomValues(new Uint8Array(32));
    const sealed = await sealDataKey(dataKey, id, fromBase64(accountKey.publicKey));
    const made: UploadKey = { dataKey, sealedKey: { keyVersion: accountKey.version, sealed: toBase64(sealed) } };
    await store.saveKey(id, made);
    return made;
  }

  async function sync(recording: WaitingUpload): Promise<"gone" | null> {
    const unsynced = store.unsynced(recording.id);
    if (!unsynced) return null;
    const total = unsynced.segments.length;
    let base = unsynced.stored;
    for (let request = 0; request < SYNC_REQUESTS; request++) {
      const batch = unsynced.segments.slice(base, base + SEGMENTS_PER_SYNC);
      const last = base + batch.length >= total;
      const input: Parameters<ServiceClient["recordings"]["sync"]>[0] = {
        id: recording.id,
        base,
        segments: sentSegments(batch),
      };
      if (last) {
        if (unsynced.yourNotes !== undefined) input!.yourNotes = unsynced.yourNotes;
        input!.durationMs = recording.durationMs;
      }
      const answer = await classified(() => client.recordings.sync(input), api.recordings.sync);
      if (isRefusal(answer)) return answer.error === "not_found" ? "gone" : null;
      const stored = answer.stored;
      await store.setStored(recording.id, stored);
      if (last && unsynced.yourNotes !== undefined && stored >= base + batch.length)
        await store.setNotesSent(recording.id, unsynced.yourNotes);
      if ((last && stored >= total) || (request > 0 && stored <= base)) return null;
      base = stored;
    }
    return null;
  }

  async function piece(recording: WaitingUpload, key: UploadKey, run: UploadRun, seq: number): Promise<PieceResult> {
    const got = await store.piece(recording.id, run.run, seq);
    if (!got) return "lost";
    let bytes: Uint8Array;
    if (got.sealed) bytes = got.sealed;
    else if (got.plain && key.dataKey)
      bytes = await seal(got.plain, key.dataKey, {
        recordingId: recording.id,
        deviceId: run.deviceId,
        run: run.run,
        seq,
      });
    else throw new Error("a plain piece with no key to seal it");
    for (let attempt = 0; attempt < PIECE_ATTEMPTS; attempt++) {
      const address = await classified(
        () =>
          client.recordings.pieceUrl({
            id: recording.id,
            deviceId: run.deviceId,
            run: run.run,
            seq,
            bytes: bytes.length,
            mime: run.mime as never,
          }),
        api.recordings.pieceUrl,
      );
      if (isRefusal(address)) {
        if (address.error === "invalid" && (address.message ?? "").startsWith(TOO_LONG_REFUSAL)) {
          await store.markSent(recording.id, run.run, seq, true);
          return "sent";
        }
        return address.error === "not_found" ? "gone" : "closed";
      }
      deps.count(bytes.length);
      let status: number;
      try {
        status = await deps.put(address.url, address.headers, bytes);
      } catch {
        throw new Stop("offline");
      }
      if (status >= 200 && status <= 299) {
        await store.markSent(recording.id, run.run, seq, true);
        return "sent";
      }
      if (status >= 500 || status === 429) throw new Stop("server");
      console.warn(`[upload] PUT ${recording.id} ${run.run}/${seq} answered ${status}`);
    }
    throw new Stop("server");
  }

  /** Sends the listed pieces of each run; answers the count lost, or the result that ends the recording. */
  async function pieces(
    recording: WaitingUpload,
    key: UploadKey,
    which: (run: UploadRun) => number[],
    skipSent: boolean,
  ): Promise<number | "gone" | "closed"> {
    let lost = 0;
    for (const run of recording.runs) {
      for (const seq of which(run)) {
        if (skipSent && store.sent(recording.id, run.run, seq)) continue;
        const result = await piece(recording, key, run, seq);
        if (result === "lost") lost++;
        else if (result === "gone" || result === "closed") return result;
      }
    }
    return lost;
  }

  const refused = (refusal: Refusal): OutcomeResult => ({
    result: "refused",
    error: refusal.error,
    ...(refusal.message !== undefined ? { message: refusal.message } : {}),
  });

  async function close(recording: WaitingUpload, key: UploadKey): Promise<OutcomeResult> {
    for (let attempt = 1; ; attempt++) {
      const runs = recording.runs.map((run) => ({ ...run, mime: run.mime as never }));
      const answer = await classified(
        () => client.recordings.finish({ id: recording.id, runs, durationMs: recording.durationMs }),
        api.recordings.finish,
      );
      if (isRefusal(answer)) return answer.error === "not_found" ? { result: "gone" } : refused(answer);
      if (!("missing" in answer)) return { result: "uploaded" };
      const mine = answer.missing.filter((entry) => entry.deviceId.toLowerCase() === recording.deviceId.toLowerCase());
      const count = mine.reduce((sum, entry) => sum + entry.seqs.length, 0);
      if (count === 0 || attempt >= CLOSE_ATTEMPTS) return { result: "incomplete", missing: count };
      const seqsOf = (run: UploadRun) => mine.filter((entry) => entry.run === run.run).flatMap((entry) => entry.seqs);
      for (const run of recording.runs)
        for (const seq of seqsOf(run)) await store.markSent(recording.id, run.run, seq, false);
      const result = await pieces(recording, key, seqsOf, false);
      if (result === "gone" || result === "closed") return { result };
      if (result > 0) return { result: "incomplete", missing: result };
    }
  }

  async function one(recording: WaitingUpload): Promise<OutcomeResult> {
    let key = await keyFor(recording.id);
    const start = () =>
      classified(
        () =>
          client.recordings.start({
            ...recording.facts,
            id: recording.id,
            deviceId: recording.deviceId,
            sealedKey: key.sealedKey,
          }),
        api.recordings.start,
      );
    let started = await start();
    if (
      isRefusal(started) &&
      started.error === "invalid" &&
      (started.message ?? "").startsWith("sealedKey") &&
      key.dataKey
    ) {
      key = await keyFor(recording.id, true);
      started = await start();
    }
    if (isRefusal(started)) return started.error === "not_found" ? { result: "gone" } : refused(started);
    if ((await sync(recording)) === "gone") return { result: "gone" };
    const result = await pieces(recording, key, (run) => Array.from({ length: run.pieces }, (_, seq) => seq), true);
    if (result === "gone" || result === "closed") return { result };
    return close(recording, key);
  }

  async function run(): Promise<PassResult> {
    const outcomes: RecordingOutcome[] = [];
    let me;
    try {
      me = await classified(() => client.me.get(), api.me.get);
    } catch (reason) {
      if (reason instanceof Stop) return { outcomes, stopped: reason.reason };
      throw reason;
    }
    if (isRefusal(me)) throw new Error(`me.get refused: ${me.error}`);
    const waiting = (await store.waiting()).filter(
      (recording) => recording.ownerId === me.id && !deps.busy?.(recording.id),
    );
    for (const recording of waiting) {
      let result: OutcomeResult;
      try {
        result = await one(recording);
      } catch (reason) {
        if (reason instanceof Stop) return { outcomes, stopped: reason.reason };
        console.warn(`[upload] ${recording.id} failed`, reason);
        continue;
      }
      outcomes.push({ id: recording.id, ...result });
      if (result.result === "uploaded" || result.result === "gone" || result.result === "closed")
        await store.settle(recording.id, result.result);
    }
    return { outcomes, stopped: null };
  }

  return {
    /** Runs one pass; while one runs, answers that one. */
    pass(): Promise<PassResult> {
      if (!running) {
        running = run().finally(() => {
          running = null;
        });
      }
      return running;
    },
    async keyFor(id: string): Promise<UploadKey> {
      try {
        return await keyFor(id);
      } catch (reason) {
        if (reason instanceof Stop) throw new Error(reason.reason, { cause: reason });
        throw reason;
      }
    },
  };
}

export type UploadPass = ReturnType<typeof createPass>;
