// The stand-in service's recordings and keys, acting as a real service where the page leaves it open: it
// holds an X25519 key pair, opens every sealed key it is given and every piece it receives with Node's
// crypto (an independent check of each upload), hands out object-store addresses whose headers, expiry
// and length the store then checks, and serves each run's audio as one sealed object.
import {
  createCipheriv,
  createDecipheriv,
  createPrivateKey,
  createPublicKey,
  diffieHellman,
  generateKeyPairSync,
  hkdfSync,
  randomBytes,
  randomUUID,
} from "node:crypto";

export interface Segment {
  s: number;
  e: number;
  sp: number | null;
  t: string;
}

export interface Run {
  deviceId: string;
  run: number;
  pieces: number;
  mime: string;
  durationMs: number;
}

export interface Received {
  id: string;
  deviceId: string;
  run: number;
  seq: number;
  bytes: Buffer;
  plain: Buffer | null;
  error: string | null;
}

export interface ServiceRecording {
  id: string;
  owner: string;
  deviceId: string;
  title: string;
  kind: string;
  source: string;
  language: string;
  recordedAt: Date;
  organizationId: string | null;
  status: "recording" | "transcribing" | "speakers" | "writing" | "ready" | "failed";
  error?: "no_audio" | "over_limit" | "transcribe_failed" | null;
  durationMs: number;
  deleted: boolean;
  sealedKey: { keyVersion: number; sealed: string } | null;
  key: Buffer | null;
  runs: Run[];
  segments: Segment[];
  liveTranscript: Segment[];
  yourNotes: string;
  fromMs?: number;
  recordingOn: { deviceId: string; device: string | null; heardAt: Date } | null;
  starts: number;
  finishes: number;
  /** What the service wrote, as a test sets it. */
  summaryMarkdown?: string | null;
  notesMarkdown?: string | null;
  actionItems?: Array<{ text: string; who: string | null; todoId: string | null }>;
}

interface Pending {
  id: string;
  deviceId: string;
  run: number;
  seq: number;
  bytes: number;
  headers: Record<string, string>;
  expiresAt: number;
}

const X25519_PKCS8 = Buffer.from("302e020100300506032b656e04220420", "hex");
const X25519_SPKI = Buffer.from("302a300506032b656e032100", "hex");
const LABEL = Buffer.from("quon-seal-1");
const NONCE = Buffer.from("quon-sealkey");
const idBytes = (id: string) => Buffer.from(id.replaceAll("-", ""), "hex");
const idText = (bytes: Buffer) => {
  const h = bytes.toString("hex");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
};

function gcm(decrypt: boolean, key: Buffer, nonce: Buffer, aad: Buffer | null, data: Buffer): Buffer {
  if (decrypt) {
    const d = createDecipheriv("aes-256-gcm", key, nonce);
    if (aad) d.setAAD(aad);
    d.setAuthTag(data.subarray(data.length - 16));
    return Buffer.concat([d.update(data.subarray(0, data.length - 16)), d.final()]);
  }
  const c = createCipheriv("aes-256-gcm", key, nonce);
  if (aad) c.setAAD(aad);
  return Buffer.concat([c.update(data), c.final(), c.getAuthTag()]);
}

const nonceOf = (prefix: Buffer, index: number) => {
  const nonce = Buffer.alloc(12);
  prefix.copy(nonce);
  nonce.writeUInt32BE(index, 8);
  return nonce;
};

export function openObject(
  bytes: Buffer,
  key: Buffer,
  expected: { recordingId: string; deviceId: string; run: number; seq: number },
): Buffer {
  if (bytes.length < 72) throw new Error("truncated");
  if (bytes.toString("ascii", 0, 4) !== "ZVR1" || bytes[4] !== 1) throw new Error("not a sealed object");
  const header = bytes.subarray(0, 56);
  if (
    idText(header.subarray(8, 24)) !== expected.recordingId.toLowerCase() ||
    idText(header.subarray(24, 40)) !== expected.deviceId.toLowerCase() ||
    header.readUInt16BE(40) !== expected.run ||
    header.readUInt16BE(42) !== expected.seq
  ) {
    throw new Error("header names another object");
  }
  const parts: Buffer[] = [];
  for (let at = 56, i = 0; at < bytes.length; i++) {
    const length = Math.min(65_552, bytes.length - at);
    parts.push(gcm(true, key, nonceOf(header.subarray(44, 52), i), header, bytes.subarray(at, at + length)));
    at += length;
  }
  return Buffer.concat(parts);
}

