import { describe, expect, it } from "vitest";
import { randomUUID } from "node:crypto";
import { GuardedStorage, type KeyValueStore } from "../../src/main/store/storage";
import { READING_IN_KEY, readingIn, setReadingIn, translatedView } from "../../src/main/recording-view/reading";
import { openPicture, pictureFileName } from "../../src/main/recording-view/pictures";
import { partAt } from "../../src/main/ui/player-control";
import { seal } from "../../src/main/sealed/sealed";
import type { Picture, Recording, Translation } from "../../src/main/api/schemas";

function memory(): GuardedStorage {
  const map = new Map<string, string>();
  const store: KeyValueStore = {
    getItem: (k) => map.get(k) ?? null,
    setItem: (k, v) => void map.set(k, v),
    removeItem: (k) => void map.delete(k),
    key: (i) => [...map.keys()][i] ?? null,
    get length() {
      return map.size;
    },
  };
  return new GuardedStorage(() => store);
}

describe("reading in another language", () => {
  it("keeps at most 200 recordings, the oldest dropped first", () => {
    const storage = memory();
    for (let i = 0; i < 201; i++) setReadingIn(`r${i}`, "fa", storage);
    expect(readingIn("r0", storage)).toBeNull();
    expect(readingIn("r1", storage)).toBe("fa");
    expect(Object.keys(JSON.parse(storage.get(READING_IN_KEY)!))).toHaveLength(200);
    setReadingIn("r1", null, storage);
    expect(readingIn("r1", storage)).toBeNull();
  });

  it("reads a damaged entry as none", () => {
    const storage = memory();
    storage.set(READING_IN_KEY, "[1,2");
    expect(readingIn("r", storage)).toBeNull();
  });

  it("takes the translation's non-blank texts and keeps the recording's own elsewhere", () => {
    const recording = {
      title: "Planning",
      summaryMarkdown: "Own summary",
      notesMarkdown: "Own notes",
      actionItems: [
        { text: "One", who: "Ada", todoId: null },
        { text: "Two", who: null, todoId: "t" },
      ],
      transcript: [{ s: 0, e: 1, sp: 0, t: "hello" }],
    } as unknown as Recording;
    const translation = {
      language: "fa",
      title: " ",
      summaryMarkdown: "خلاصه",
      notesMarkdown: null,
      actionItems: [
        { text: "یک", who: null },
        { text: "", who: null },
      ],
      transcript: [],
      stale: false,
      updatedAt: new Date(),
    } as Translation;
    const view = translatedView(recording, translation);
    expect(view.title).toBe("Planning");
    expect(view.summaryMarkdown).toBe("خلاصه");
    expect(view.notesMarkdown).toBe("Own notes");
    expect(view.actionItems).toEqual([
      { text: "یک", who: "Ada", todoId: null },
      { text: "Two", who: null, todoId: "t" },
    ]);
    expect(view.transcript).toBe(recording.transcript);
  });
});

describe("pictures and clips", () => {
  const key = new Uint8Array(32).fill(7);
  const item = (kind: "picture" | "clip", id = randomUUID(), recordingId = randomUUID()): Picture =>
    ({
      recordingId,
      id,
      kind,
      mime: kind === "picture" ? "image/jpeg" : "video/mp4",
      url: "https://store.example/x",
    }) as Picture;

  it("shows a picture through a data: address and a clip through an object address", async () => {
    const picture = item("picture");
    const sealed = await seal(new Uint8Array([1, 2, 3]), key, {
      recordingId: picture.recordingId,
      deviceId: picture.id,
      run: 0,
      seq: 0,
    });
    const answer = () => Promise.resolve(new Response(sealed as BlobPart));
    const counted: unknown[] = [];
    const opened = await openPicture(picture, key, {
      client: null as never,
      fetch: answer,
      count: (...args) => counted.push(args),
    });
    expect(opened.url).toBe("data:image/jpeg;base64,AQID");
    // Counted as the recording's own traffic, its received bytes.
    expect(counted).toEqual([["recordings", 0, sealed.length]]);
    const clip = { ...item("clip"), recordingId: picture.recordingId, id: picture.id };
    const made: Blob[] = [];
    const clipOpened = await openPicture(clip, key, {
      client: null as never,
      fetch: answer,
      makeUrl: (blob) => (made.push(blob), "blob:x"),
    });
    expect(clipOpened.url).toBe("blob:x");
    expect(made[0].type).toBe("video/mp4");
  });

  it.each([
    [{ kind: "picture", mime: "image/webp" }, "4:05", "Picture at 4-05.webp"],
    [{ kind: "picture", mime: "image/jpeg" }, "1:02:03", "Picture at 1-02-03.jpg"],
    [{ kind: "clip", mime: "video/mp4" }, "0:09", "Clip from 0-09.mp4"],
    [{ kind: "clip", mime: "video/webm" }, "12:00", "Clip from 12-00.webm"],
  ] as const)("saves %o at %s as %s", (item, time, name) => {
    expect(pictureFileName(item, time)).toBe(name);
  });

  it("refuses an object sealed under another item's identity", async () => {
    const picture = item("picture");
    const sealed = await seal(new Uint8Array([1]), key, {
      recordingId: picture.recordingId,
      deviceId: randomUUID(),
      run: 0,
      seq: 0,
    });
    await expect(
      openPicture(picture, key, {
        client: null as never,
        fetch: () => Promise.resolve(new Response(sealed as BlobPart)),
      }),
    ).rejects.toThrow();
  });
});

describe("the player", () => {
  it.each([
    [0, { index: 0, offsetMs: 0 }],
    [4_000, { index: 0, offsetMs: 4_000 }],
    [10_000, { index: 1, offsetMs: 0 }],
    [99_000, { index: 2, offsetMs: 84_000 }],
  ])("finds %i ms in runs of 10, 5 and 5 s", (ms, at) => {
    expect(partAt([10_000, 5_000, 5_000], ms)).toEqual(at);
  });
});
