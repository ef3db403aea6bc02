import { describe, expect, it, vi } from "vitest";
import {
  diagnosticsText,
  foldMessage,
  SupportDraft,
  SUPPORT_TEXTS,
  type SupportForm,
} from "../../src/main/support/diagnostics";
import { SWITCH_FAILED, WorkspaceSwitcher } from "../../src/main/workspace/switching";
import { chooseProfile, PROFILE_TEXTS, type ProfileChoice } from "../../src/main/store/profile";

const facts = {
  version: "0.2.0",
  userAgent: "Mozilla/5.0 (X11; Linux x86_64)",
  language: "en-GB",
  timeZone: "Europe/London",
  width: 1280,
  height: 800,
  pixelRatio: 2,
};

describe("support diagnostics", () => {
  it("lists the facts and says when there were no errors", () => {
    expect(diagnosticsText({ ...facts, errors: [] })).toBe(
      [
        "App: Quon for desktop",
        "Version: 0.2.0",
        "System: Mozilla/5.0 (X11; Linux x86_64)",
        "Language: en-GB",
        "Time zone: Europe/London",
        "Window: 1280×800 at 2x",
        "Recent errors: none",
      ].join("\n"),
    );
  });

  it("lists the last 10 page errors, white space folded and cut to 200 characters", () => {
    const errors = Array.from({ length: 12 }, (_, i) => ({
      atMs: Date.UTC(2026, 0, 2, 3, 4, i),
      message: `  error\n\t number   ${i}  `,
    }));
    errors[11].message = `long ${"x".repeat(300)}`;
    const lines = diagnosticsText({ ...facts, errors }).split("\n");
    expect(lines.slice(6, 8)).toEqual(["Recent errors:", "- 2026-01-02T03:04:02.000Z error number 2"]);
    expect(lines).toHaveLength(7 + 10);
    expect(lines.at(-1)).toBe(`- 2026-01-02T03:04:11.000Z long ${"x".repeat(195)}`);
    expect(foldMessage(" a \n\n b ")).toBe("a b");
  });
});

const form = (over: Partial<SupportForm> = {}): SupportForm => ({
  subject: "Can't record",
  category: "technical",
  body: "It stops.",
  diagnostics: null,
  ...over,
});

describe("support requests", () => {
  it.each([
    ["a subject of two characters", { subject: "Hi" }, SUPPORT_TEXTS.subject],
    ["a subject of two characters and spaces", { subject: "  Hi   " }, SUPPORT_TEXTS.subject],
    ["a subject of 121 characters", { subject: "x".repeat(121) }, SUPPORT_TEXTS.subject],
    ["an empty message", { body: "   " }, SUPPORT_TEXTS.body],
    ["a message over 10,000 characters", { body: "x".repeat(10_001) }, SUPPORT_TEXTS.bodyLong],
  ])("%s is refused by the form before anything is sent", async (_, over, text) => {
    const create = vi.fn();
    const draft = new SupportDraft(() => "id-1", create);
    expect(await draft.send(form(over), "en")).toEqual({ error: text });
    expect(create).not.toHaveBeenCalled();
    expect(draft.requestId).toBeNull();
  });

  it("keeps the request's id across retries and sends the diagnostics only when ticked", async () => {
    const ids = ["first", "second"];
    const create = vi
      .fn()
      .mockRejectedValueOnce(new Error("network"))
      .mockResolvedValueOnce({ error: "unavailable" })
      .mockResolvedValueOnce({ id: "first", number: 7 });
    const draft = new SupportDraft(() => ids.shift()!, create);
    expect(await draft.send(form(), "en")).toEqual({ error: "Couldn't reach the server" });
    expect(await draft.send(form(), "en")).toEqual({ error: SUPPORT_TEXTS.failed });
    expect(await draft.send(form({ subject: "  Can't record ", diagnostics: "App: Quon for desktop" }), "en")).toEqual({
      number: 7,
    });
    expect(create.mock.calls.map(([input]) => input.id)).toEqual(["first", "first", "first"]);
    expect(create.mock.calls[0][0]).not.toHaveProperty("diagnostics");
    expect(create.mock.calls[2][0]).toEqual({
      id: "first",
      subject: "Can't record",
      category: "technical",
      body: "It stops.",
      organizationId: null,
      diagnostics: "App: Quon for desktop",
    });
  });

  it("without a service no id is made and the offline text shows", async () => {
    const create = vi.fn();
    expect(await new SupportDraft(null, create).send(form(), "en")).toEqual({
      error: "Not connected to the server yet",
    });
    expect(create).not.toHaveBeenCalled();
  });
});

