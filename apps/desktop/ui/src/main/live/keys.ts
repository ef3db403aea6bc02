// Where a live connection's key comes from: the recording is registered with the maker's service once
// (its key sealed to the account key by the native half), then each connection asks for a short-lived key.
import { isRefusal } from "../api/refusal";
import { api, type ServiceClient } from "../api/schemas";
import { KeyRefusal } from "./session";

export interface KeyRecording {
  recordingId: string;
  dir: string;
  continued: boolean;
  source: string;
  startedAtMs: number;
}

export interface KeySourceDeps {
  client: ServiceClient;
  recording: KeyRecording;
  /** Ids registered on the service; the finish goes to the recording's screen for these. */
  registered: Set<string>;
  /** Registrations under way or done, shared by every key request of a recording. */
  registrations: Map<string, Promise<void>>;
  deviceId: () => Promise<string>;
  seal: (dir: string, keyVersion: number, publicKey: string) => Promise<{ keyVersion: number; sealed: string }>;
  /** The workspace chosen in the start dialog (null for personal), undefined when none was chosen; read once. */
  takeWorkspace: (id: string) => string | null | undefined;
}

export function createKeySource(deps: KeySourceDeps): () => Promise<string> {
  const { client, recording } = deps;
  const id = recording.recordingId;
  // Read once and kept here, so a registration tried again still files the recording where the user chose.
  let chosen: string | null | undefined;
  let choiceTaken = false;
  const workspace = async (): Promise<string | null> => {
    if (!choiceTaken) {
      chosen = deps.takeWorkspace(id);
      choiceTaken = true;
    }
    if (chosen !== undefined) return chosen;
    const list = await client.workspaces.list();
    if (isRefusal(list)) throw new Error(`workspaces.list refused: ${list.error}`);
    return api.workspaces.list.answer.parse(list).find((w) => w.active)?.organizationId ?? null;
  };

  const register = async (): Promise<void> => {
    const [deviceId, keyAnswer] = await Promise.all([deps.deviceId(), client.keys.current()]);
    if (isRefusal(keyAnswer)) throw new KeyRefusal(keyAnswer);
    const accountKey = api.keys.current.answer.parse(keyAnswer);
    const sealedKey = await deps.seal(recording.dir, accountKey.version, accountKey.publicKey);
    const organizationId = await workspace();
    const answer = await client.recordings.start({
      id,
      deviceId,
      title: "",
      kind: "meeting",
      source: recording.source as "mic" | "mic_and_system",
      language: "auto",
      recordedAt: new Date(recording.startedAtMs),
      organizationId,
      sealedKey,
      location: null,
      eventId: null,
      late: false,
    });
    if (isRefusal(answer)) throw new KeyRefusal(answer);
    deps.registered.add(id);
  };

  const registered = (): Promise<void> => {
    if (recording.continued) return Promise.resolve();
    let registration = deps.registrations.get(id);
    if (!registration) {
      const made = register();
      registration = made;
      deps.registrations.set(id, made);
      // A network failure is tried again at the next key request; a refusal stays.
      made.catch((reason) => {
        if (!(reason instanceof KeyRefusal) && deps.registrations.get(id) === made) deps.registrations.delete(id);
      });
    }
    return registration;
  };

  return async () => {
    await registered();
    const answer = await client.recordings.liveKey({ id });
    if (isRefusal(answer)) throw new KeyRefusal(answer);
    return api.recordings.liveKey.answer.parse(answer).key;
  };
}
