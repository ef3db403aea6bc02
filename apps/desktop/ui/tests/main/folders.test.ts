import { beforeEach, describe, expect, it } from "vitest";
import { randomUUID } from "node:crypto";
import {
  autoAdd,
  deleteQuestion,
  file,
  filingMessage,
  filingOf,
  folderFieldsProblem,
  offerText,
  undoOf,
  type FilingDeps,
} from "../../src/main/folders/filing";
import { makeClient } from "../../src/main/api/client";
import { QueryCache } from "../../src/main/api/cache";
import { api } from "../../src/main/api/schemas";
import { signedInStandIn } from "./signed-in-stand-in";

describe("filing requests and their messages", () => {
  const ids = (n: number) => Array.from({ length: n }, (_, i) => `r${i}`);
  it.each([
    [[], ["f"], [], null],
    [["r"], [], [], null],
    [["r", "r"], ["f", "f"], [], { recordingIds: ["r"], add: ["f"], remove: [] }],
    [ids(101), ["f"], [], { error: "Up to 100 recordings at a time" }],
    [ids(100), ["f"], [], { recordingIds: ids(100), add: ["f"], remove: [] }],
    [["r"], ids(21), [], { error: "Up to 20 folders at a time" }],
    [["r"], [], ids(21), { error: "Up to 20 folders at a time" }],
  ])("%j into %j out of %j sends %j", (recordings, add, remove, sent) => {
    expect(filingOf(recordings, add, remove)).toEqual(sent);
  });

  it.each([
    [{ recordingIds: ["a"], add: ["f"], remove: [] }, "Added to Work"],
    [{ recordingIds: ["a", "b", "c"], add: ["f"], remove: [] }, "Added 3 recordings to Work"],
    [{ recordingIds: ["a"], add: [], remove: ["f"] }, "Taken out of Work"],
    [{ recordingIds: ["a", "b"], add: [], remove: ["f"] }, "Took 2 recordings out of Work"],
    [{ recordingIds: ["a"], add: ["f"], remove: ["g"] }, "Folders changed"],
    [{ recordingIds: ["a"], add: ["f", "g"], remove: [] }, "Folders changed"],
  ])("%j reads %s", (filing, message) => {
    expect(filingMessage(filing, () => "Work")).toBe(message);
  });

  it("the undo of filing three into a folder one was already in takes out only the other two", () => {
    expect(undoOf({ recordingIds: ["a", "b", "c"], add: ["f"], remove: [] }, { a: [], b: ["f"], c: ["g"] })).toEqual([
      { recordingIds: ["a", "c"], add: [], remove: ["f"] },
    ]);
    expect(undoOf({ recordingIds: ["a", "b"], add: [], remove: ["f"] }, { a: ["f"], b: [] })).toEqual([
      { recordingIds: ["a"], add: ["f"], remove: [] },
    ]);
    expect(undoOf({ recordingIds: ["a"], add: ["f"], remove: [] }, { a: ["f"] })).toEqual([]);
  });

  it.each([
    ["", "", 0, null, "A name of 1 to 80 characters"],
    ["   ", "", 0, null, "A name of 1 to 80 characters"],
    ["x".repeat(81), "", 0, null, "A name of 1 to 80 characters"],
    [` ${"x".repeat(80)} `, "", 0, null, null],
    ["Work", "d".repeat(501), 0, null, "Up to 500 characters"],
    ["Work", "", 200, null, "A workspace holds up to 200 folders"],
    ["Work", "", 1, { parentId: "top" }, "Folders go only two levels deep"],
    ["Work", "", 1, { parentId: null }, null],
  ])("a folder %j %j with %d others under %j: %s", (name, description, existing, parent, problem) => {
    expect(folderFieldsProblem(name, description, existing, parent)).toBe(problem);
  });

  it.each([
    [
      { rule: { type: "place" as const, placeId: "p", name: "Office" }, label: null },
      "Add future recordings from Office here?",
    ],
    [
      { rule: { type: "series" as const, key: "k", title: "Weekly sync" }, label: null },
      "Add future “Weekly sync” meetings here?",
    ],
    [
      { rule: { type: "series" as const, key: "k", title: "Weekly sync" }, label: "Team sync" },
      "Add future “Team sync” meetings here?",
    ],
    [{ rule: { type: "import" as const }, label: null }, "Add the files you import from now on here?"],
  ])("offer %j asks %s", (offer, text) => {
    expect(offerText(offer)).toBe(text);
  });

  it.each([
    [0, "Its recordings stay in Recordings, and in any other folder they're in."],
    [1, "Its recordings stay in Recordings, and in any other folder they're in. The folder inside it goes too."],
    [3, "Its recordings stay in Recordings, and in any other folder they're in. The 3 folders inside it go too."],
  ])("deleting with %d inside says %s", (inside, body) => {
    expect(deleteQuestion({ name: "Work" }, inside)).toEqual({ title: "Delete Work?", body });
  });
});

