import { describe, expect, it } from "vitest";
import {
  cleanNamePart,
  countdown,
  joinName,
  startState,
  transition,
  type StartFacts,
  type WelcomeEvent,
  type WelcomeState,
} from "../../src/main/auth/welcome-machine";

const NOW = 1_000_000;

const facts = (overrides: Partial<StartFacts> = {}): StartFacts => ({
  platform: "web",
  granted: ["microphone", "location"],
  signedIn: false,
  profileDone: false,
  languagesDone: false,
  introOwed: false,
  onboarded: false,
  rememberedEmail: null,
  ...overrides,
});

const done = { profileDone: true, introOwed: false, passkeyOffer: false };

function run(start: WelcomeState, events: WelcomeEvent[], now = NOW): WelcomeState {
  return events.reduce((state, event) => transition(state, event, now), start);
}

const at = (step: WelcomeState["step"], overrides: Partial<WelcomeState> = {}): WelcomeState => ({
  ...startState(facts(), NOW),
  step,
  ...overrides,
});

describe("where the welcome flow starts", () => {
  it.each([
    ["signed out", facts(), { name: "reveal", short: false }],
    ["signed out with a remembered e-mail", facts({ rememberedEmail: "a@b.co" }), { name: "email" }],
    ["signed in, no profile", facts({ signedIn: true }), { name: "about" }],
    ["signed in, no languages", facts({ signedIn: true, profileDone: true }), { name: "lang" }],
    [
      "signed in, not onboarded, all granted",
      facts({ signedIn: true, profileDone: true, languagesDone: true }),
      { name: "done" },
    ],
    [
      "signed in, not onboarded, microphone not granted",
      facts({ signedIn: true, profileDone: true, languagesDone: true, granted: ["location"] }),
      { name: "perm", index: 0, denied: false },
    ],
    [
      "signed in and onboarded",
      facts({ signedIn: true, profileDone: true, languagesDone: true, onboarded: true }),
      { name: "home" },
    ],
    ["signed in, intro owed", facts({ signedIn: true, introOwed: true }), { name: "reveal", short: false }],
  ])("%s", (_, start, step) => {
    expect(startState(start, NOW).step).toEqual(step);
  });

  it("keeps the computed step for after an owed intro", () => {
    const state = startState(
      facts({ signedIn: true, profileDone: true, languagesDone: true, onboarded: true, introOwed: true }),
      NOW,
    );
    const end = run(state, [{ type: "revealed" }, ...Array(5).fill({ type: "next" })]);
    expect(end.step).toEqual({ name: "home" });
  });
});

const welcomeBack = startState(facts({ rememberedEmail: "" }), NOW);

