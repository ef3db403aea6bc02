import { execFileSync } from "node:child_process";
import {
  createCipheriv,
  createDecipheriv,
  createHash,
  createPrivateKey,
  createPublicKey,
  diffieHellman,
  hkdfSync,
  randomBytes,
  randomUUID,
} from "node:crypto";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import {
  buildHeader,
  bytesToUuid,
  chunkNonce,
  encryptedSize,
  HKDF_INFO,
  KEY_SEALING_NONCE,
  open,
  seal,
  sealDataKey,
  sniffType,
  uuidToBytes,
  type Identity,
  type RandomSource,
} from "../../src/main/sealed/sealed";

const vectors = JSON.parse(
  readFileSync(join(import.meta.dirname, "../../../../../components/seal/tests/data/vectors.json"), "utf8"),
);

const hex = (text: string) => new Uint8Array(Buffer.from(text, "hex"));
const given =
  (bytes: Uint8Array): RandomSource =>
  (length) => {
    expect(length).toBe(bytes.length);
    return bytes;
  };
const key = hex(vectors.recordingKey);
const identity: Identity = {
  recordingId: vectors.recordingId,
  deviceId: vectors.deviceId,
  run: vectors.run,
  seq: vectors.seq,
};
const pattern = (length: number) => Uint8Array.from({ length }, (_, i) => (i * 31 + 7) & 0xff);

describe("the shared vectors", () => {
  it("use the native labels", () => {
    expect(new TextDecoder().decode(HKDF_INFO)).toBe(vectors.labels.keySealing);
    expect(HKDF_INFO.length).toBe(11);
    expect(new TextDecoder().decode(KEY_SEALING_NONCE)).toBe(vectors.labels.keySealingNonce);
    expect(KEY_SEALING_NONCE.length).toBe(12);
  });

  const pieces: Array<[number, number]> = vectors.pieces.map((p: { plaintext: string }, i: number) => [
    i,
    p.plaintext.length / 2,
  ]);
  it.each(pieces)("native piece %i (%i bytes) opens and is reproduced byte for byte", async (index) => {
    const piece = vectors.pieces[index];
    const opened = await open(hex(piece.sealed), key, identity);
    expect(Buffer.from(opened.plaintext).toString("hex")).toBe(piece.plaintext);
    const sealed = await seal(hex(piece.plaintext), key, identity, given(hex(piece.noncePrefix)));
    expect(Buffer.from(sealed).toString("hex")).toBe(piece.sealed);
  });

  it("the three-chunk pattern piece is reproduced byte for byte", async () => {
    const p = vectors.patternPiece;
    const sealed = await seal(pattern(p.plaintextLength), key, identity, given(hex(p.noncePrefix)));
    expect(sealed.length).toBe(p.sealedLength);
    expect(createHash("sha256").update(sealed).digest("hex")).toBe(p.sealedSha256);
  });

  it("the sealed key is reproduced from the ephemeral key", async () => {
    const sealed = await sealDataKey(
      key,
      vectors.recordingId,
      hex(vectors.masterPublicKey),
      given(hex(vectors.ephemeralRandom)),
    );
    expect(Buffer.from(sealed).toString("base64")).toBe(vectors.sealedKey);
  });
});

// Node's crypto, an independent reader of what the page seals.
function nodeOpenKey(sealed: Uint8Array, masterPrivate: Uint8Array, id: string): Buffer {
  const privateKey = createPrivateKey({
    key: Buffer.concat([Buffer.from("302e020100300506032b656e04220420", "hex"), masterPrivate]),
    format: "der",
    type: "pkcs8",
  });
  const publicKey = createPublicKey({
    key: Buffer.concat([Buffer.from("302a300506032b656e032100", "hex"), sealed.subarray(0, 32)]),
    format: "der",
    type: "spki",
  });
  const shared = diffieHellman({ privateKey, publicKey });
  const kek = Buffer.from(hkdfSync("sha256", shared, uuidToBytes(id), HKDF_INFO, 32));
  const decipher = createDecipheriv("aes-256-gcm", kek, KEY_SEALING_NONCE);
  decipher.setAuthTag(sealed.subarray(64));
  return Buffer.concat([decipher.update(sealed.subarray(32, 64)), decipher.final()]);
}

function nodeOpen(bytes: Uint8Array, dataKey: Uint8Array): Buffer {
  const header = bytes.subarray(0, 56);
  const parts: Buffer[] = [];
  for (let at = 56, i = 0; at < bytes.length; i++) {
    const length = Math.min(65_552, bytes.length - at);
    const decipher = createDecipheriv("aes-256-gcm", dataKey, chunkNonce(bytes.subarray(44, 52), i));
    decipher.setAAD(header);
    decipher.setAuthTag(bytes.subarray(at + length - 16, at + length));
    parts.push(decipher.update(bytes.subarray(at, at + length - 16)), decipher.final());
    at += length;
  }
  return Buffer.concat(parts);
}

