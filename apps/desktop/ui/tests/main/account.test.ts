import { describe, expect, it, vi } from "vitest";
import {
  beginDeletion,
  blockedText,
  codeFieldValue,
  confirmationLines,
  DELETION_TEXTS,
  sendCode,
  submitCode,
  type DeletionDeps,
  type DeletionService,
} from "../../src/main/account/deletion";
import type { DeletionFacts } from "../../src/main/api/account-schemas";

const facts = (over: Partial<DeletionFacts> = {}): DeletionFacts => ({
  email: "ada@example.com",
  blockedBy: [],
  deletedWith: [],
  ...over,
});

function deps(me: Partial<DeletionService> = {}, over: Partial<DeletionDeps> = {}) {
  const service: DeletionService = {
    deletion: vi.fn(async () => facts()),
    sendDeletionCode: vi.fn(async () => ({ ok: true as const, expiresAt: new Date() })),
    deleteAccount: vi.fn(async () => ({ ok: true as const })),
    ...me,
  };
  const signOut = vi.fn(async () => true);
  return {
    service,
    signOut,
    deps: { me: service, recording: () => false, language: "en", signOut, ...over } as DeletionDeps,
  };
}

describe("deleting the account", () => {
  it("the only owner of a shared workspace never reaches the code step", async () => {
    const { service, deps: d } = deps({ deletion: async () => facts({ blockedBy: [{ id: "o1", name: "Acme" }] }) });
    const step = await beginDeletion(d);
    expect(step).toEqual({
      step: "blocked",
      text: "You're the only owner of Acme, and others are in it. Make someone else its owner, or delete it, first.",
    });
    expect(service.sendDeletionCode).not.toHaveBeenCalled();
  });

  it("several blocking workspaces take the plural wording and a list in the page language", () => {
    expect(
      blockedText(
        facts({
          blockedBy: [
            { id: "a", name: "Acme" },
            { id: "b", name: "Beta" },
          ],
        }),
        "en",
      ),
    ).toBe(
      "You're the only owner of Acme and Beta, and others are in them. Make someone else their owner, or delete them, first.",
    );
  });

  it.each([
    [
      [],
      [
        "Everything you recorded is deleted for good, on every device. This can't be undone.",
        "To confirm, we'll email a code to ada@example.com.",
      ],
    ],
    [
      [{ id: "s", name: "Side project" }],
      [
        "Everything you recorded is deleted for good, on every device. This can't be undone.",
        "Side project, which only you are in, is deleted too.",
        "To confirm, we'll email a code to ada@example.com.",
      ],
    ],
    [
      [
        { id: "s", name: "Side" },
        { id: "t", name: "Tiny" },
      ],
      [
        "Everything you recorded is deleted for good, on every device. This can't be undone.",
        "Side and Tiny, which only you are in, are deleted too.",
        "To confirm, we'll email a code to ada@example.com.",
      ],
    ],
  ])("the confirmation with %j going too", (deletedWith, lines) => {
    expect(confirmationLines(facts({ deletedWith }), "en")).toEqual(lines);
  });

  it.each([
    ["while recording", { recording: () => true }, {}, DELETION_TEXTS.recording],
    ["without a service", { me: null }, {}, "Not available yet"],
    ["the facts unavailable", {}, { deletion: async () => ({ error: "unavailable" as const }) }, "Not available yet"],
    [
      "the facts unreachable",
      {},
      {
        deletion: async () => {
          throw new Error("offline");
        },
      },
      "Couldn't reach the server",
    ],
  ])("refused %s", async (_, over, me, text) => {
    const { deps: d } = deps(me as Partial<DeletionService>, over as Partial<DeletionDeps>);
    expect(await beginDeletion(d)).toEqual({ step: "refused", text });
  });

  it("a five-digit code is not sent, and the field keeps only six digits", async () => {
    const { service, deps: d } = deps();
    expect(await submitCode("12345", d)).toBeNull();
    expect(await submitCode("12345a", d)).toBeNull();
    expect(service.deleteAccount).not.toHaveBeenCalled();
    expect(codeFieldValue("12 34-567")).toBe("123456");
  });

  it("a wrong code empties the field and says so", async () => {
    const { deps: d, signOut } = deps({ deleteAccount: async () => ({ error: "invalid", message: "code_wrong" }) });
    expect(await submitCode("123456", d)).toEqual({ error: "That code isn't right. Try again", clear: true });
    expect(signOut).not.toHaveBeenCalled();
  });

  it.each([
    [{ error: "invalid", message: "code_expired" }, "That code has expired. Send a new one"],
    [{ error: "forbidden", message: "staff_owner" }, "This account can't be deleted from the app. Write to us"],
    [{ error: "rate" }, "Too many codes. Wait a few minutes, then try again"],
    [{ error: "unavailable" }, "Couldn't delete the account. Try again"],
    [{ error: "not_found" }, "It isn't there any more"],
    [{ error: "limit", message: "Over the limit today" }, "Over the limit today"],
  ])("deleting refused with %j shows %s", async (refusal, text) => {
    const { deps: d } = deps({ deleteAccount: async () => refusal as never });
    expect(await submitCode("123456", d)).toEqual({ error: text, clear: true });
  });

  it.each([
    [{ error: "rate" }, "Too many codes. Wait a few minutes, then try again"],
    [{ error: "unavailable" }, "Couldn't send the code. Try again"],
    [{ error: "forbidden" }, "Only owners and admins can do that"],
  ])("sending the code refused with %j shows %s", async (refusal, text) => {
    const { deps: d } = deps({ sendDeletionCode: async () => refusal as never });
    expect(await sendCode(facts(), d)).toEqual({ error: text });
  });

  it("a deletion that fails to reach the service says so and keeps the code", async () => {
    const { deps: d } = deps({
      deleteAccount: async () => {
        throw new Error("network");
      },
    });
    expect(await submitCode("123456", d)).toEqual({ error: "Couldn't reach the server", clear: false });
  });

  it("an owner made meanwhile reads the facts again and shows the blocked text", async () => {
    const deletion = vi.fn().mockResolvedValueOnce(facts({ blockedBy: [{ id: "o", name: "Acme" }] }));
    const { deps: d } = deps({
      deletion,
      deleteAccount: async () => ({ error: "forbidden", message: "organization_owner" }),
    });
    expect(await submitCode("123456", d)).toEqual({
      step: "blocked",
      text: blockedText(facts({ blockedBy: [{ id: "o", name: "Acme" }] }), "en"),
    });
    deletion.mockResolvedValueOnce(facts());
    expect(await submitCode("123456", d)).toEqual({ error: "Couldn't delete the account. Try again", clear: true });
  });

  it("a code typed while a recording started is refused before sending", async () => {
    const { service, deps: d } = deps({}, { recording: () => true });
    expect(await submitCode("123456", d)).toEqual({ error: DELETION_TEXTS.recording, clear: false });
    expect(service.deleteAccount).not.toHaveBeenCalled();
  });

  it("a deleted account signs out", async () => {
    const { service, deps: d, signOut } = deps();
    expect(await submitCode("123456", d)).toEqual({ step: "done", note: null });
    expect(service.deleteAccount).toHaveBeenCalledWith({ code: "123456" });
    expect(signOut).toHaveBeenCalledOnce();
  });

  it.each([
    ["missed by the service", async () => false],
    [
      "thrown",
      async () => {
        throw new Error("offline");
      },
    ],
  ])(
    "a sign-out %s after the deletion still ends the flow, the account being gone, and says so",
    async (_, signOut) => {
      const { deps: d } = deps({}, { signOut });
      expect(await submitCode("123456", d)).toEqual({ step: "done", note: "Couldn't sign out. Try again" });
    },
  );
});