export function sealObject(
  plain: Buffer,
  key: Buffer,
  identity: { recordingId: string; deviceId: string; run: number; seq: number },
): Buffer {
  const header = Buffer.alloc(56);
  header.write("ZVR1", 0, "ascii");
  header[4] = 1;
  idBytes(identity.recordingId).copy(header, 8);
  idBytes(identity.deviceId).copy(header, 24);
  header.writeUInt16BE(identity.run, 40);
  header.writeUInt16BE(identity.seq, 42);
  randomBytes(8).copy(header, 44);
  const parts: Buffer[] = [header];
  for (let i = 0; i < Math.max(1, Math.ceil(plain.length / 65_536)); i++)
    parts.push(
      gcm(false, key, nonceOf(header.subarray(44, 52), i), header, plain.subarray(i * 65_536, (i + 1) * 65_536)),
    );
  return Buffer.concat(parts);
}

export class RecordingsWorld {
  readonly privateKey: Buffer;
  readonly publicKey: Buffer;
  readonly recordings = new Map<string, ServiceRecording>();
  readonly received = new Map<string, Received>();
  /** Statuses the next PUTs answer instead of storing (one each). */
  putStatuses: number[] = [];
  /** Every PUT the store saw: its path, headers and length. */
  puts: Array<{ token: string; headers: Record<string, string>; length: number; status: number }> = [];
  private readonly pending = new Map<string, Pending>();
  /** What a written recording shows besides its own fields, given by the content side of the world. */
  extra: (id: string) => Record<string, unknown> = () => ({});

  constructor() {
    const pair = generateKeyPairSync("x25519");
    this.privateKey = Buffer.from(pair.privateKey.export({ format: "der", type: "pkcs8" }).subarray(-32));
    this.publicKey = Buffer.from(pair.publicKey.export({ format: "der", type: "spki" }).subarray(-32));
  }

  openSealedKey(sealed: Buffer, recordingId: string): Buffer {
    if (sealed.length !== 80) throw new Error("a sealed key is 80 bytes");
    const shared = diffieHellman({
      privateKey: createPrivateKey({
        key: Buffer.concat([X25519_PKCS8, this.privateKey]),
        format: "der",
        type: "pkcs8",
      }),
      publicKey: createPublicKey({
        key: Buffer.concat([X25519_SPKI, sealed.subarray(0, 32)]),
        format: "der",
        type: "spki",
      }),
    });
    const kek = Buffer.from(hkdfSync("sha256", shared, idBytes(recordingId), LABEL, 32));
    return gcm(true, kek, NONCE, null, sealed.subarray(32));
  }

  /** Makes or changes a recording as a test needs it. */
  put(id: string, owner: string, patch: Partial<ServiceRecording>): ServiceRecording {
    const existing = this.recordings.get(id);
    const recording: ServiceRecording = existing ?? {
      id,
      owner,
      deviceId: randomUUID(),
      title: "",
      kind: "meeting",
      source: "mic",
      language: "auto",
      recordedAt: new Date(),
      organizationId: null,
      status: "recording",
      durationMs: 0,
      deleted: false,
      sealedKey: null,
      key: null,
      runs: [],
      segments: [],
      liveTranscript: [],
      yourNotes: "",
      recordingOn: null,
      starts: 0,
      finishes: 0,
    };
    Object.assign(recording, patch);
    this.recordings.set(id, recording);
    return recording;
  }

  /** The folders a recording sits in, and whether a folder (or one inside it) holds it: the folders' side. */
  folderIdsOf: (id: string) => string[] = () => [];
  holds: (folderId: string, id: string) => boolean = () => false;

