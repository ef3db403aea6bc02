// An independent reader and writer of the sealed formats, built on Node's crypto alone, to prove that what
// the C++ code writes can be read by another implementation and the other way round.
//
//   node interop.mjs make-vectors                      prints the shared test vectors (JSON)
//   node interop.mjs check <vectors.json> <tool> <dir> checks the vectors, opens what the C++ tool seals,
//                                                      and has the tool open what this script seals
import { createCipheriv, createDecipheriv, createPrivateKey, createPublicKey, diffieHellman, hkdfSync,
         randomBytes, createHash } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

const LOCAL_KEY_LABEL = Buffer.from('quon-local-key-v1');
const KEY_SEALING_LABEL = Buffer.from('quon-seal-1');
const KEY_SEALING_NONCE = Buffer.from('quon-sealkey');
const HEADER_BYTES = 56;
const CHUNK_BYTES = 65536;
const TAG_BYTES = 16;

const hex = (text) => Buffer.from(text, 'hex');
const idBytes = (text) => {
  const digits = text.replaceAll('-', '');
  if (!/^[0-9a-fA-F]{32}$/.test(digits)) throw new Error('not a uuid');
  return Buffer.from(digits, 'hex');
};
const idText = (bytes) => {
  const h = Buffer.from(bytes).toString('hex');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
};

function x25519PrivateKey(raw) {
  return createPrivateKey({ key: Buffer.concat([hex('302e020100300506032b656e04220420'), raw]), format: 'der', type: 'pkcs8' });
}
function x25519PublicKey(raw) {
  return createPublicKey({ key: Buffer.concat([hex('302a300506032b656e032100'), raw]), format: 'der', type: 'spki' });
}
function publicOf(rawPrivate) {
  return createPublicKey(x25519PrivateKey(rawPrivate)).export({ format: 'der', type: 'spki' }).subarray(-32);
}
function clamp(raw) {
  const k = Buffer.from(raw);
  k[0] &= 248; k[31] &= 127; k[31] |= 64;
  return k;
}

function gcmSeal(key, nonce, aad, plaintext) {
  const cipher = createCipheriv('aes-256-gcm', key, nonce);
  if (aad.length) cipher.setAAD(aad);
  return Buffer.concat([cipher.update(plaintext), cipher.final(), cipher.getAuthTag()]);
}
function gcmOpen(key, nonce, aad, sealed) {
  const decipher = createDecipheriv('aes-256-gcm', key, nonce);
  if (aad.length) decipher.setAAD(aad);
  decipher.setAuthTag(sealed.subarray(sealed.length - TAG_BYTES));
  return Buffer.concat([decipher.update(sealed.subarray(0, sealed.length - TAG_BYTES)), decipher.final()]);
}

export function wrapLocalKey(recordingKey, deviceKey, recordingId, nonce) {
  const aad = Buffer.concat([LOCAL_KEY_LABEL, recordingId]);
  return Buffer.concat([nonce, gcmSeal(deviceKey, nonce, aad, recordingKey)]);
}
export function unwrapLocalKey(wrapped, deviceKey, recordingId) {
  if (wrapped.length !== 60) throw new Error('the piece is cut short');
  return gcmOpen(deviceKey, wrapped.subarray(0, 12), Buffer.concat([LOCAL_KEY_LABEL, recordingId]), wrapped.subarray(12));
}
function sealingKey(shared, recordingId) {
  return Buffer.from(hkdfSync('sha256', shared, recordingId, KEY_SEALING_LABEL, 32));
}
export function sealKey(recordingKey, recordingId, masterPublic, ephemeralRandom) {
  const ephemeral = clamp(ephemeralRandom);
  const shared = diffieHellman({ privateKey: x25519PrivateKey(ephemeral), publicKey: x25519PublicKey(masterPublic) });
  const key = sealingKey(shared, recordingId);
  return Buffer.concat([publicOf(ephemeral), gcmSeal(key, KEY_SEALING_NONCE, Buffer.alloc(0), recordingKey)]);
}
export function openSealedKey(sealed, masterPrivate, recordingId) {
  if (sealed.length !== 80) throw new Error('the piece is cut short');
  const shared = diffieHellman({ privateKey: x25519PrivateKey(masterPrivate), publicKey: x25519PublicKey(sealed.subarray(0, 32)) });
  return gcmOpen(sealingKey(shared, recordingId), KEY_SEALING_NONCE, Buffer.alloc(0), sealed.subarray(32));
}