function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

describe("workspace switching", () => {
  it("shows the choice at once and puts the previous workspace back when the switch fails", async () => {
    const answer = deferred<{ error: "forbidden"; message: string }>();
    const shown: string[] = [];
    const failed = vi.fn();
    const switcher = new WorkspaceSwitcher("personal", {
      setActive: () => answer.promise,
      show: (k) => shown.push(k),
      failed,
      language: () => "en",
    });
    const done = switcher.choose("org-a");
    expect(shown).toEqual(["org-a"]);
    answer.resolve({ error: "forbidden", message: "You left Acme" });
    await done;
    expect(shown).toEqual(["org-a", "personal"]);
    expect(switcher.current).toBe("personal");
    expect(failed).toHaveBeenCalledWith(SWITCH_FAILED, "You left Acme");
  });

  it("tells the service one switch after another, in the order chosen", async () => {
    const calls: Array<string | null> = [];
    const first = deferred<{ ok: true }>();
    const setActive = vi.fn(async ({ organizationId }: { organizationId: string | null }) => {
      calls.push(organizationId);
      return organizationId === "org-a" ? first.promise : { ok: true as const };
    });
    const switcher = new WorkspaceSwitcher("personal", {
      setActive,
      show: () => {},
      failed: () => {},
      language: () => "en",
    });
    void switcher.choose("org-a");
    const last = switcher.choose("personal");
    await Promise.resolve();
    expect(calls).toEqual(["org-a"]);
    first.resolve({ ok: true });
    await last;
    expect(calls).toEqual(["org-a", null]);
    expect(switcher.current).toBe("personal");
  });

  it("a failure the service never answered reads as unreachable, and a later choice stays shown", async () => {
    const shown: string[] = [];
    const failed = vi.fn();
    const setActive = vi.fn().mockRejectedValueOnce(new Error("offline")).mockResolvedValueOnce({ ok: true });
    const switcher = new WorkspaceSwitcher("personal", {
      setActive,
      show: (k) => shown.push(k),
      failed,
      language: () => "en",
    });
    void switcher.choose("org-a");
    await switcher.choose("org-b");
    expect(shown).toEqual(["org-a", "org-b"]);
    expect(failed).toHaveBeenCalledWith(SWITCH_FAILED, "Couldn't reach the server");
    expect(switcher.current).toBe("org-b");
  });
});

describe("the profile menu's saves", () => {
  it.each([
    [{ kind: "theme", value: "dark" }, { theme: "dark" }, PROFILE_TEXTS.theme],
    [{ kind: "textSize", value: "large" }, { textSize: "large" }, PROFILE_TEXTS.textSize],
    [{ kind: "language", value: "de" }, { language: "de" }, PROFILE_TEXTS.language],
  ] as Array<[ProfileChoice, object, string]>)(
    "%j applies at once, saves %j and names its failure",
    async (choice, saved, title) => {
      const applied: ProfileChoice[] = [];
      const refuse = vi.fn(async () => ({ error: "rate" as const }));
      const deps = {
        apply: (c: ProfileChoice) => applied.push(c),
        savePrefs: refuse,
        updateProfile: refuse,
        language: () => "en" as const,
      };
      expect(await chooseProfile(choice, deps)).toEqual({ title, reason: "Too many tries. Wait a moment" });
      expect(applied).toEqual([choice]);
      expect(refuse).toHaveBeenCalledWith(saved);
      const thrown = vi.fn(async () => {
        throw new Error("offline");
      });
      expect(await chooseProfile(choice, { ...deps, savePrefs: thrown, updateProfile: thrown })).toEqual({
        title,
        reason: "Couldn't reach the server",
      });
      const fine = vi.fn(async () => ({ ok: true as const }));
      expect(await chooseProfile(choice, { ...deps, savePrefs: fine, updateProfile: fine })).toBeNull();
    },
  );
});