describe("what the page seals", () => {
  it("opens with Node's crypto: an object of three chunks and a sealed key", async () => {
    const plaintext = pattern(2 * 65_536 + 5);
    const sealed = await seal(plaintext, key, identity);
    expect(nodeOpen(sealed, key).equals(Buffer.from(plaintext))).toBe(true);
    const sealedKey = await sealDataKey(key, vectors.recordingId, hex(vectors.masterPublicKey));
    expect(nodeOpenKey(sealedKey, hex(vectors.masterPrivateKey), vectors.recordingId).equals(Buffer.from(key))).toBe(
      true,
    );
  });

  it("draws a fresh nonce prefix for every object", async () => {
    const a = await seal(new Uint8Array(10), key, identity);
    const b = await seal(new Uint8Array(10), key, identity);
    expect(Buffer.from(a.subarray(44, 52)).equals(Buffer.from(b.subarray(44, 52)))).toBe(false);
  });
});

describe("sizes", () => {
  it.each([
    [0, 72],
    [1, 73],
    [65_536, 65_608],
    [65_537, 65_625],
  ])("%i bytes seal to %i bytes and open again", async (n, size) => {
    expect(encryptedSize(n)).toBe(size);
    const plaintext = pattern(n);
    const sealed = await seal(plaintext, key, identity);
    expect(sealed.length).toBe(size);
    expect((await open(sealed, key)).plaintext).toEqual(plaintext);
  });
});

describe("opening", () => {
  it("fails on 71 bytes and on 10 stray bytes after the last full chunk", async () => {
    await expect(open(new Uint8Array(71), key)).rejects.toThrow("piece: truncated");
    const sealed = await seal(pattern(65_536), key, identity);
    const stray = new Uint8Array(sealed.length + 10);
    stray.set(sealed);
    await expect(open(stray, key)).rejects.toThrow("piece: truncated chunk");
  });

  it("an object cut exactly at a chunk boundary opens as the shorter plaintext", async () => {
    const plaintext = pattern(2 * 65_536 + 5);
    const sealed = await seal(plaintext, key, identity);
    const cut = sealed.subarray(0, 56 + 65_552);
    expect((await open(cut, key)).plaintext).toEqual(plaintext.subarray(0, 65_536));
  });

  it("refuses version 2 and another magic", async () => {
    const sealed = await seal(pattern(10), key, identity);
    const v2 = sealed.slice();
    v2[4] = 2;
    await expect(open(v2, key)).rejects.toThrow("piece: not an ZVR1 piece");
    const other = sealed.slice();
    other[0] = "X".charCodeAt(0);
    await expect(open(other, key)).rejects.toThrow("piece: not an ZVR1 piece");
  });

  it("matches an expected identity given in upper case and refuses another one", async () => {
    const sealed = await seal(pattern(10), key, identity);
    const upper = {
      ...identity,
      recordingId: identity.recordingId.toUpperCase(),
      deviceId: identity.deviceId.toUpperCase(),
    };
    expect((await open(sealed, key, upper)).identity).toEqual(identity);
    for (const wrong of [
      { ...identity, run: 3 },
      { ...identity, seq: 8 },
      { ...identity, deviceId: identity.recordingId },
    ]) {
      await expect(open(sealed, key, wrong)).rejects.toThrow("piece: header doesn't match where it was stored");
    }
  });

  it("any header byte changed, the unchecked zero bytes too, makes the open fail", async () => {
    const sealed = await seal(pattern(100), key, identity);
    for (let i = 0; i < 56; i++) {
      const changed = sealed.slice();
      changed[i] ^= 0x01;
      await expect(open(changed, key), `byte ${i}`).rejects.toThrow(
        i < 5 ? "piece: not an ZVR1 piece" : "piece: a chunk failed to open",
      );
    }
  });
});

describe("header and ids", () => {
  it("lays the header out as the native writer does", () => {
    const header = buildHeader({ ...identity, run: 65_537, seq: 65_535 }, hex("0102030405060708"));
    expect(Buffer.from(header).toString("hex")).toBe(
      "5a565231" +
        "01000000" +
        vectors.recordingId.replaceAll("-", "") +
        vectors.deviceId.replaceAll("-", "") +
        "0001ffff" +
        "0102030405060708" +
        "00000000",
    );
  });

  it("reads UUIDs of either case and writes lower case", () => {
    expect(bytesToUuid(uuidToBytes("0190F2A4-5B6C-7D8E-9F01-23456789ABCD"))).toBe(
      "0190f2a4-5b6c-7d8e-9f01-23456789abcd",
    );
    expect(bytesToUuid(uuidToBytes("0190f2a45b6c7d8e9f0123456789abcd"))).toBe("0190f2a4-5b6c-7d8e-9f01-23456789abcd");
    for (const bad of [
      "",
      "0190f2a4-5b6c-7d8e-9f01-23456789abc",
      "0190f2a4-5b6c-7d8e-9f01-23456789abcg",
      "0190f2a4-5b6c-7d8e-9f01-23456789abcdef",
    ]) {
      expect(() => uuidToBytes(bad)).toThrow("not a uuid");
    }
  });

  it("numbers the chunk nonces and wants an 8-byte prefix", () => {
    expect(Buffer.from(chunkNonce(hex("a0a1a2a3a4a5a6a7"), 258)).toString("hex")).toBe("a0a1a2a3a4a5a6a700000102");
    expect(() => chunkNonce(new Uint8Array(7), 0)).toThrow("salt must be 8 bytes");
    expect(() => chunkNonce(new Uint8Array(9), 0)).toThrow("salt must be 8 bytes");
  });
});