  private inList(r: ServiceRecording) {
    // Patches from a test's control call carry dates as text.
    const on = r.recordingOn ? { ...r.recordingOn, heardAt: new Date(r.recordingOn.heardAt) } : null;
    return {
      id: r.id,
      title: r.title,
      kind: r.kind,
      status: r.status,
      recordedAt: new Date(r.recordedAt),
      durationMs: r.durationMs,
      organizationId: r.organizationId,
      placeName: null,
      place: null,
      fresh: false,
      folderIds: this.folderIdsOf(r.id),
      recordingOn: on,
    };
  }

  /** The whole recording as `recordings.get` answers it. */
  whole(r: ServiceRecording) {
    return {
      ...this.inList(r),
      language: r.language,
      error: r.error ?? null,
      transcript: [],
      liveTranscript: r.liveTranscript,
      speakerNames: {},
      merges: [],
      me: null,
      source: r.source,
      yourNotes: r.yourNotes,
      notesMarkdown: r.notesMarkdown ?? null,
      summaryMarkdown: r.summaryMarkdown ?? null,
      summaryShape: "auto",
      actionItems: r.actionItems ?? [],
      events: [],
      placeId: null,
      eventId: null,
      runs: r.runs,
      versions: 0,
      mood: null,
      ...this.extra(r.id),
    };
  }