describe("welcome transitions", () => {
  it.each<[string, WelcomeState, WelcomeEvent[], Partial<WelcomeState>]>([
    [
      "reveal to intro",
      at({ name: "reveal", short: false }),
      [{ type: "revealed" }],
      { step: { name: "intro", card: 0 } },
    ],
    ["short reveal to email", at({ name: "reveal", short: true }), [{ type: "revealed" }], { step: { name: "email" } }],
    ["intro past card 4 to email", at({ name: "intro", card: 4 }), [{ type: "next" }], { step: { name: "email" } }],
    ["intro back", at({ name: "intro", card: 2 }), [{ type: "back" }], { step: { name: "intro", card: 1 } }],
    [
      "email back to the intro",
      at({ name: "email" }, { withIntro: true }),
      [{ type: "back" }],
      { step: { name: "intro", card: 4 } },
    ],
    [
      "email back without intro",
      at({ name: "email" }, { withIntro: false }),
      [{ type: "back" }],
      { step: { name: "email" } },
    ],
    [
      "active account to password",
      at({ name: "email" }),
      [{ type: "checked", email: "  a@b.co ", account: "active" }],
      { step: { name: "password" }, email: "a@b.co", returning: true, passwordTriesLeft: 5 },
    ],
    [
      "no account to create",
      at({ name: "email" }),
      [{ type: "checked", email: "a@b.co", account: "none" }],
      { step: { name: "create" } },
    ],
    [
      "unconfirmed to the code, with fresh tries",
      at({ name: "email" }, { codeTriesLeft: 1, codeSpent: true }),
      [{ type: "checked", email: "a@b.co", account: "unconfirmed" }],
      { step: { name: "code", flow: "signup" }, codeTriesLeft: 3, codeSpent: false, resendAt: NOW + 30_000 },
    ],
    [
      "welcome back and someone new",
      welcomeBack,
      [{ type: "checked", email: "n@b.co", account: "none" }],
      { step: { name: "intro", card: 0 }, withIntro: true, someoneNew: { account: "none", checkedAt: NOW } },
    ],
    [
      "someone new goes on to create after the intro",
      welcomeBack,
      [{ type: "checked", email: "n@b.co", account: "none" }, ...Array(5).fill({ type: "next" })],
      { step: { name: "create" } },
    ],
    [
      "someone new unconfirmed goes on to the code",
      welcomeBack,
      [{ type: "checked", email: "n@b.co", account: "unconfirmed" }, ...Array(5).fill({ type: "next" })],
      { step: { name: "code", flow: "signup" } },
    ],
    [
      "back at card 0 with someone new to email",
      welcomeBack,
      [{ type: "checked", email: "n@b.co", account: "none" }, { type: "back" }],
      { step: { name: "email" }, someoneNew: null, withIntro: false },
    ],
    [
      "create back for someone new to the intro",
      welcomeBack,
      [{ type: "checked", email: "n@b.co", account: "none" }, ...Array(5).fill({ type: "next" }), { type: "back" }],
      { step: { name: "intro", card: 4 } },
    ],
    [
      "code back for someone new unconfirmed to the intro",
      welcomeBack,
      [
        { type: "checked", email: "n@b.co", account: "unconfirmed" },
        ...Array(5).fill({ type: "next" }),
        { type: "back" },
      ],
      { step: { name: "intro", card: 4 } },
    ],
    [
      "code back otherwise to email",
      at({ name: "code", flow: "reset" }),
      [{ type: "back" }],
      { step: { name: "email" } },
    ],
    ["password back", at({ name: "password" }), [{ type: "back" }], { step: { name: "email" } }],
    ["password forgot", at({ name: "password" }), [{ type: "forgot" }], { step: { name: "code", flow: "reset" } }],
    [
      "password unconfirmed",
      at({ name: "password" }),
      [{ type: "unconfirmed" }],
      { step: { name: "code", flow: "signup" } },
    ],
    [
      "a wrong password",
      at({ name: "password" }),
      [{ type: "wrongPassword" }],
      { passwordTriesLeft: 4, problem: "wrong-password" },
    ],
    [
      "the fifth wrong password locks for 60 s and restores 5 tries",
      at({ name: "password" }),
      Array(5).fill({ type: "wrongPassword" }),
      { passwordTriesLeft: 5, problem: "limited", waitUntil: NOW + 60_000, step: { name: "password" } },
    ],
    ["create signed up", at({ name: "create" }), [{ type: "signedUp" }], { step: { name: "code", flow: "signup" } }],
    ["code not you", at({ name: "code", flow: "signup" }), [{ type: "notYou" }], { step: { name: "email" } }],
    [
      "a code sent allows a resend after 30 s",
      at({ name: "code", flow: "signup" }, { codeTriesLeft: 1, codeSpent: true }),
      [{ type: "codeSent" }],
      { codeTriesLeft: 3, codeSpent: false, resendAt: NOW + 30_000 },
    ],
    [
      "an expired code",
      at({ name: "code", flow: "signup" }),
      [{ type: "codeExpired" }],
      { codeSpent: true, resendAt: NOW, problem: "expired" },
    ],
    [
      "a wrong code",
      at({ name: "code", flow: "signup" }, { codeTriesLeft: 3 }),
      [{ type: "wrongCode" }],
      { codeTriesLeft: 2, problem: "wrong-code" },
    ],
    [
      "the third wrong code spends it, resend at once",
      at({ name: "code", flow: "signup" }, { codeTriesLeft: 3 }),
      Array(3).fill({ type: "wrongCode" }),
      { codeSpent: true, resendAt: NOW, problem: "spent" },
    ],
    [
      "a code the service calls spent is spent at the first try, resend at once",
      at({ name: "code", flow: "signup" }, { codeTriesLeft: 3 }),
      [{ type: "codeSpent" }],
      { codeTriesLeft: 0, codeSpent: true, resendAt: NOW, problem: "spent" },
    ],
    [
      "a reset code verified",
      at({ name: "code", flow: "reset" }),
      [{ type: "codeVerified", ...done }],
      { step: { name: "newpw" } },
    ],
    [
      "a signup code verified, profile done",
      at({ name: "code", flow: "signup" }),
      [{ type: "codeVerified", ...done }],
      { step: { name: "done" } },
    ],
    [
      "a new password signs in",
      at({ name: "newpw" }),
      [{ type: "signedIn", ...done, profileDone: false }],
      { step: { name: "about" } },
    ],
    [
      "signed in from email, returning",
      at({ name: "email" }),
      [{ type: "signedIn", ...done }],
      { step: { name: "done" }, returning: true },
    ],
    [
      "signed in with the intro owed",
      at({ name: "password" }),
      [{ type: "signedIn", ...done, introOwed: true }],
      { step: { name: "intro", card: 0 }, afterIntro: { name: "done" } },
    ],
    [
      "signed in with a passkey offer",
      at({ name: "password" }),
      [{ type: "signedIn", ...done, passkeyOffer: true }, { type: "passkeyDone" }],
      { step: { name: "done" } },
    ],
    [
      "email ignores the passkey offer",
      at({ name: "email" }),
      [{ type: "signedIn", ...done, passkeyOffer: true }],
      { step: { name: "done" } },
    ],
    ["about saved", at({ name: "about" }), [{ type: "profileSaved" }], { step: { name: "lang" } }],
    ["lang back", at({ name: "lang" }), [{ type: "back" }], { step: { name: "about" } }],
    [
      "languages saved",
      at({ name: "lang" }, { granted: [] }),
      [{ type: "languagesSaved" }],
      { step: { name: "perm", index: 0, denied: false } },
    ],
    ["done finished", at({ name: "done" }), [{ type: "finished" }], { step: { name: "home" } }],
    [
      "a failure",
      at({ name: "email" }),
      [{ type: "failed", reason: "offline" }],
      { problem: "offline", step: { name: "email" } },
    ],
    [
      "limited",
      at({ name: "email" }),
      [{ type: "limited", until: NOW + 5_000 }],
      { problem: "limited", waitUntil: NOW + 5_000 },
    ],
    ["an event not listed", at({ name: "about" }), [{ type: "back" }, { type: "forgot" }], { step: { name: "about" } }],
  ])("%s", (_, start, events, expected) => {
    expect(run(start, events)).toMatchObject(expected);
  });
});