function chunkNonce(prefix, index) {
  const nonce = Buffer.alloc(12);
  prefix.copy(nonce, 0);
  nonce.writeUInt32BE(index, 8);
  return nonce;
}
export function sealPiece(plaintext, key, { recordingId, deviceId, run, seq }, noncePrefix) {
  const header = Buffer.alloc(HEADER_BYTES);
  header.write('ZVR1', 0, 'ascii');
  header[4] = 1;
  recordingId.copy(header, 8);
  deviceId.copy(header, 24);
  header.writeUInt16BE(run, 40);
  header.writeUInt16BE(seq, 42);
  noncePrefix.copy(header, 44);
  const parts = [header];
  const chunks = Math.max(1, Math.ceil(plaintext.length / CHUNK_BYTES));
  for (let i = 0; i < chunks; i++) {
    parts.push(gcmSeal(key, chunkNonce(noncePrefix, i), header, plaintext.subarray(i * CHUNK_BYTES, (i + 1) * CHUNK_BYTES)));
  }
  return Buffer.concat(parts);
}
export function openPiece(bytes, key) {
  if (bytes.length < HEADER_BYTES + TAG_BYTES) throw new Error('piece: truncated');
  if (bytes.toString('ascii', 0, 4) !== 'ZVR1' || bytes[4] !== 1) throw new Error('piece: not an ZVR1 piece');
  const header = bytes.subarray(0, HEADER_BYTES);
  const prefix = bytes.subarray(44, 52);
  const parts = [];
  let at = HEADER_BYTES;
  for (let index = 0; at < bytes.length; index++) {
    const length = Math.min(CHUNK_BYTES + TAG_BYTES, bytes.length - at);
    if (length < TAG_BYTES) throw new Error('piece: truncated chunk');
    parts.push(gcmOpen(key, chunkNonce(prefix, index), header, bytes.subarray(at, at + length)));
    at += length;
  }
  return {
    recordingId: idText(bytes.subarray(8, 24)), deviceId: idText(bytes.subarray(24, 40)),
    run: bytes.readUInt16BE(40), seq: bytes.readUInt16BE(42), plaintext: Buffer.concat(parts),
  };
}

// A plaintext anyone can rebuild from its length: byte i is (i * 31 + 7) mod 256.
function pattern(length) {
  const bytes = Buffer.alloc(length);
  for (let i = 0; i < length; i++) bytes[i] = (i * 31 + 7) & 0xff;
  return bytes;
}
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

function makeVectors() {
  const range = (start, n) => Buffer.from(Array.from({ length: n }, (_, i) => (start + i) & 0xff));
  const v = {
    deviceKey: range(0x00, 32), deviceId: '0190f2a4-5b6c-7d8e-9f01-23456789abcd',
    recordingId: '01923c5e-8a00-7b11-8c22-d33e44f55a66', recordingKey: range(0x20, 32),
    wrapNonce: range(0xa0, 12), masterPrivateKey: range(0x40, 32), ephemeralRandom: range(0x60, 32),
  };
  const recordingId = idBytes(v.recordingId);
  const masterPublicKey = publicOf(v.masterPrivateKey);
  const identity = { recordingId, deviceId: idBytes(v.deviceId), run: 2, seq: 7 };
  const piece = (plaintextHex, noncePrefix) => {
    const sealed = sealPiece(hex(plaintextHex), v.recordingKey, identity, noncePrefix);
    return { plaintext: plaintextHex, noncePrefix: noncePrefix.toString('hex'), sealed: sealed.toString('hex') };
  };
  const large = pattern(65537 + 100);
  const largePrefix = range(0xc0, 8);
  return {
    labels: { localKey: LOCAL_KEY_LABEL.toString(), keySealing: KEY_SEALING_LABEL.toString(), keySealingNonce: KEY_SEALING_NONCE.toString() },
    deviceKey: v.deviceKey.toString('hex'), deviceId: v.deviceId, recordingId: v.recordingId,
    recordingKey: v.recordingKey.toString('hex'),
    wrapNonce: v.wrapNonce.toString('hex'),
    localKey: wrapLocalKey(v.recordingKey, v.deviceKey, recordingId, v.wrapNonce).toString('base64'),
    masterPrivateKey: v.masterPrivateKey.toString('hex'), masterPublicKey: masterPublicKey.toString('hex'),
    ephemeralRandom: v.ephemeralRandom.toString('hex'),
    sealedKey: sealKey(v.recordingKey, recordingId, masterPublicKey, v.ephemeralRandom).toString('base64'),
    run: identity.run, seq: identity.seq,
    pieces: [
      piece('', range(0xb0, 8)),
      piece(Buffer.from('OggS a short piece of plaintext').toString('hex'), range(0xb8, 8)),
    ],
    patternPiece: {
      plaintextLength: large.length, plaintextRule: 'byte i is (i * 31 + 7) mod 256',
      noncePrefix: largePrefix.toString('hex'),
      sealedLength: HEADER_BYTES + large.length + 2 * TAG_BYTES,
      sealedSha256: sha256(sealPiece(large, v.recordingKey, identity, largePrefix)),
    },
  };
}

