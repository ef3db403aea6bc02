// The desktop's answers to the upload pass's questions, over the native upload commands. It remembers, per
// recording id, the folders and upload states of the last listing. The folders of one recording id (a
// run recorded here, then another, both still waiting) make one waiting recording with one run per folder,
// so every run is sent and every folder settled.
import { api, type ServiceClient, type Workspace } from "../api/schemas";
import { isRefusal } from "../api/refusal";
import { pieceText, type UploadState, type WaitingRecording } from "./native";
import { classified } from "./pass";
import type * as native from "./native";

export type Outcome = "uploaded" | "gone" | "closed";

export interface UploadRun {
  deviceId: string;
  run: number;
  pieces: number;
  mime: string;
  durationMs: number;
}

export interface Facts {
  title: string;
  kind: "meeting";
  source: "mic" | "mic_and_system";
  language: string;
  recordedAt: Date;
  organizationId: string | null;
  location: null;
  eventId: null;
  late: boolean;
}

export interface WaitingUpload {
  id: string;
  ownerId: string | undefined;
  deviceId: string;
  facts: Facts;
  runs: UploadRun[];
  durationMs: number;
}

export interface Unsynced {
  stored: number;
  segments: NonNullable<UploadState["segments"]>;
  yourNotes?: string;
}

export interface UploadKey {
  sealedKey: { keyVersion: number; sealed: string };
  dataKey?: Uint8Array;
}

export interface UploadStore {
  waiting(): Promise<WaitingUpload[]>;
  key(id: string): Promise<UploadKey | null>;
  saveKey(id: string, key: UploadKey): Promise<void>;
  piece(id: string, run: number, seq: number): Promise<{ sealed?: Uint8Array; plain?: Uint8Array } | null>;
  sent(id: string, run: number, seq: number): boolean;
  markSent(id: string, run: number, seq: number, sent: boolean): Promise<void>;
  unsynced(id: string): Unsynced | null;
  setStored(id: string, count: number): Promise<void>;
  setNotesSent(id: string, notes: string): Promise<void>;
  settle(id: string, outcome: Outcome): Promise<void>;
}

export const RUN_MIME = "audio/ogg;codecs=opus";

/** The new state of a settled recording. */
export function settledState(state: UploadState, outcome: Outcome): UploadState {
  const notes = (state.notes ?? []).join("\n");
  const synced =
    (state.stored ?? 0) >= (state.segments?.length ?? 0) && (notes === "" || notes === state.notesOnServer);
  if (outcome === "closed" || (outcome === "uploaded" && !synced)) return { ...state, outcome };
  const { segments: _segments, notes: _notes, notesOnServer: _notesOnServer, ...rest } = state;
  return { ...rest, outcome };
}

interface Folder {
  entry: WaitingRecording;
  state: UploadState;
}

export interface DesktopStoreDeps {
  client: ServiceClient;
  native: Pick<typeof native, "uploadWaiting" | "uploadMark" | "uploadPiece" | "sealRecordingKeyOf">;
  now?: () => number;
}