describe("filing against the stand-in service", () => {
  const standIn = signedInStandIn();
  const { post } = standIn;
  let client: ReturnType<typeof makeClient>;
  beforeEach(() => {
    client = standIn.client;
  });

  function deps() {
    const notes: Array<{ title: string; body?: string; undo?: () => void }> = [];
    const offers: string[] = [];
    const d: FilingDeps = {
      client,
      cache: new QueryCache({ setTimer: () => 0, clearTimer: () => {} }),
      note: (title, body, action) => notes.push({ title, body, undo: action?.run }),
      language: () => "en",
      askOffer: (_, question) => offers.push(question),
    };
    return { d, notes, offers };
  }
  const filed = async () => (await (await post("filed", {})).json()) as Record<string, string[]>;

  it("filing three recordings into a folder one was in, then undo, takes out only the other two", async () => {
    const folder = randomUUID();
    const [a, b, c] = [randomUUID(), randomUUID(), randomUUID()];
    await post("folder", { id: folder, name: "Work", recordings: [b] });
    const { d, notes } = deps();
    expect(
      await file(d, { recordingIds: [a, b, c], add: [folder], remove: [] }, { a: [], [b]: [folder] }, () => "Work"),
    ).toBe(true);
    expect(notes[0].title).toBe("Added 3 recordings to Work");
    expect(await filed()).toEqual({ [a]: [folder], [b]: [folder], [c]: [folder] });
    notes[0].undo!();
    await expect.poll(filed).toEqual({ [a]: [], [b]: [folder], [c]: [] });
    const calls = ((await (await post("calls", {})).json()) as Array<{ path: string; input: unknown }>).filter(
      (call) => call.path === "folders.file",
    );
    expect(calls.map((call) => call.input)).toEqual([
      { recordingIds: [a, b, c], add: [folder], remove: [] },
      { recordingIds: [a, c], add: [], remove: [folder] },
    ]);
  });

  it("an offer of 4 earlier matches, accepted with them, files 4 and says so", async () => {
    const folder = randomUUID();
    const earlier = [randomUUID(), randomUUID(), randomUUID(), randomUUID()];
    const rule = { type: "series", key: "weekly-sync", title: "Weekly sync" };
    await post("folder", { id: folder, name: "Syncs" });
    await post("folder-offer", { offer: { folderId: folder, rule, label: null, earlier } });
    const { d, notes, offers } = deps();
    await file(d, { recordingIds: [randomUUID()], add: [folder], remove: [] }, {}, () => "Syncs");
    expect(offers).toEqual(["Add future “Weekly sync” meetings here?"]);
    expect(await autoAdd(d, { id: folder, name: "Syncs", rules: [] }, rule as never, true)).toBe(true);
    expect(notes.at(-1)).toMatchObject({ title: "Syncs adds them by itself now", body: "4 recordings added." });
    const now = await filed();
    expect(earlier.every((id) => now[id]?.includes(folder))).toBe(true);
    // Its undo puts the rules back and takes the four out again.
    notes.at(-1)!.undo!();
    await expect
      .poll(async () => {
        const after = await filed();
        return earlier.map((id) => after[id].length);
      })
      .toEqual([0, 0, 0, 0]);
    const folders = (await (await post("folders", {})).json()) as Array<{ id: string; rules: unknown[] }>;
    expect(folders.find((f) => f.id === folder)!.rules).toEqual([]);
  });

  it("filing into a folder deleted meanwhile reads the folders again and says so", async () => {
    const { d, notes } = deps();
    await file(d, { recordingIds: [randomUUID()], add: [randomUUID()], remove: [] }, {}, () => "Old");
    expect(notes).toEqual([
      {
        title: "Couldn't change its folders",
        body: "That folder was deleted. Your folders are shown as they are now.",
        undo: undefined,
      },
    ]);
  });

  it.each([
    ["folders.file", { recordingIds: Array.from({ length: 101 }, () => randomUUID()), add: [randomUUID()] }],
    ["folders.file", { recordingIds: [randomUUID()], add: Array.from({ length: 21 }, () => randomUUID()) }],
    ["folders.file", { recordingIds: ["a", "a"], add: ["f"] }],
    ["folders.create", { id: randomUUID(), organizationId: null, name: "x".repeat(81) }],
    ["folders.create", { id: randomUUID(), organizationId: null, name: "Work", description: "d".repeat(501) }],
    ["folders.update", { id: "f", rules: Array.from({ length: 11 }, () => ({ type: "import" })) }],
  ])("the contract and the stand-in refuse %s beyond its limits", async (method, input) => {
    const [namespace, name] = method.split(".");
    const shape = (
      api as unknown as Record<string, Record<string, { input: { safeParse(v: unknown): { success: boolean } } }>>
    )[namespace][name];
    expect(shape.input.safeParse(input).success).toBe(false);
    const answer = await (client as unknown as Record<string, Record<string, (i: unknown) => Promise<unknown>>>)[
      namespace
    ][name](input).catch((e) => e);
    expect(answer).toMatchObject({ error: "invalid" });
  });

  it("the 201st folder of a workspace and a folder three levels deep are refused", async () => {
    const top = randomUUID();
    const inner = randomUUID();
    await post("folder", { id: top, name: "Top" });
    await post("folder", { id: inner, name: "Inner", parentId: top });
    expect(
      await client.folders.create({ id: randomUUID(), organizationId: null, parentId: inner, name: "Deep" }),
    ).toMatchObject({ error: "invalid" });
    for (let i = 0; i < 198; i++) await post("folder", { id: randomUUID(), name: `F${i}` });
    expect(await client.folders.create({ id: randomUUID(), organizationId: null, name: "One more" })).toMatchObject({
      error: "limit",
    });
  });
});

describe("folder colours", () => {
  it.each([
    ["#12ab34", "#12ab34"],
    ["#12ab3", "currentColor"],
    [null, "currentColor"],
    ["constructor", "currentColor"],
    ["toString", "currentColor"],
  ])("%s paints %s", async (color, paint) => {
    const { colourOf } = await import("../../src/main/ui/FolderIcon");
    expect(colourOf(color)).toBe(paint);
  });
});