  /** Answers a recordings.* or keys.* call of `owner`; undefined for a method it does not know. */
  answer(key: string, input: Record<string, unknown>, owner: string, base: string): unknown {
    const id = String(input.id ?? "");
    const mine = this.recordings.get(id);
    const found = mine && mine.owner === owner && !mine.deleted ? mine : undefined;
    const gone = { error: "not_found" };
    switch (key) {
      case "keys.current":
        return {
          version: 1,
          algorithm: "x25519-hkdf-sha256-aes256gcm",
          publicKey: this.publicKey.toString("base64"),
          validUntil: new Date(Date.now() + 86_400_000),
        };
      case "recordings.start": {
        if (mine && mine.owner !== owner) return { error: "forbidden" };
        const sealedKey = input.sealedKey as { keyVersion: number; sealed: string };
        let opened: Buffer;
        try {
          opened = this.openSealedKey(Buffer.from(sealedKey.sealed, "base64"), id);
        } catch {
          return { error: "invalid", message: "sealedKey doesn't open with the account key" };
        }
        if (mine?.key && !mine.key.equals(opened))
          return { error: "invalid", message: "sealedKey holds another key than before" };
        const r = this.put(
          id,
          owner,
          mine
            ? {}
            : {
                deviceId: String(input.deviceId),
                title: String(input.title ?? ""),
                source: String(input.source),
                recordedAt: input.recordedAt as Date,
                organizationId: (input.organizationId as string | null) ?? null,
              },
        );
        r.sealedKey = sealedKey;
        r.key = opened;
        r.starts++;
        return { ok: true, capMs: 18_000_000 };
      }
      case "recordings.restorePieceUrl":
      case "recordings.pieceUrl": {
        if (!found) return gone;
        const token = randomUUID();
        const headers = { "content-type": "application/octet-stream", "x-quon-object": randomBytes(8).toString("hex") };
        this.pending.set(token, {
          id,
          deviceId: String(input.deviceId),
          run: Number(input.run),
          seq: Number(input.seq),
          bytes: Number(input.bytes),
          headers,
          expiresAt: Date.now() + 900_000,
        });
        return { url: `${base}/store/${token}`, headers, expiresAt: new Date(Date.now() + 900_000) };
      }
      case "recordings.sync": {
        if (!found) return gone;
        const segments = input.segments as Segment[];
        const at = Math.min(Number(input.base), found.segments.length);
        found.segments = [...found.segments.slice(0, at), ...segments];
        if (typeof input.yourNotes === "string") found.yourNotes = input.yourNotes;
        if (typeof input.durationMs === "number") found.durationMs = input.durationMs;
        return { stored: found.segments.length };
      }
      case "recordings.finish": {
        if (!found) return gone;
        const runs = input.runs as Run[];
        const missing: Array<{ deviceId: string; run: number; seqs: number[] }> = [];
        for (const run of runs) {
          const seqs = Array.from({ length: run.pieces }, (_, seq) => seq).filter(
            (seq) => !this.received.has(`${id}/${run.deviceId.toLowerCase()}/${run.run}/${seq}`),
          );
          if (seqs.length > 0) missing.push({ deviceId: run.deviceId, run: run.run, seqs });
        }
        found.finishes++;
        for (const run of runs) {
          const at = found.runs.findIndex(
            (r) => r.deviceId.toLowerCase() === run.deviceId.toLowerCase() && r.run === run.run,
          );
          if (at >= 0) found.runs[at] = run;
          else found.runs.push(run);
        }
        found.durationMs = Number(input.durationMs);
        if (missing.length > 0) return { missing };
        if (found.status === "recording") found.status = "transcribing";
        return { ok: true };
      }
      case "recordings.restore": {
        // A recording kept in a page's own store comes back run by run: every piece must have arrived.
        if (!found) return gone;
        const deviceId = String(input.deviceId).toLowerCase();
        const pieces = Number(input.pieces);
        const missing = Array.from({ length: pieces }, (_, seq) => seq).filter(
          (seq) => !this.received.has(`${id}/${deviceId}/${Number(input.run)}/${seq}`),
        );
        if (missing.length > 0) return { missing };
        const run = {
          deviceId: String(input.deviceId),
          run: Number(input.run),
          pieces,
          mime: String(input.mime),
          durationMs: Number(input.durationMs),
        };
        found.runs = [...found.runs.filter((r) => !(r.deviceId.toLowerCase() === deviceId && r.run === run.run)), run];
        if (found.status === "recording") found.status = "transcribing";
        return { ok: true, pieces, queued: true };
      }
      case "recordings.statuses":
        return (input.ids as string[]).map((one) => {
          const r = this.recordings.get(one);
          return { id: one, status: r && !r.deleted ? r.status : null, deleted: !r || r.deleted };
        });
      case "recordings.get":
        return found ? this.whole(found) : gone;
      case "recordings.list": {
        const scope = input.organizationId;
        const folder = input.folderId as string | undefined;
        const items = [...this.recordings.values()].filter(
          (r) =>
            r.owner === owner &&
            !r.deleted &&
            (scope === "all" || scope === undefined || r.organizationId === scope) &&
            (folder === undefined ||
              (folder === "none" ? this.folderIdsOf(r.id).length === 0 : this.holds(folder, r.id))),
        );
        // The cursor is where the next page starts.
        const from = input.cursor === undefined ? 0 : Number(input.cursor);
        const to = from + Number(input.limit ?? 30);
        return {
          items: items.slice(from, to).map((r) => this.inList(r)),
          nextCursor: to < items.length ? String(to) : null,
        };
      }
      case "recordings.live":
        return [...this.recordings.values()]
          .filter((r) => r.owner === owner && r.status === "recording" && r.recordingOn)
          .map((r) => this.inList(r));
      case "recordings.playbackKey":
        return found?.key ? { key: found.key.toString("base64") } : gone;
      case "recordings.audio":
        if (!found) return gone;
        return {
          runs: found.runs
            .filter((run) =>
              [...this.received.values()].some(
                (p) => p.id === id && p.deviceId === run.deviceId.toLowerCase() && p.run === run.run,
              ),
            )
            .map((run) => ({
              deviceId: run.deviceId,
              run: run.run,
              url: `${base}/store/audio/${id}/${run.deviceId}/${run.run}`,
              durationMs: run.durationMs,
            })),
        };
      case "recordings.recordMore":
        if (!found) return gone;
        return {
          ok: true,
          liveTranscript: found.liveTranscript,
          runs: found.runs,
          ...(found.fromMs !== undefined ? { fromMs: found.fromMs } : {}),
        };
      case "recordings.finishWithoutDevice":
      case "recordings.transcribeAgain":
      case "recordings.rewriteNotes":
        return found ? { ok: true } : gone;
      case "recordings.importAudio": {
        // The first call makes the recording from its sealed key; every call hands out one address.
        if (mine && mine.owner !== owner) return { error: "forbidden" };
        const sealedKey = input.sealedKey as { keyVersion: number; sealed: string };
        let opened: Buffer;
        try {
          opened = this.openSealedKey(Buffer.from(sealedKey.sealed, "base64"), id);
        } catch {
          return { error: "invalid", message: "sealedKey doesn't open with the account key" };
        }
        if (mine?.key && !mine.key.equals(opened))
          return { error: "invalid", message: "sealedKey holds another key than before" };
        const r = this.put(
          id,
          owner,
          mine
            ? {}
            : {
                title: String(input.title),
                source: "import",
                status: "recording",
                organizationId: (input.organizationId as string | null) ?? null,
                recordedAt: (input.recordedAt as Date | undefined) ?? new Date(),
              },
        );
        r.sealedKey = sealedKey;
        r.key = opened;
        const part = input.part as { fileId: string; position: number };
        return this.address(id, part.fileId, part.position, Number(input.bytes), base);
      }
      case "recordings.finishImport":
        if (!found) return gone;
        found.status = "transcribing";
        found.finishes++;
        return { ok: true };
      case "recordings.addFile":
        if (!found) return gone;
        return this.address(id, String(input.fileId), 0, Number(input.bytes), base);
      case "recordings.finishAddFile":
        return found ? { ok: true } : gone;
      case "recordings.delete":
        if (!found) return gone;
        found.deleted = true;
        return { ok: true };
      case "recordings.move":
        if (!found) return gone;
        found.organizationId = (input.organizationId as string | null) ?? null;
        return { ok: true };
      default:
        return undefined;
    }
  }