function expectEqual(actual, expected, what) {
  if (!Buffer.from(actual).equals(Buffer.from(expected))) throw new Error(`${what} differs`);
}

function checkVectors(path) {
  const v = JSON.parse(readFileSync(path, 'utf8'));
  const mine = makeVectors();
  for (const key of Object.keys(mine)) {
    if (JSON.stringify(mine[key]) !== JSON.stringify(v[key])) throw new Error(`vector ${key} differs`);
  }
  const recordingKey = hex(v.recordingKey);
  expectEqual(unwrapLocalKey(Buffer.from(v.localKey, 'base64'), hex(v.deviceKey), idBytes(v.recordingId)), recordingKey, 'unwrapped vector key');
  expectEqual(openSealedKey(Buffer.from(v.sealedKey, 'base64'), hex(v.masterPrivateKey), idBytes(v.recordingId)), recordingKey, 'opened vector key');
  for (const p of v.pieces) expectEqual(openPiece(hex(p.sealed), recordingKey).plaintext, hex(p.plaintext), 'vector piece');
}

// Files the two sides exchange: keys.json plus <name>.zvr and <name>.plain for each piece.
function openSealedByOther(dir) {
  const k = JSON.parse(readFileSync(join(dir, 'keys.json'), 'utf8'));
  const recordingKey = hex(k.recordingKey);
  const recordingId = idBytes(k.recordingId);
  expectEqual(unwrapLocalKey(Buffer.from(k.localKey, 'base64'), hex(k.deviceKey), recordingId), recordingKey, 'unwrapped key');
  expectEqual(openSealedKey(Buffer.from(k.sealedKey, 'base64'), hex(k.masterPrivateKey), recordingId), recordingKey, 'opened sealed key');
  for (const name of k.pieces) {
    const opened = openPiece(readFileSync(join(dir, `${name}.zvr`)), recordingKey);
    expectEqual(opened.plaintext, readFileSync(join(dir, `${name}.plain`)), `piece ${name}`);
    if (opened.recordingId !== k.recordingId || opened.deviceId !== k.deviceId) throw new Error(`piece ${name}: ids differ`);
  }
  return k.pieces.length;
}

function sealForOther(dir) {
  mkdirSync(dir, { recursive: true });
  const recordingKey = randomBytes(32);
  const deviceKey = randomBytes(32);
  const masterPrivateKey = randomBytes(32);
  const recordingId = randomBytes(16);
  const deviceId = randomBytes(16);
  const sizes = { empty: 0, small: 1000, one_chunk: 65536, two_chunks: 65537, three_chunks: 2 * 65536 + 5 };
  for (const [name, size] of Object.entries(sizes)) {
    const plaintext = randomBytes(size);
    writeFileSync(join(dir, `${name}.plain`), plaintext);
    writeFileSync(join(dir, `${name}.zvr`), sealPiece(plaintext, recordingKey, { recordingId, deviceId, run: 3, seq: 9 }, randomBytes(8)));
  }
  writeFileSync(join(dir, 'keys.json'), JSON.stringify({
    recordingKey: recordingKey.toString('hex'), deviceKey: deviceKey.toString('hex'),
    masterPrivateKey: masterPrivateKey.toString('hex'),
    recordingId: idText(recordingId), deviceId: idText(deviceId),
    localKey: wrapLocalKey(recordingKey, deviceKey, recordingId, randomBytes(12)).toString('base64'),
    sealedKey: sealKey(recordingKey, recordingId, publicOf(masterPrivateKey), randomBytes(32)).toString('base64'),
    pieces: Object.keys(sizes),
  }));
}

const [mode, ...args] = process.argv.slice(2);
if (mode === 'make-vectors') {
  process.stdout.write(`${JSON.stringify(makeVectors(), null, 2)}\n`);
} else if (mode === 'check') {
  const [vectors, tool, work] = args;
  rmSync(work, { recursive: true, force: true });
  checkVectors(vectors);
  console.log('vectors: match');
  execFileSync(tool, ['seal', join(work, 'from-cpp')], { stdio: 'inherit' });
  console.log(`sealed by C++, opened here: ${openSealedByOther(join(work, 'from-cpp'))} pieces and both keys`);
  sealForOther(join(work, 'from-node'));
  execFileSync(tool, ['open', join(work, 'from-node')], { stdio: 'inherit' });
  console.log('sealed here, opened by C++');
} else {
  console.error('usage: interop.mjs make-vectors | check <vectors.json> <tool> <dir>');
  process.exit(2);
}
