// The stand-in service's export jobs, share links and follow-ups: each answer in the contract's shape, the
// states a test steers through, and every input checked against the contract, a scripted answer's too.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { randomUUID } from "node:crypto";
import type { z } from "zod";
import { api } from "../../src/main/api/schemas";
import { makeClient, rpcCall } from "../../src/main/api/client";
import { signedInStandIn } from "./signed-in-stand-in";

const standIn = signedInStandIn();
const { post, service } = standIn;
const client = () => standIn.client;
const json = async (name: string, body: unknown) => (await post(name, body)).json();

/** Calls a method and checks the answer (when not a refusal) against the contract. */
async function call(
  namespace: keyof typeof api,
  method: string,
  input?: unknown,
  as = client(),
): Promise<Record<string, unknown>> {
  const answer = (await (as[namespace] as unknown as Record<string, (i?: unknown) => Promise<unknown>>)[method](
    input,
  )) as Record<string, unknown>;
  const refused = typeof answer === "object" && answer !== null && "error" in answer;
  if (!refused)
    expect(
      (api[namespace] as Record<string, { answer: z.ZodType }>)[method].answer.safeParse(answer).error,
      `${namespace}.${method}`,
    ).toBeUndefined();
  return answer;
}

async function clientOf(email: string, name: string) {
  await post("account", { email, me: { name } });
  const { token } = await json("session", { email });
  return makeClient(
    rpcCall({ base: service.url, sessionToken: async () => token, onUnauthorized: () => {}, count: () => {} }),
  );
}

async function recording(patch: Record<string, unknown> = {}, email = "ada@example.com") {
  const id = randomUUID();
  await post("recording", {
    id,
    email,
    status: "ready",
    title: "Weekly plan",
    summaryMarkdown: "We agreed on the plan.",
    actionItems: [{ text: "Send the notes", who: "Grace", todoId: null }],
    ...patch,
  });
  return id;
}

afterEach(() => vi.useRealTimers());

describe("export jobs", () => {
  beforeEach(() => {
    // Only the clock moves under the test; timers and sockets stay real.
    vi.useFakeTimers({ toFake: ["Date"] });
  });

  it("go from queued to running to done on the timings a test sets, and the file is served", async () => {
    const id = await recording();
    await post("export-timing", { queuedMs: 1_000, runningMs: 5_000 });
    const { jobId } = await call("recordings", "exportPdf", { id, parts: ["summary", "todos"] });
    const seen: string[] = [];
    for (const advance of [500, 1_000, 3_000, 2_000]) {
      seen.push(String((await call("recordings", "exportStatus", { jobId })).status));
      vi.advanceTimersByTime(advance);
    }
    const done = await call("recordings", "exportStatus", { jobId });
    expect([...seen, done.status]).toEqual(["queued", "queued", "running", "running", "done"]);
    expect(done.filename).toBe("Weekly plan.pdf");
    const file = await fetch(String(done.url));
    expect(file.status).toBe(200);
    const text = await file.text();
    expect(text.startsWith("%PDF-")).toBe(true);
    // The layout's default came from the contract.
    expect(text).toContain('"layout":"report"');
  });

  it.each([
    ["a job that never ends", { runningMs: null }, "running"],
    ["a job that fails", { queuedMs: 0, runningMs: 0, outcome: "failed" }, "failed"],
  ])("%s", async (_, timing, status) => {
    const id = await recording();
    await post("export-timing", timing);
    const { jobId } = await call("recordings", "exportSlides", { id, parts: ["summary"] });
    vi.advanceTimersByTime(600_000);
    expect(await call("recordings", "exportStatus", { jobId })).toEqual({ status, url: null });
  });

  it("makes text files of the parts the recording has, and refuses what can't be made", async () => {
    const id = await recording({
      actionItems: [],
      liveTranscript: [{ s: 0, e: 1_000, sp: null, t: 'She said "yes"' }],
    });
    expect(await call("recordings", "exportText", { id, format: "csv", parts: ["todos", "transcript"] })).toEqual({
      text: 'part,text\ntranscript,"She said ""yes"""\n',
      filename: "Weekly plan.csv",
    });
    expect(await call("recordings", "exportText", { id, format: "markdown", parts: ["summary"] })).toEqual({
      text: "## summary\n\nWe agreed on the plan.\n",
      filename: "Weekly plan.md",
    });
    expect(await call("recordings", "exportPdf", { id, parts: ["todos", "notes"] })).toEqual({
      error: "invalid",
      message: "nothing to export",
    });
    expect(
      await call("recordings", "exportText", { id, format: "csv", parts: ["transcript"], language: "fr" }),
    ).toMatchObject({ error: "invalid" });
    expect(await call("recordings", "exportStatus", { jobId: "job_nobody" })).toEqual({ error: "not_found" });
    expect(await call("recordings", "exportPdf", { id: randomUUID(), parts: ["summary"] })).toEqual({
      error: "not_found",
    });
  });
});

