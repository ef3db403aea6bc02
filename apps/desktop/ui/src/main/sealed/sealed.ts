// Sealed objects: the container the native piece writer produces for every recorded piece, and that the
// page opens for playback and writes for the files it sends. A 56-byte plain header (also the additional
// data of every chunk) and 65,536-byte AES-256-GCM chunks, each followed by its tag; no chunk count and no
// end marker, so an object cut exactly at a chunk boundary opens as a shorter plaintext. A recording key
// is sealed to the account's X25519 key as the native side does it, byte for byte.
import { x25519 } from "@noble/curves/ed25519.js";
import { hkdf } from "@noble/hashes/hkdf.js";
import { sha256 } from "@noble/hashes/sha2.js";

export const PIECE_MAGIC = "ZVR1";
export const PIECE_VERSION = 1;
export const PIECE_HEADER_BYTES = 56;
export const CHUNK_PLAINTEXT_BYTES = 65_536;
export const GCM_TAG_BYTES = 16;
export const SEALED_KEY_BYTES = 80;
/** The key-sealing label, the same 11 bytes as the native side's. */
export const HKDF_INFO = new TextEncoder().encode("quon-seal-1");
/** The fixed 12-byte nonce of the key sealing; its key is used once, so a fixed nonce is safe. */
export const KEY_SEALING_NONCE = new TextEncoder().encode("quon-sealkey");
export const TOO_LONG_REFUSAL = "longer than a recording may be";
/** The piece number of a run's whole audio as the service hands it out for playback. */
export const RUN_AUDIO_SEQ = 65_535;

const CHUNK_SEALED_BYTES = CHUNK_PLAINTEXT_BYTES + GCM_TAG_BYTES;
const NONCE_PREFIX_BYTES = 8;

export interface Identity {
  recordingId: string;
  deviceId: string;
  run: number;
  seq: number;
}

/** Fills n bytes; the system's random source unless a test gives its own. */
export type RandomSource = (length: number) => Uint8Array;

export const systemRandom: RandomSource = (length) => crypto.getRandomValues(new Uint8Array(length));

export function uuidToBytes(text: string): Uint8Array {
  const digits = text.replaceAll("-", "");
  if (!/^[0-9a-fA-F]{32}$/.test(digits)) throw new Error("not a uuid");
  const bytes = new Uint8Array(16);
  for (let i = 0; i < 16; i++) bytes[i] = parseInt(digits.slice(i * 2, i * 2 + 2), 16);
  return bytes;
}