  /** A presigned address for one sealed object of a recording. */
  private address(id: string, deviceId: string, run: number, bytes: number, base: string) {
    const token = randomUUID();
    const headers = { "content-type": "application/octet-stream", "x-quon-object": randomBytes(8).toString("hex") };
    this.pending.set(token, { id, deviceId, run, seq: 0, bytes, headers, expiresAt: Date.now() + 900_000 });
    return { url: `${base}/store/${token}`, headers };
  }

  /** A PUT to the object store: the address must be one handed out, with exactly its headers and length. */
  store(token: string, headers: Record<string, string | string[] | undefined>, body: Buffer): number {
    const status = this.storeStatus(token, headers, body);
    this.puts.push({
      token,
      headers: Object.fromEntries(Object.entries(headers).map(([k, v]) => [k, String(v)])),
      length: body.length,
      status,
    });
    return status;
  }

  private storeStatus(token: string, headers: Record<string, string | string[] | undefined>, body: Buffer): number {
    const pending = this.pending.get(token);
    if (!pending) return 403;
    if (Date.now() > pending.expiresAt) return 403;
    for (const [name, value] of Object.entries(pending.headers)) if (headers[name] !== value) return 403;
    if (body.length !== pending.bytes) return 400;
    const scripted = this.putStatuses.shift();
    if (scripted !== undefined && (scripted < 200 || scripted > 299)) return scripted;
    this.pending.delete(token);
    const recording = this.recordings.get(pending.id);
    let plain: Buffer | null = null;
    let error: string | null = null;
    try {
      if (!recording?.key) throw new Error("no key");
      plain = openObject(body, recording.key, {
        recordingId: pending.id,
        deviceId: pending.deviceId,
        run: pending.run,
        seq: pending.seq,
      });
    } catch (reason) {
      error = (reason as Error).message;
    }
    const deviceId = pending.deviceId.toLowerCase();
    this.received.set(`${pending.id}/${deviceId}/${pending.run}/${pending.seq}`, {
      id: pending.id,
      deviceId,
      run: pending.run,
      seq: pending.seq,
      bytes: body,
      plain,
      error,
    });
    return scripted ?? 200;
  }

  /** One run's audio: the received pieces opened, joined and sealed as one object. */
  audio(id: string, deviceId: string, run: number): Buffer | null {
    const recording = this.recordings.get(id);
    if (!recording?.key) return null;
    const pieces = [...this.received.values()]
      .filter((p) => p.id === id && p.deviceId === deviceId.toLowerCase() && p.run === run && p.plain)
      .sort((a, b) => a.seq - b.seq);
    if (pieces.length === 0) return null;
    return sealObject(Buffer.concat(pieces.map((p) => p.plain!)), recording.key, {
      recordingId: id,
      deviceId,
      run,
      seq: 65_535,
    });
  }
}