export function createDesktopStore(deps: DesktopStoreDeps): UploadStore {
  const now = deps.now ?? Date.now;
  let known = new Map<string, Folder[]>();

  const write = async (folder: Folder, change: (state: UploadState) => UploadState) => {
    const state = { ...change(folder.state), atMs: now() };
    folder.state = state;
    await deps.native.uploadMark(folder.entry.dir, state);
  };
  const folders = (id: string) => known.get(id) ?? [];
  // The later-listed folder carries the recording's transcript and notes, as a single folder does.
  const main = (id: string): Folder | undefined => folders(id).at(-1);
  const ofRun = (id: string, run: number) => folders(id).find((folder) => folder.entry.run === run);

  return {
    async waiting() {
      const list = await deps.native.uploadWaiting();
      const next = new Map<string, Folder[]>();
      for (const entry of list) {
        const group = next.get(entry.recordingId) ?? [];
        group.push({ entry, state: entry.state ?? {} });
        next.set(entry.recordingId, group);
      }
      known = next;
      let account: Promise<{ ownerId: string | null; workspaceId: string | null }> | null = null;
      const stamp = () => {
        account ??= Promise.all([deps.client.me.get(), deps.client.workspaces.list()]).then(([me, workspaces]) => ({
          ownerId: isRefusal(me) ? null : api.me.get.answer.parse(me).id,
          workspaceId: isRefusal(workspaces)
            ? null
            : ((api.workspaces.list.answer.parse(workspaces) as Workspace[]).find((w) => w.active)?.organizationId ??
              "personal"),
        }));
        return account;
      };
      for (const group of next.values()) {
        for (const folder of group) {
          if (folder.state.ownerId !== undefined && folder.state.workspaceId !== undefined) continue;
          const { ownerId, workspaceId } = await stamp();
          const fill: UploadState = {};
          if (folder.state.ownerId === undefined && ownerId !== null) fill.ownerId = ownerId;
          if (folder.state.workspaceId === undefined && workspaceId !== null) fill.workspaceId = workspaceId;
          if (Object.keys(fill).length > 0) await write(folder, (state) => ({ ...state, ...fill }));
        }
      }
      const out: WaitingUpload[] = [];
      for (const [id, group] of next) {
        const last = group.at(-1)!;
        const first = group[0];
        const workspace = last.state.workspaceId;
        out.push({
          id,
          ownerId: last.state.ownerId,
          deviceId: last.entry.deviceId,
          facts: {
            title: "",
            kind: "meeting",
            source: first.entry.source,
            language: "auto",
            recordedAt: new Date(first.entry.startedAtMs),
            organizationId: workspace === undefined || workspace === "personal" ? null : workspace,
            location: null,
            eventId: null,
            late: false,
          },
          runs: group.map(({ entry }) => ({
            deviceId: entry.deviceId,
            run: entry.run,
            pieces: entry.pieces,
            mime: RUN_MIME,
            durationMs: entry.durationMs,
          })),
          durationMs: Math.max(...group.map(({ entry, state }) => (state.fromMs ?? 0) + entry.durationMs)),
        });
      }
      // In the order the native side listed them (oldest first).
      const order = list.map((entry) => entry.recordingId);
      return out.sort((a, b) => order.indexOf(a.id) - order.indexOf(b.id));
    },

    async key(id) {
      const folder = main(id);
      if (!folder) return null;
      // Classified as every call of the pass: a rate, an outage or no connection stops the pass.
      const accountKey = await classified(() => deps.client.keys.current(), api.keys.current);
      if (isRefusal(accountKey)) throw new Error(`keys.current refused: ${accountKey.error}`);
      const sealedKey = await deps.native.sealRecordingKeyOf(
        folder.entry.dir,
        accountKey.version,
        accountKey.publicKey,
      );
      return { sealedKey };
    },

    async saveKey() {
      throw new Error("The desktop's keys are made and sealed by its native side.");
    },

    async piece(id, run, seq) {
      const folder = ofRun(id, run);
      if (!folder) return null;
      try {
        return { sealed: await deps.native.uploadPiece(folder.entry.dir, seq) };
      } catch (reason) {
        console.warn(`[upload] piece ${run}/${seq} of ${id} wasn't read`, reason);
        return null;
      }
    },

    sent(id, run, seq) {
      return ofRun(id, run)?.state.sent?.includes(pieceText(run, seq)) ?? false;
    },

    async markSent(id, run, seq, sent) {
      const folder = ofRun(id, run);
      if (!folder) return;
      const text = pieceText(run, seq);
      await write(folder, (state) => {
        const rest = (state.sent ?? []).filter((entry) => entry !== text);
        return { ...state, sent: sent ? [...rest, text] : rest };
      });
    },

    unsynced(id) {
      const state = main(id)?.state;
      if (!state || (state.segments === undefined && state.notes === undefined)) return null;
      const segments = state.segments ?? [];
      const out: Unsynced = { stored: Math.min(state.stored ?? 0, segments.length), segments };
      if (state.notes !== undefined && state.notes.length > 0) out.yourNotes = state.notes.join("\n");
      return out;
    },

    async setStored(id, count) {
      const folder = main(id);
      if (folder) await write(folder, (state) => ({ ...state, stored: count }));
    },

    async setNotesSent(id, notes) {
      const folder = main(id);
      if (folder) await write(folder, (state) => ({ ...state, notesOnServer: notes }));
    },

    async settle(id, outcome) {
      for (const folder of folders(id)) await write(folder, (state) => settledState(state, outcome));
    },
  };
}