describe("inputs are checked against the contract", () => {
  it.each([
    ["an export without parts", "recordings.exportPdf", (id: string) => ({ id, parts: [] })],
    ["an unknown export format", "recordings.exportText", (id: string) => ({ id, format: "docx", parts: ["summary"] })],
    ["a send id with a slash", "recordings.followUpDelivery", (id: string) => ({ id, sendId: "a/b" })],
    ["a share address of 321 characters", "shares.add", () => ({ id: "s", email: `${"a".repeat(311)}@example.com` })],
    ["an unknown access", "shares.setAccess", () => ({ id: "s", access: "everyone" })],
  ])("%s is refused even when a test scripts the answer", async (_, method, input) => {
    const id = await recording();
    await post("script", { method, answer: { status: 200, body: { ok: true } } });
    const [namespace, name] = method.split(".");
    expect(await call(namespace as keyof typeof api, name, input(id))).toMatchObject({ error: "invalid" });
  });

  it("a scripted answer still wins over the world for a valid input", async () => {
    const id = await recording();
    await post("script", { method: "shares.get", answer: { status: 200, body: null } });
    await call("shares", "create", { recordingId: id });
    expect(await call("shares", "get", { recordingId: id })).toBeNull();
  });
});

describe("share links", () => {
  it("are made once, opened to people with an account, moved on removal and stopped", async () => {
    const grace = await clientOf("grace@example.com", "Grace Hopper");
    const id = await recording();
    expect(await call("shares", "get", { recordingId: id })).toBeNull();
    const made = await call("shares", "create", { recordingId: id });
    expect(made).toMatchObject({ recordingId: id, access: "private", people: [] });
    expect(made.url).toBe(`${service.url}/s/${made.token}`);
    expect((await call("shares", "create", { recordingId: id })).id).toBe(made.id);

    expect(await call("shares", "setAccess", { id: made.id, access: "public" })).toEqual({ ok: true });
    expect(await call("shares", "add", { id: made.id, email: "nobody@example.com" })).toEqual({
      error: "invalid",
      message: "There's no Quon account with that address",
    });
    expect(await call("shares", "add", { id: made.id, email: "ada@example.com" })).toMatchObject({ error: "invalid" });
    expect(await call("shares", "add", { id: made.id, email: "Grace@Example.com" })).toEqual({ ok: true });
    const opened = await call("shares", "get", { recordingId: id });
    expect(opened).toMatchObject({
      access: "public",
      token: made.token,
      people: [{ name: "Grace Hopper", email: "grace@example.com" }],
    });

    // Grace is told, and finds it among what is shared with her; Ada's own list holds nothing.
    const notes = await call("notifications", "list", { limit: 30, cursor: null }, grace);
    expect((notes.items as unknown[])[0]).toMatchObject({
      kind: "share",
      title: "Ada Lovelace shared Weekly plan",
      link: `/app/shared/${made.id}`,
      readAt: null,
    });
    expect(await call("shares", "withMe", undefined, grace)).toEqual([
      expect.objectContaining({ shareId: made.id, title: "Weekly plan", sharedBy: "Ada Lovelace", url: made.url }),
    ]);
    expect(await call("shares", "withMe")).toEqual([]);
    // Only the owner changes it.
    expect(await call("shares", "stop", { id: made.id }, grace)).toEqual({ error: "not_found" });

    const userId = (opened.people as Array<{ userId: string }>)[0].userId;
    expect(await call("shares", "remove", { id: made.id, userId })).toEqual({ ok: true });
    const moved = await call("shares", "get", { recordingId: id });
    expect(moved.people).toEqual([]);
    expect(moved.token).not.toBe(made.token);
    expect(await call("shares", "withMe", undefined, grace)).toEqual([]);

    expect(await call("shares", "stop", { id: made.id })).toEqual({ ok: true });
    expect(await call("shares", "get", { recordingId: id })).toBeNull();
    expect((await call("shares", "create", { recordingId: id })).id).not.toBe(made.id);
  });

  it("a test seeds a share of another account's recording", async () => {
    await clientOf("grace@example.com", "Grace Hopper");
    const id = await recording({ title: "Design review", durationMs: 90_000 }, "grace@example.com");
    const { id: shareId } = await json("share", { recordingId: id, people: ["ada@example.com"] });
    expect(await call("shares", "withMe")).toEqual([
      expect.objectContaining({
        shareId,
        title: "Design review",
        durationMs: 90_000,
        sharedBy: "Grace Hopper",
        kind: "meeting",
      }),
    ]);
    expect(await call("shares", "get", { recordingId: id })).toEqual({ error: "not_found" });
  });
});

