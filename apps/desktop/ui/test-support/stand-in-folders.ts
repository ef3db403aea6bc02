// The native side's recording folders for tests of the upload road: a temporary recordings root with one
// folder per recording (a manifest, sealed piece files, the page's upload.json), and the commands that
// list, read, mark, seal and forget them as the native half does. Pieces are sealed with Node's crypto,
// independently of the page's code. The stand-in bridge hands these commands here (its `delegate`).
import {
  createCipheriv,
  createPrivateKey,
  createPublicKey,
  diffieHellman,
  hkdfSync,
  randomBytes,
  randomUUID,
} from "node:crypto";
import {
  lstatSync,
  mkdirSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  realpathSync,
  renameSync,
  rmSync,
  writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";

export type Envelope = { ok: true; json: unknown } | { ok: true; bytes: string } | { ok: false; error: string };

export interface StandInPiece {
  seq: number;
  file: string;
  startMs: number;
  durationMs: number;
}

export interface Manifest {
  recordingId?: string;
  deviceId?: string;
  run: number;
  source: "mic" | "mic_and_system";
  startedAtMs: number;
  pieces: StandInPiece[];
  /** The recording key in plain: the stand-in's stand-in for the native side's wrapped local key. */
  key?: string;
  sealedKey?: { keyVersion: number; sealed: string };
}

export const UPLOAD_COMMANDS = [
  "upload_waiting",
  "upload_kept",
  "upload_forget",
  "upload_mark",
  "upload_piece",
  "seal_recording_key",
];

const X25519_PKCS8 = Buffer.from("302e020100300506032b656e04220420", "hex");
const X25519_SPKI = Buffer.from("302a300506032b656e032100", "hex");
const KEY_SEALING_LABEL = Buffer.from("quon-seal-1");
const KEY_SEALING_NONCE = Buffer.from("quon-sealkey");

const idBytes = (id: string) => Buffer.from(id.replaceAll("-", ""), "hex");

/** Seals bytes as the native piece writer does. */
export function sealPiece(
  plaintext: Buffer,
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
  const prefix = randomBytes(8);
  prefix.copy(header, 44);
  const parts = [header];
  const chunks = Math.max(1, Math.ceil(plaintext.length / 65_536));
  for (let i = 0; i < chunks; i++) {
    const nonce = Buffer.alloc(12);
    prefix.copy(nonce);
    nonce.writeUInt32BE(i, 8);
    const cipher = createCipheriv("aes-256-gcm", key, nonce);
    cipher.setAAD(header);
    parts.push(cipher.update(plaintext.subarray(i * 65_536, (i + 1) * 65_536)), cipher.final(), cipher.getAuthTag());
  }
  return Buffer.concat(parts);
}

/** Seals a recording key to an account's public key as the native side does. */
export function sealKeyTo(key: Buffer, recordingId: string, publicKey: Buffer): Buffer {
  const ephemeral = randomBytes(32);
  const privateKey = createPrivateKey({ key: Buffer.concat([X25519_PKCS8, ephemeral]), format: "der", type: "pkcs8" });
  const shared = diffieHellman({
    privateKey,
    publicKey: createPublicKey({ key: Buffer.concat([X25519_SPKI, publicKey]), format: "der", type: "spki" }),
  });
  if (shared.every((b) => b === 0)) throw "the master public key is not usable";
  const kek = Buffer.from(hkdfSync("sha256", shared, idBytes(recordingId), KEY_SEALING_LABEL, 32));
  const cipher = createCipheriv("aes-256-gcm", kek, KEY_SEALING_NONCE);
  const ephemeralPublic = createPublicKey(privateKey).export({ format: "der", type: "spki" }).subarray(-32);
  return Buffer.concat([ephemeralPublic, cipher.update(key), cipher.final(), cipher.getAuthTag()]);
}

/** The pretty form the native side writes: keys sorted at every depth, two-space indent, no final newline. */
export function prettyState(value: unknown): string {
  const sort = (v: unknown): unknown => {
    if (Array.isArray(v)) return v.map(sort);
    if (typeof v === "object" && v !== null) {
      const out: Record<string, unknown> = {};
      for (const key of Object.keys(v).sort((a, b) =>
        Buffer.from(a) < Buffer.from(b) ? -1 : Buffer.from(a) > Buffer.from(b) ? 1 : 0,
      ))
        out[key] = sort((v as Record<string, unknown>)[key]);
      return out;
    }
    return v;
  };
  return JSON.stringify(sort(value), null, 2);
}

const isSettled = (state: unknown) =>
  typeof state === "object" &&
  state !== null &&
  !Array.isArray(state) &&
  typeof (state as { outcome?: unknown }).outcome === "string";

export class StandInFolders {
  readonly root: string;
  /** The recording id now being recorded, left out of the waiting list and never forgotten. */
  running: string | null = null;
  /** Every command handed here, in order. */
  readonly calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];
  private readonly made = new Map<string, Buffer[]>();

  constructor(root?: string) {
    this.root = root ?? join(mkdtempSync(join(tmpdir(), "quon-rec-")), "recordings");
    mkdirSync(this.root, { recursive: true });
  }

  dispose(): void {
    rmSync(dirname(this.root), { recursive: true, force: true });
  }

  /** Makes a recording folder with sealed pieces of the given plaintexts; answers its path. */
  record(options: {
    recordingId?: string;
    deviceId?: string;
    run?: number;
    source?: "mic" | "mic_and_system";
    startedAtMs?: number;
    pieces: Buffer[];
    pieceMs?: number;
    key?: Buffer;
    state?: unknown;
    name?: string;
  }): string {
    const recordingId = options.recordingId ?? randomUUID();
    const deviceId = options.deviceId ?? "0190f2a4-5b6c-7d8e-9f01-23456789abcd";
    const run = options.run ?? 0;
    const key = options.key ?? randomBytes(32);
    const dir = join(this.root, options.name ?? `${recordingId}-${run}`);
    mkdirSync(dir, { recursive: true });
    const pieceMs = options.pieceMs ?? 30_000;
    const pieces = options.pieces.map((plain, seq) => {
      const file = `${String(seq).padStart(4, "0")}.zvr`;
      writeFileSync(join(dir, file), sealPiece(plain, key, { recordingId, deviceId, run, seq }));
      return { seq, file, startMs: seq * pieceMs, durationMs: pieceMs };
    });
    const manifest: Manifest = {
      recordingId,
      deviceId,
      run,
      source: options.source ?? "mic_and_system",
      startedAtMs: options.startedAtMs ?? Date.now(),
      pieces,
      key: key.toString("hex"),
    };
    writeFileSync(join(dir, "recording.json"), JSON.stringify(manifest));
    if (options.state !== undefined) writeFileSync(join(dir, "upload.json"), prettyState(options.state));
    this.made.set(dir, options.pieces);
    return dir;
  }

  /** The plaintexts a folder was made with. */
  plaintexts(dir: string): Buffer[] {
    return this.made.get(dir) ?? [];
  }

  /** The sealed bytes of a piece as they lie in the folder. */
  sealedPiece(dir: string, seq: number): Buffer {
    const piece = this.manifest(dir).pieces.find((p) => p.seq === seq);
    return readFileSync(join(dir, piece!.file));
  }

  manifest(dir: string): Manifest {
    return JSON.parse(readFileSync(join(dir, "recording.json"), "utf8"));
  }

  state(dir: string): unknown {
    try {
      return JSON.parse(readFileSync(join(dir, "upload.json"), "utf8"));
    } catch {
      return null;
    }
  }

  stateText(dir: string): string {
    return readFileSync(join(dir, "upload.json"), "utf8");
  }

  private folder(dir: unknown): string {
    if (typeof dir !== "string") throw "invalid args `dir` for command: expected a string";
    let real: string;
    try {
      real = realpathSync(resolve(dir));
    } catch (reason) {
      throw `${(reason as Error).message} (os error 2)`;
    }
    if (dirname(real) !== realpathSync(this.root)) throw "Not a recording folder.";
    return real;
  }

  private load(dir: string): Manifest {
    try {
      return JSON.parse(readFileSync(join(dir, "recording.json"), "utf8"));
    } catch {
      throw "The recording's manifest could not be read.";
    }
  }

  private list(): Array<{ dir: string; manifest: Manifest; state: unknown }> {
    const out: Array<{ dir: string; manifest: Manifest; state: unknown }> = [];
    for (const name of readdirSync(this.root)) {
      const dir = join(this.root, name);
      if (!lstatSync(dir).isDirectory()) continue;
      let manifest: Manifest;
      try {
        manifest = this.load(dir);
      } catch {
        continue;
      }
      out.push({ dir, manifest, state: this.state(dir) });
    }
    return out;
  }

  /** Answers one command as the native side would. */
  handle(cmd: string, args: Record<string, unknown> = {}): Envelope {
    this.calls.push({ cmd, args });
    try {
      const answer = this.answer(cmd, args);
      if (answer instanceof Buffer) return { ok: true, bytes: answer.toString("base64") };
      return { ok: true, json: answer };
    } catch (reason) {
      return { ok: false, error: typeof reason === "string" ? reason : String(reason) };
    }
  }

  private answer(cmd: string, args: Record<string, unknown>): unknown {
    switch (cmd) {
      case "upload_waiting":
        return this.list()
          .filter(
            ({ manifest, state }) =>
              manifest.recordingId &&
              manifest.deviceId &&
              manifest.recordingId !== this.running &&
              manifest.pieces.length > 0 &&
              !isSettled(state),
          )
          .sort((a, b) => a.manifest.startedAtMs - b.manifest.startedAtMs)
          .map(({ dir, manifest, state }) => ({
            dir,
            recordingId: manifest.recordingId,
            deviceId: manifest.deviceId,
            run: manifest.run,
            source: manifest.source,
            mime: "audio/ogg",
            startedAtMs: manifest.startedAtMs,
            durationMs: Math.max(...manifest.pieces.map((p) => p.startMs + p.durationMs)),
            pieces: manifest.pieces.length,
            state: typeof state === "object" && state !== null && !Array.isArray(state) ? state : null,
          }));
      case "upload_kept":
        return this.list()
          .filter(({ manifest, state }) => manifest.recordingId && isSettled(state))
          .sort((a, b) => a.manifest.startedAtMs - b.manifest.startedAtMs)
          .map(({ dir, manifest, state }) => ({
            dir,
            recordingId: manifest.recordingId,
            startedAtMs: manifest.startedAtMs,
            bytes: this.bytes(dir),
            state,
          }));
      case "upload_forget": {
        const dir = this.folder(args.dir);
        if (!isSettled(this.state(dir))) throw "Not settled: it still waits to be sent.";
        const manifest = this.load(dir);
        if (this.running !== null && manifest.recordingId === this.running) throw "Being recorded.";
        rmSync(dir, { recursive: true });
        return null;
      }
      case "upload_mark": {
        const dir = this.folder(args.dir);
        const state = args.state;
        if (typeof state !== "object" || state === null || Array.isArray(state)) throw "The upload state is an object.";
        writeFileSync(join(dir, "upload.json.partial"), prettyState(state));
        renameSync(join(dir, "upload.json.partial"), join(dir, "upload.json"));
        return null;
      }
      case "upload_piece": {
        const dir = this.folder(args.dir);
        const manifest = this.load(dir);
        const piece = manifest.pieces.find((p) => p.seq === args.seq);
        if (!piece) throw "No such piece.";
        if (/[/\\]/.test(piece.file) || piece.file.startsWith(".")) throw "Not a piece file.";
        return readFileSync(join(dir, piece.file));
      }
      case "seal_recording_key": {
        const dir = this.folder(args.dir);
        const manifest = this.load(dir);
        if (!manifest.recordingId) throw "This recording was not sealed.";
        if (!manifest.key) throw "This recording has no local key.";
        const publicKey = Buffer.from(String(args.publicKey ?? ""), "base64");
        if (publicKey.length !== 32) throw "The master public key must be 32 bytes, base64.";
        const sealedKey = {
          keyVersion: Number(args.keyVersion),
          sealed: sealKeyTo(Buffer.from(manifest.key, "hex"), manifest.recordingId, publicKey).toString("base64"),
        };
        writeFileSync(join(dir, "recording.json"), JSON.stringify({ ...manifest, sealedKey }));
        return sealedKey;
      }
      default:
        throw `Unknown command ${cmd}`;
    }
  }

  private bytes(dir: string): number {
    let sum = 0;
    for (const name of readdirSync(dir)) {
      const stat = lstatSync(join(dir, name));
      if (stat.isFile()) sum += stat.size;
    }
    return sum;
  }
}