export function bytesToUuid(bytes: Uint8Array): string {
  const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20, 32)}`;
}

export function chunkNonce(prefix: Uint8Array, index: number): Uint8Array {
  if (prefix.length !== NONCE_PREFIX_BYTES) throw new Error("salt must be 8 bytes");
  const nonce = new Uint8Array(12);
  nonce.set(prefix, 0);
  new DataView(nonce.buffer).setUint32(8, index >>> 0, false);
  return nonce;
}

export const encryptedSize = (n: number): number =>
  PIECE_HEADER_BYTES + n + GCM_TAG_BYTES * Math.max(1, Math.ceil(n / CHUNK_PLAINTEXT_BYTES));

export function buildHeader(identity: Identity, noncePrefix: Uint8Array): Uint8Array {
  if (noncePrefix.length !== NONCE_PREFIX_BYTES) throw new Error("salt must be 8 bytes");
  const header = new Uint8Array(PIECE_HEADER_BYTES);
  header.set(new TextEncoder().encode(PIECE_MAGIC), 0);
  header[4] = PIECE_VERSION;
  header.set(uuidToBytes(identity.recordingId), 8);
  header.set(uuidToBytes(identity.deviceId), 24);
  const view = new DataView(header.buffer);
  view.setUint16(40, identity.run & 0xffff, false);
  view.setUint16(42, identity.seq & 0xffff, false);
  header.set(noncePrefix, 44);
  return header;
}

// Web Crypto wants views over plain ArrayBuffers.
const plain = (bytes: Uint8Array): Uint8Array<ArrayBuffer> =>
  bytes.buffer instanceof ArrayBuffer ? (bytes as Uint8Array<ArrayBuffer>) : new Uint8Array(bytes);

const aesKey = (key: Uint8Array, use: "encrypt" | "decrypt") =>
  crypto.subtle.importKey("raw", plain(key), { name: "AES-GCM" }, false, [use]);

async function gcmSeal(
  key: CryptoKey,
  nonce: Uint8Array,
  aad: Uint8Array | null,
  data: Uint8Array,
): Promise<Uint8Array> {
  const params: AesGcmParams = { name: "AES-GCM", iv: plain(nonce), tagLength: 128 };
  if (aad) params.additionalData = plain(aad);
  return new Uint8Array(await crypto.subtle.encrypt(params, key, plain(data)));
}

async function gcmOpen(
  key: CryptoKey,
  nonce: Uint8Array,
  aad: Uint8Array,
  data: Uint8Array,
  what: string,
): Promise<Uint8Array> {
  try {
    return new Uint8Array(
      await crypto.subtle.decrypt(
        { name: "AES-GCM", iv: plain(nonce), additionalData: plain(aad), tagLength: 128 },
        key,
        plain(data),
      ),
    );
  } catch {
    throw new Error(what);
  }
}

function checkDataKey(key: Uint8Array): void {
  if (key.length !== 32) throw new Error("a DEK is 32 bytes");
}

/** Seals a plaintext under a data key: exactly `encryptedSize` bytes. */
export async function seal(
  plaintext: Uint8Array,
  dataKey: Uint8Array,
  identity: Identity,
  random: RandomSource = systemRandom,
): Promise<Uint8Array> {
  checkDataKey(dataKey);
  const prefix = random(NONCE_PREFIX_BYTES);
  const header = buildHeader(identity, prefix);
  const key = await aesKey(dataKey, "encrypt");
  const out = new Uint8Array(encryptedSize(plaintext.length));
  out.set(header, 0);
  const chunks = Math.max(1, Math.ceil(plaintext.length / CHUNK_PLAINTEXT_BYTES));
  let at = PIECE_HEADER_BYTES;
  for (let i = 0; i < chunks; i++) {
    const part = plaintext.subarray(i * CHUNK_PLAINTEXT_BYTES, (i + 1) * CHUNK_PLAINTEXT_BYTES);
    const sealed = await gcmSeal(key, chunkNonce(prefix, i), header, part);
    out.set(sealed, at);
    at += sealed.length;
  }
  return out;
}

export interface Opened {
  identity: Identity;
  plaintext: Uint8Array;
}

function readIdentity(bytes: Uint8Array): Identity {
  const view = new DataView(bytes.buffer, bytes.byteOffset, PIECE_HEADER_BYTES);
  return {
    recordingId: bytesToUuid(bytes.subarray(8, 24)),
    deviceId: bytesToUuid(bytes.subarray(24, 40)),
    run: view.getUint16(40, false),
    seq: view.getUint16(42, false),
  };
}

/** Opens a sealed object; with an expected identity its header must name exactly that. */
export async function open(bytes: Uint8Array, dataKey: Uint8Array, expected?: Identity): Promise<Opened> {
  if (bytes.length < PIECE_HEADER_BYTES + GCM_TAG_BYTES) throw new Error("piece: truncated");
  const magic = new TextDecoder().decode(bytes.subarray(0, 4));
  if (magic !== PIECE_MAGIC || bytes[4] !== PIECE_VERSION) throw new Error("piece: not an ZVR1 piece");
  const identity = readIdentity(bytes);
  if (expected) {
    const same =
      identity.recordingId === expected.recordingId.toLowerCase() &&
      identity.deviceId === expected.deviceId.toLowerCase() &&
      identity.run === expected.run &&
      identity.seq === expected.seq;
    if (!same) throw new Error("piece: header doesn't match where it was stored");
  }
  checkDataKey(dataKey);
  const header = bytes.subarray(0, PIECE_HEADER_BYTES);
  const prefix = bytes.subarray(44, 52);
  const key = await aesKey(dataKey, "decrypt");
  const parts: Uint8Array[] = [];
  let total = 0;
  let at = PIECE_HEADER_BYTES;
  for (let index = 0; at < bytes.length; index++) {
    const length = Math.min(CHUNK_SEALED_BYTES, bytes.length - at);
    if (length < GCM_TAG_BYTES) throw new Error("piece: truncated chunk");
    const part = await gcmOpen(
      key,
      chunkNonce(prefix, index),
      header,
      bytes.subarray(at, at + length),
      "piece: a chunk failed to open",
    );
    parts.push(part);
    total += part.length;
    at += length;
  }
  const plaintext = new Uint8Array(total);
  let offset = 0;
  for (const part of parts) {
    plaintext.set(part, offset);
    offset += part.length;
  }
  return { identity, plaintext };
}

/**
 * Seals a data key to the account's X25519 public key: an ephemeral key pair, HKDF-SHA-256 over the shared
 * secret with the id as salt, AES-256-GCM under the fixed nonce. 80 bytes: ephemeral public key, then 48.
 */
export async function sealDataKey(
  dataKey: Uint8Array,
  id: string,
  publicKey: Uint8Array,
  random: RandomSource = systemRandom,
): Promise<Uint8Array> {
  checkDataKey(dataKey);
  if (publicKey.length !== 32) throw new Error("the master public key is 32 bytes");
  const salt = uuidToBytes(id);
  const ephemeral = random(32);
  let shared: Uint8Array;
  try {
    shared = x25519.getSharedSecret(ephemeral, publicKey);
  } catch {
    throw new Error("the master public key is not usable");
  }
  // A low-order public key gives an all-zero secret, which anyone can compute.
  if (shared.every((byte) => byte === 0)) throw new Error("the master public key is not usable");
  const kek = hkdf(sha256, shared, salt, HKDF_INFO, 32);
  const sealed = await gcmSeal(await aesKey(kek, "encrypt"), KEY_SEALING_NONCE, null, dataKey);
  const out = new Uint8Array(SEALED_KEY_BYTES);
  out.set(x25519.getPublicKey(ephemeral), 0);
  out.set(sealed, 32);
  return out;
}

const startsWith = (bytes: Uint8Array, text: string, at = 0) =>
  bytes.length >= at + text.length && Array.from(text).every((c, i) => bytes[at + i] === c.charCodeAt(0));

/** The type of opened bytes, from their first bytes. */
export function sniffType(bytes: Uint8Array): string {
  if (startsWith(bytes, "OggS")) return "audio/ogg";
  if (bytes.length >= 4 && bytes[0] === 0x1a && bytes[1] === 0x45 && bytes[2] === 0xdf && bytes[3] === 0xa3)
    return "audio/webm";
  if (startsWith(bytes, "ftyp", 4)) return "audio/mp4";
  if (startsWith(bytes, "RIFF")) return "audio/wav";
  if (startsWith(bytes, "fLaC")) return "audio/flac";
  if (startsWith(bytes, "ID3") || (bytes.length >= 2 && bytes[0] === 0xff && (bytes[1] & 0xe0) === 0xe0))
    return "audio/mpeg";
  return "application/octet-stream";
}

export const EXTENSIONS: Record<string, string> = {
  "audio/ogg": "ogg",
  "audio/webm": "webm",
  "audio/mp4": "m4a",
  "audio/wav": "wav",
  "audio/flac": "flac",
  "audio/mpeg": "mp3",
};

export function toBase64(bytes: Uint8Array): string {
  let binary = "";
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

export function fromBase64(text: string): Uint8Array {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}