describe("permission steps", () => {
  const desktop = (granted: WelcomeState["granted"], index: number) =>
    at({ name: "perm", index, denied: false }, { platform: "desktop", granted });

  it.each<[string, WelcomeState, WelcomeEvent[], WelcomeState["step"]]>([
    [
      "granted goes on",
      desktop([], 0),
      [{ type: "permission", granted: true }],
      { name: "perm", index: 1, denied: false },
    ],
    [
      "a required one refused stays, denied",
      desktop([], 0),
      [{ type: "permission", granted: false }],
      { name: "perm", index: 0, denied: true },
    ],
    ["an optional one refused goes on", desktop([], 2), [{ type: "permission", granted: false }], { name: "done" }],
    ["refused before", desktop([], 1), [{ type: "refusedBefore" }], { name: "perm", index: 1, denied: true }],
    ["continue without", desktop([], 0), [{ type: "continueWithout" }], { name: "perm", index: 1, denied: false }],
    [
      "granted ones are skipped",
      desktop(["screen"], 0),
      [{ type: "permission", granted: true }],
      { name: "perm", index: 2, denied: false },
    ],
    ["back skips granted ones", desktop(["screen"], 2), [{ type: "back" }], { name: "perm", index: 0, denied: false }],
    ["back at the first stays", desktop([], 0), [{ type: "back" }], { name: "perm", index: 0, denied: false }],
  ])("%s", (_, start, events, step) => {
    expect(run(start, events).step).toEqual(step);
  });
});

describe("countdown and names", () => {
  it.each([
    [60_000, "en", "1:00"],
    [59_001, "en", "1:00"],
    [5_000, "en", "0:05"],
    [125_000, "fa", "۲:۰۵"],
    [-1, "en", "0:00"],
  ])("%d ms in %s shows %s", (ms, language, text) => {
    expect(countdown(ms, language)).toBe(text);
  });

  it.each([
    ["  Ada  ", "Ada"],
    ["Mary   Ann", "Mary Ann"],
    ["A", null],
    ["王", "王"],
    ["x".repeat(51), null],
  ])("name part %j is %j", (text, cleaned) => {
    expect(cleanNamePart(text)).toBe(cleaned);
  });

  it("joins names, last name first without a space when both are CJK", () => {
    expect(joinName("Ada", "Lovelace")).toBe("Ada Lovelace");
    expect(joinName("小明", "王")).toBe("王小明");
  });
});
