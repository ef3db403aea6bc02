import { beforeEach, describe, expect, it } from "vitest";
import { randomUUID } from "node:crypto";
import { makeClient } from "../../src/main/api/client";
import { api } from "../../src/main/api/schemas";
import { signedInStandIn } from "./signed-in-stand-in";

describe("restoring a recording kept in a page's own store", () => {
  const standIn = signedInStandIn();
  const { service } = standIn;
  let client: ReturnType<typeof makeClient>;
  beforeEach(() => {
    client = standIn.client;
  });

  it.each([
    [{ pieces: 0 }, false],
    [{ pieces: 621 }, false],
    [{ run: 20 }, false],
    [{ pieces: 620 }, true],
  ])("a restore of %j is %s by the contract", (over, valid) => {
    const input = {
      id: randomUUID(),
      deviceId: randomUUID(),
      run: 0,
      pieces: 1,
      durationMs: 1_000,
      mime: "audio/webm;codecs=opus",
      ...over,
    };
    expect(api.recordings.restore.input.safeParse(input).success).toBe(valid);
  });

  it("names the pieces that have not arrived, then takes the run once they have", async () => {
    const me = (await client.me.get()) as { id: string };
    const id = randomUUID();
    const deviceId = randomUUID();
    service.recordings.put(id, me.id, { status: "recording" });
    const restore = { id, deviceId, run: 0, pieces: 2, durationMs: 60_000, mime: "audio/webm;codecs=opus" as const };
    const address = await client.recordings.restorePieceUrl({
      id,
      deviceId,
      run: 0,
      seq: 0,
      bytes: 10,
      mime: "audio/webm;codecs=opus",
    });
    expect(address).toMatchObject({ url: expect.stringContaining("/store/"), headers: expect.any(Object) });
    expect(await client.recordings.restore(restore)).toEqual({ missing: [0, 1] });
    service.recordings.received.set(`${id}/${deviceId}/0/0`, {
      id,
      deviceId,
      run: 0,
      seq: 0,
      bytes: Buffer.alloc(0),
      plain: null,
      error: null,
    });
    expect(await client.recordings.restore(restore)).toEqual({ missing: [1] });
    service.recordings.received.set(`${id}/${deviceId}/0/1`, {
      id,
      deviceId,
      run: 0,
      seq: 1,
      bytes: Buffer.alloc(0),
      plain: null,
      error: null,
    });
    expect(await client.recordings.restore(restore)).toEqual({ ok: true, pieces: 2, queued: true });
    expect(service.recordings.recordings.get(id)!.runs).toEqual([
      { deviceId, run: 0, pieces: 2, mime: "audio/webm;codecs=opus", durationMs: 60_000 },
    ]);
  });
});
