// The stand-in service's chat list answers as the service does: filtered by the search text, by what a
// chat is about and by how recent it is.
import { describe, expect, it } from "vitest";
import { AssistantWorld } from "../test-support/service/assistant";

/** Asks one question on the stand-in's stream, as the page does. */
async function ask(world: AssistantWorld, body: Record<string, unknown>): Promise<void> {
  const response = { on: () => response, write: () => true, end: () => {} };
  await world.stream(JSON.stringify(body), "me", response as never, ['data: {"type":"done"}']);
}

describe("the stand-in's chat list", () => {
  it.each([
    [{}, ["About the standup", "About the office", "Anything"]],
    [{ about: "recording" }, ["About the standup"]],
    [{ about: "place" }, ["About the office"]],
    [{ q: "office" }, ["About the office"]],
  ])("%o lists %o", async (filter, titles) => {
    const world = new AssistantWorld(null as never);
    await ask(world, { chatId: "c1", message: "Anything", recordingId: null });
    await ask(world, {
      chatId: "c2",
      message: "About the office",
      recordingId: null,
      scope: { organizationId: "all", placeId: "p1" },
    });
    await ask(world, { chatId: "c3", message: "About the standup", recordingId: "r1" });
    world.chats.get("c1")!.updatedAt = new Date(Date.now() - 3_000);
    world.chats.get("c2")!.updatedAt = new Date(Date.now() - 2_000);
    const answer = world.answer("assistant.chats", { limit: 30, ...filter }, "me", "") as {
      items: Array<{ title: string }>;
    };
    expect(answer.items.map((c) => c.title)).toEqual(titles);
  });

  it("leaves out chats older than `since`, and keeps a chat's place", async () => {
    const world = new AssistantWorld(null as never);
    await ask(world, {
      chatId: "old",
      message: "Old",
      recordingId: null,
      scope: { organizationId: "all", placeId: "p1" },
    });
    await ask(world, { chatId: "new", message: "New", recordingId: null });
    world.chats.get("old")!.updatedAt = new Date(Date.now() - 8 * 86_400_000);
    const answer = world.answer(
      "assistant.chats",
      { limit: 30, since: new Date(Date.now() - 7 * 86_400_000) },
      "me",
      "",
    ) as { items: Array<{ title: string }> };
    expect(answer.items.map((c) => c.title)).toEqual(["New"]);
    expect(world.answer("assistant.chat", { id: "old" }, "me", "")).toMatchObject({ scope: { placeId: "p1" } });
  });
});