describe("key sealing", () => {
  it("wants a 32-byte data key and a 32-byte public key", async () => {
    await expect(sealDataKey(new Uint8Array(31), vectors.recordingId, hex(vectors.masterPublicKey))).rejects.toThrow(
      "a DEK is 32 bytes",
    );
    await expect(sealDataKey(key, vectors.recordingId, new Uint8Array(33))).rejects.toThrow(
      "the master public key is 32 bytes",
    );
    await expect(sealDataKey(key, "nope", hex(vectors.masterPublicKey))).rejects.toThrow("not a uuid");
  });

  it.each([
    ["zero", "00".repeat(32)],
    ["one", "01" + "00".repeat(31)],
    ["a point of order eight", "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"],
  ])("an account key whose shared secret is all zero (%s) fails", async (_, publicHex) => {
    await expect(sealDataKey(key, vectors.recordingId, hex(publicHex))).rejects.toThrow(
      "the master public key is not usable",
    );
  });
});

describe("sniffing", () => {
  it.each([
    ["4f676753", "audio/ogg"],
    ["1a45dfa3", "audio/webm"],
    ["0000002066747970", "audio/mp4"],
    ["52494646", "audio/wav"],
    ["664c6143", "audio/flac"],
    ["494433", "audio/mpeg"],
    ["fffb", "audio/mpeg"],
    ["ffe0", "audio/mpeg"],
    ["ffd0", "application/octet-stream"],
    ["", "application/octet-stream"],
    ["4f6767", "application/octet-stream"],
  ])("%s plays as %s", (bytes, type) => {
    expect(sniffType(hex(bytes))).toBe(type);
  });
});

// The native reader, built with the program (the dev preset builds it before the UI's tests run in CI).
const nativeTool =
  process.env.QUON_SEAL_INTEROP ??
  join(import.meta.dirname, "../../../../../build/dev/components/seal/quon_seal_interop");
const haveNativeTool = existsSync(nativeTool);
if (!haveNativeTool && process.env.CI) throw new Error(`the native seal tool is not built at ${nativeTool}`);

describe.skipIf(!haveNativeTool)("what the page seals, read by the native code", () => {
  it("opens every object and the sealed key", async () => {
    const dir = mkdtempSync(join(tmpdir(), "quon-page-sealed-"));
    try {
      const recordingKey = new Uint8Array(randomBytes(32));
      const deviceKey = randomBytes(32);
      const masterPrivate = randomBytes(32);
      const ids = { recordingId: randomUUID(), deviceId: randomUUID() };
      const sizes: Record<string, number> = {
        empty: 0,
        small: 1000,
        one_chunk: 65_536,
        two_chunks: 65_537,
        three_chunks: 2 * 65_536 + 5,
      };
      for (const [name, size] of Object.entries(sizes)) {
        const plaintext = new Uint8Array(randomBytes(size));
        writeFileSync(join(dir, `${name}.plain`), plaintext);
        writeFileSync(join(dir, `${name}.zvr`), await seal(plaintext, recordingKey, { ...ids, run: 3, seq: 9 }));
      }
      const masterPublic = createPublicKey(
        createPrivateKey({
          key: Buffer.concat([Buffer.from("302e020100300506032b656e04220420", "hex"), masterPrivate]),
          format: "der",
          type: "pkcs8",
        }),
      )
        .export({ format: "der", type: "spki" })
        .subarray(-32);
      const sealedKey = await sealDataKey(recordingKey, ids.recordingId, new Uint8Array(masterPublic));
      // The page never wraps a local key; the tool wants one, so the test wraps it as the native side does.
      const nonce = randomBytes(12);
      const wrap = createCipheriv("aes-256-gcm", deviceKey, nonce);
      wrap.setAAD(Buffer.concat([Buffer.from(vectors.labels.localKey), uuidToBytes(ids.recordingId)]));
      const localKey = Buffer.concat([nonce, wrap.update(recordingKey), wrap.final(), wrap.getAuthTag()]);
      writeFileSync(
        join(dir, "keys.json"),
        JSON.stringify({
          recordingKey: Buffer.from(recordingKey).toString("hex"),
          deviceKey: deviceKey.toString("hex"),
          masterPrivateKey: masterPrivate.toString("hex"),
          ...ids,
          localKey: localKey.toString("base64"),
          sealedKey: Buffer.from(sealedKey).toString("base64"),
          pieces: Object.keys(sizes),
        }),
      );
      expect(() => execFileSync(nativeTool, ["open", dir], { stdio: "pipe" })).not.toThrow();
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });
});
