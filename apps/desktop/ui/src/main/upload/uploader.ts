// The desktop uploader: kicks upload passes (at start, every 300 s, on a new session, after a stop), stamps
// the owner of a new recording, counts what still waits before a sign-out, and sees to the local backups:
// settled folders are deleted when the service deleted the recording, when the service lost it, or when
// the clean backups exceed 2 GiB, oldest first.
import type { Started } from "../../recorder";
import { isRefusal } from "../api/refusal";
import type { ServiceClient, Workspace } from "../api/schemas";
import type { MarkQueue } from "./mark-queue";
import type * as native from "./native";
import type { KeptRecording, UploadState } from "./native";
import type { PassResult, RecordingOutcome, UploadPass } from "./pass";
import { logIgnored } from "../../shell/ignored";

export const PASS_INTERVAL_MS = 300_000;
export const BACKUPS_INTERVAL_MS = 3_600_000;
export const BACKUP_BUDGET_BYTES = 2_147_483_648;
export const STATUSES_PER_REQUEST = 200;
export const SIGN_OUT_GRACE_MS = 20_000;

export type OutcomeListener = (outcome: RecordingOutcome) => void;

export interface UploaderDeps {
  client: ServiceClient;
  pass: UploadPass;
  queue: MarkQueue;
  native: Pick<typeof native, "uploadWaiting" | "uploadKept" | "uploadForget">;
  signedIn: () => Promise<boolean>;
}

/** A clean upload: everything of it is on the service. */
export const isClean = (state: UploadState): boolean =>
  state.outcome === "uploaded" && state.segments === undefined && state.notes === undefined;

/** The folders to delete, in the order to delete them. */
export function backupsToDelete(kept: KeptRecording[], deleted: ReadonlySet<string>): KeptRecording[] {
  const first = kept.filter(
    (entry) => entry.state.outcome === "gone" || (isClean(entry.state) && deleted.has(entry.recordingId)),
  );
  const rest = kept
    .filter((entry) => isClean(entry.state) && !deleted.has(entry.recordingId))
    .map((entry, index) => ({ entry, index }))
    .sort((a, b) => b.entry.startedAtMs - a.entry.startedAtMs || b.index - a.index);
  let sum = 0;
  const over: Array<{ entry: KeptRecording; index: number }> = [];
  for (const item of rest) {
    sum += item.entry.bytes;
    if (sum > BACKUP_BUDGET_BYTES) over.push(item);
  }
  over.reverse();
  return [...first, ...over.map((item) => item.entry)];
}

export function createUploader(deps: UploaderDeps) {
  const listeners = new Set<OutcomeListener>();

  async function kick(): Promise<PassResult | null> {
    if (!(await deps.signedIn())) return null;
    let result: PassResult;
    try {
      result = await deps.pass.pass();
    } catch (reason) {
      console.warn("[upload] pass failed", reason);
      return null;
    }
    for (const outcome of result.outcomes) for (const listener of [...listeners]) listener(outcome);
    if (result.stopped) console.info(`[upload] the pass stopped (${result.stopped}); the next one goes on`);
    return result;
  }

  async function backups(): Promise<void> {
    let kept: KeptRecording[];
    try {
      kept = await deps.native.uploadKept();
    } catch (reason) {
      console.warn("[upload] the backups weren't seen to", reason);
      return;
    }
    const deleted = new Set<string>();
    if (await deps.signedIn()) {
      try {
        const me = await deps.client.me.get();
        if (isRefusal(me)) throw new Error(me.error);
        const ids = [
          ...new Set(
            kept
              .filter((entry) => isClean(entry.state) && entry.state.ownerId === me.id)
              .map((entry) => entry.recordingId),
          ),
        ];
        for (let at = 0; at < ids.length; at += STATUSES_PER_REQUEST) {
          const statuses = await deps.client.recordings.statuses({ ids: ids.slice(at, at + STATUSES_PER_REQUEST) });
          if (isRefusal(statuses)) throw new Error(statuses.error);
          for (const status of statuses) if (status.deleted) deleted.add(status.id);
        }
      } catch (reason) {
        // The look-up is a help, not a need: what was found so far is used.
        logIgnored("deleted recordings look-up", reason);
      }
    }
    for (const entry of backupsToDelete(kept, deleted)) {
      try {
        await deps.native.uploadForget(entry.dir);
      } catch (reason) {
        console.warn("[upload] a backup wasn't deleted", reason);
      }
    }
  }

  return {
    kick,
    backups,
    start(): () => void {
      void kick().then(() => backups());
      const passes = setInterval(() => void kick(), PASS_INTERVAL_MS);
      const checks = setInterval(() => void backups(), BACKUPS_INTERVAL_MS);
      return () => {
        clearInterval(passes);
        clearInterval(checks);
      };
    },
    /** Stamps a new recording's folder with the signed-in account and its workspace. */
    async started(started: Started): Promise<void> {
      if (!(await deps.signedIn())) return;
      try {
        const [me, workspaces] = await Promise.all([deps.client.me.get(), deps.client.workspaces.list()]);
        if (isRefusal(me)) return;
        const active = isRefusal(workspaces) ? undefined : (workspaces as Workspace[]).find((w) => w.active);
        const workspace = active?.organizationId ?? "personal";
        await deps.queue.write(started.dir, (state) => ({
          ...state,
          ownerId: me.id,
          workspaceId: state.workspaceId ?? workspace,
        }));
      } catch (reason) {
        // A folder without an owner is stamped by the next pass.
        console.warn("[upload] the new recording wasn't stamped with its owner", reason);
      }
    },
    /** Lets a pass run for at most `limitMs`, then answers how many recordings still wait. */
    async beforeSignOut(limitMs: number): Promise<number> {
      let timer: ReturnType<typeof setTimeout> | undefined;
      await Promise.race([kick(), new Promise((resolve) => (timer = setTimeout(resolve, limitMs)))]);
      clearTimeout(timer);
      const waiting = await deps.native.uploadWaiting();
      return new Set(waiting.map((entry) => entry.recordingId)).size;
    },
    onOutcome(listener: OutcomeListener): () => void {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

export type Uploader = ReturnType<typeof createUploader>;