describe("follow-ups", () => {
  it("are drafted from the recording and refused when there is nothing to draft from", async () => {
    const id = await recording();
    expect(await call("recordings", "followUp", { id })).toEqual({
      subject: "Follow-up: Weekly plan",
      body: "Hi all,\n\nThanks for your time today. Here's what we covered.\n\nWe agreed on the plan.\n\nNext steps:\n- Send the notes (Grace)",
      language: "en",
      dir: "ltr",
      people: [],
      unnamed: 0,
      sendsTo: "ada@example.com",
    });
    expect(
      await call("recordings", "followUp", { id: await recording({ summaryMarkdown: null, actionItems: [] }) }),
    ).toEqual({ error: "invalid", message: "nothing to draft" });
    expect(
      await call("recordings", "followUp", {
        id: await recording({ status: "writing", summaryMarkdown: null, actionItems: [] }),
      }),
    ).toEqual({ error: "invalid", message: "not written yet" });
    // Notes being written again still draft from what was written before.
    expect(await call("recordings", "followUp", { id: await recording({ status: "writing" }) })).toMatchObject({
      subject: "Follow-up: Weekly plan",
    });
    expect(await call("recordings", "followUp", { id: randomUUID() })).toEqual({ error: "not_found" });
  });

  it.each([
    ["delivered", { afterMs: 10_000, state: "delivered", reason: null }, { state: "delivered", reason: null }],
    ["bounced", { afterMs: 10_000, state: "failed", reason: "bounced" }, { state: "failed", reason: "bounced" }],
  ])("a send is pending, then %s once its time passed", async (_, delivery, settled) => {
    vi.useFakeTimers({ toFake: ["Date"] });
    const id = await recording();
    await post("follow-up-delivery", delivery);
    const { sendId } = await call("recordings", "sendFollowUp", { id, subject: " Next steps ", body: "Hi" });
    expect(await call("recordings", "followUpDelivery", { id, sendId })).toEqual({ state: "pending", reason: null });
    vi.advanceTimersByTime(10_000);
    expect(await call("recordings", "followUpDelivery", { id, sendId })).toEqual(settled);
    expect(await call("recordings", "followUpDelivery", { id: randomUUID(), sendId })).toEqual({ error: "not_found" });
  });

  it("refuses a blank send and, after a few, answers rate", async () => {
    const id = await recording();
    expect(await call("recordings", "sendFollowUp", { id, subject: "  ", body: "Hi" })).toMatchObject({
      error: "invalid",
    });
    for (let i = 0; i < 5; i++)
      expect(await call("recordings", "sendFollowUp", { id, subject: "S", body: "B" })).toMatchObject({ ok: true });
    expect(await call("recordings", "sendFollowUp", { id, subject: "S", body: "B" })).toEqual({ error: "rate" });
    expect(await json("sends", {})).toHaveLength(5);
  });
});
