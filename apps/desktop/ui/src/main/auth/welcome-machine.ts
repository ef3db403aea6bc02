// The welcome flow as one state machine: which step shows, and what each event does to it. Side effects
// (service calls, storage) belong to the screen; this module only decides.

export type Platform = "desktop" | "web";
export type Permission = "microphone" | "screen" | "notifications" | "location";

export const PERMISSIONS: Record<Platform, Permission[]> = {
  desktop: ["microphone", "screen", "notifications"],
  web: ["microphone", "location"],
};
export const REQUIRED: ReadonlySet<Permission> = new Set(["microphone", "screen"]);

export const PASSWORD_TRIES = 5;
export const CODE_TRIES = 3;
export const PASSWORD_WAIT_MS = 60_000;
export const RESEND_AFTER_MS = 30_000;
export const LAST_INTRO_CARD = 4;

export type Step =
  | { name: "reveal"; short: boolean }
  | { name: "intro"; card: number }
  | { name: "email" }
  | { name: "password" }
  | { name: "create" }
  | { name: "code"; flow: "signup" | "reset" }
  | { name: "newpw" }
  | { name: "passkey"; then: Step }
  | { name: "about" }
  | { name: "lang" }
  | { name: "perm"; index: number; denied: boolean }
  | { name: "done" }
  | { name: "home" };

export type Account = "none" | "active" | "unconfirmed";

export interface WelcomeState {
  platform: Platform;
  granted: Permission[];
  step: Step;
  email: string;
  withIntro: boolean;
  introShown: boolean;
  returning: boolean;
  welcomeBack: boolean;
  someoneNew: { account: Account; checkedAt: number } | null;
  afterIntro: Step | null;
  passwordTriesLeft: number;
  codeTriesLeft: number;
  codeSpent: boolean;
  waitUntil: number;
  resendAt: number;
  problem: string | null;
}

export interface SignedInFacts {
  profileDone: boolean;
  introOwed: boolean;
  passkeyOffer: boolean;
}

export type WelcomeEvent =
  | { type: "revealed" }
  | { type: "next" }
  | { type: "back" }
  | ({ type: "signedIn" } & SignedInFacts)
  | { type: "checked"; email: string; account: Account }
  | { type: "unconfirmed" }
  | { type: "forgot" }
  | { type: "wrongPassword" }
  | { type: "signedUp" }
  | { type: "notYou" }
  | { type: "codeSent" }
  | { type: "codeExpired" }
  | { type: "codeSpent" }
  | { type: "wrongCode" }
  | ({ type: "codeVerified" } & SignedInFacts)
  | { type: "profileSaved" }
  | { type: "languagesSaved" }
  | { type: "permission"; granted: boolean }
  | { type: "refusedBefore" }
  | { type: "continueWithout" }
  | { type: "passkeyDone" }
  | { type: "finished" }
  | { type: "failed"; reason: string }
  | { type: "limited"; until: number };

export interface StartFacts {
  platform: Platform;
  granted: Permission[];
  signedIn: boolean;
  profileDone: boolean;
  languagesDone: boolean;
  introOwed: boolean;
  onboarded: boolean;
  /** The remembered e-mail; "" when the device is known but the service could not be asked. */
  rememberedEmail: string | null;
}

const SIGNED_IN_STEPS = new Set(["passkey", "about", "lang", "perm", "done", "home"]);

/** Whether a step belongs to a signed-in user (leaving the intro for one marks the intro seen). */
export const isSignedInStep = (step: Step): boolean => SIGNED_IN_STEPS.has(step.name);

function permissionAfter(state: WelcomeState, index: number): Step {
  const list = PERMISSIONS[state.platform];
  for (let i = index; i < list.length; i++) {
    if (!state.granted.includes(list[i])) return { name: "perm", index: i, denied: false };
  }
  return { name: "done" };
}

function permissionBefore(state: WelcomeState, index: number): Step | null {
  const list = PERMISSIONS[state.platform];
  for (let i = index - 1; i >= 0; i--) {
    if (!state.granted.includes(list[i])) return { name: "perm", index: i, denied: false };
  }
  return null;
}

export const firstPermissionStep = (state: WelcomeState): Step => permissionAfter(state, 0);

function baseState(platform: Platform, granted: Permission[]): WelcomeState {
  return {
    platform,
    granted,
    step: { name: "reveal", short: false },
    email: "",
    withIntro: false,
    introShown: false,
    returning: false,
    welcomeBack: false,
    someoneNew: null,
    afterIntro: null,
    passwordTriesLeft: PASSWORD_TRIES,
    codeTriesLeft: CODE_TRIES,
    codeSpent: false,
    waitUntil: 0,
    resendAt: 0,
    problem: null,
  };
}

/** The state the flow starts in. */
export function startState(facts: StartFacts, now: number): WelcomeState {
  const state = baseState(facts.platform, facts.granted);
  if (!facts.signedIn) {
    if (facts.rememberedEmail !== null)
      return { ...state, step: { name: "email" }, email: facts.rememberedEmail, welcomeBack: true };
    return { ...state, withIntro: true };
  }
  let step: Step;
  if (!facts.profileDone) step = { name: "about" };
  else if (!facts.languagesDone) step = { name: "lang" };
  else if (!facts.onboarded) step = firstPermissionStep(state);
  else step = { name: "home" };
  if (facts.introOwed) return { ...state, withIntro: true, afterIntro: step };
  return enter(state, step, now);
}

/** Moves to a step; entering a code step gives fresh tries and a resend 30 s later. */
function enter(state: WelcomeState, step: Step, now: number): WelcomeState {
  const next: WelcomeState = { ...state, step };
  if (step.name !== state.step.name) next.problem = null;
  if (step.name === "intro") next.introShown = true;
  if (step.name === "code" && state.step.name !== "code") {
    Object.assign(next, { codeTriesLeft: CODE_TRIES, codeSpent: false, resendAt: now + RESEND_AFTER_MS });
  }
  return next;
}

function signedIn(state: WelcomeState, facts: SignedInFacts, now: number): WelcomeState {
  const after = facts.profileDone ? firstPermissionStep(state) : ({ name: "about" } as Step);
  const target: Step = facts.passkeyOffer ? { name: "passkey", then: after } : after;
  if (facts.introOwed && !state.introShown) {
    return enter({ ...state, withIntro: true, afterIntro: target }, { name: "intro", card: 0 }, now);
  }
  return enter(state, target, now);
}

const someoneNewWith = (state: WelcomeState, account: Account) => state.someoneNew?.account === account;

export function transition(state: WelcomeState, event: WelcomeEvent, now: number): WelcomeState {
  if (event.type === "failed") return { ...state, problem: event.reason };
  if (event.type === "limited") return { ...state, problem: "limited", waitUntil: event.until };
  const step = state.step;
  switch (step.name) {
    case "reveal":
      if (event.type === "revealed")
        return enter(state, step.short ? { name: "email" } : { name: "intro", card: 0 }, now);
      break;
    case "intro":
      if (event.type === "next") {
        if (step.card < LAST_INTRO_CARD) return enter(state, { name: "intro", card: step.card + 1 }, now);
        if (state.afterIntro) return enter({ ...state, afterIntro: null }, state.afterIntro, now);
        if (someoneNewWith(state, "none")) return enter(state, { name: "create" }, now);
        if (someoneNewWith(state, "unconfirmed")) return enter(state, { name: "code", flow: "signup" }, now);
        return enter(state, { name: "email" }, now);
      }
      if (event.type === "back") {
        if (step.card > 0) return enter(state, { name: "intro", card: step.card - 1 }, now);
        if (state.someoneNew) return enter({ ...state, someoneNew: null, withIntro: false }, { name: "email" }, now);
      }
      break;
    case "email":
      if (event.type === "back" && state.withIntro) return enter(state, { name: "intro", card: LAST_INTRO_CARD }, now);
      if (event.type === "signedIn")
        return signedIn({ ...state, returning: true }, { ...event, passkeyOffer: false }, now);
      if (event.type === "checked") {
        const checked = { ...state, email: event.email.trim(), passwordTriesLeft: PASSWORD_TRIES };
        if (event.account === "active") return enter({ ...checked, returning: true }, { name: "password" }, now);
        if (state.welcomeBack) {
          const someoneNew = { account: event.account, checkedAt: now };
          return enter({ ...checked, withIntro: true, someoneNew }, { name: "intro", card: 0 }, now);
        }
        if (event.account === "none") return enter(checked, { name: "create" }, now);
        return enter(checked, { name: "code", flow: "signup" }, now);
      }
      break;
    case "password":
      if (event.type === "back") return enter(state, { name: "email" }, now);
      if (event.type === "signedIn") return signedIn(state, event, now);
      if (event.type === "unconfirmed") return enter(state, { name: "code", flow: "signup" }, now);
      if (event.type === "forgot") return enter(state, { name: "code", flow: "reset" }, now);
      if (event.type === "wrongPassword") {
        const left = state.passwordTriesLeft - 1;
        if (left > 0) return { ...state, passwordTriesLeft: left, problem: "wrong-password" };
        return { ...state, passwordTriesLeft: PASSWORD_TRIES, problem: "limited", waitUntil: now + PASSWORD_WAIT_MS };
      }
      break;
    case "create":
      if (event.type === "back")
        return enter(state, state.someoneNew ? { name: "intro", card: LAST_INTRO_CARD } : { name: "email" }, now);
      if (event.type === "signedUp") return enter(state, { name: "code", flow: "signup" }, now);
      break;
    case "code":
      if (event.type === "back") {
        const toIntro = someoneNewWith(state, "unconfirmed") && step.flow === "signup";
        return enter(state, toIntro ? { name: "intro", card: LAST_INTRO_CARD } : { name: "email" }, now);
      }
      if (event.type === "notYou") return enter(state, { name: "email" }, now);
      if (event.type === "codeSent")
        return { ...state, codeTriesLeft: CODE_TRIES, codeSpent: false, resendAt: now + RESEND_AFTER_MS };
      if (event.type === "codeExpired") return { ...state, codeSpent: true, resendAt: now, problem: "expired" };
      // The service counted the tries itself and refuses the code for good.
      if (event.type === "codeSpent")
        return { ...state, codeTriesLeft: 0, codeSpent: true, resendAt: now, problem: "spent" };
      if (event.type === "wrongCode") {
        const left = state.codeTriesLeft - 1;
        if (left > 0) return { ...state, codeTriesLeft: left, problem: "wrong-code" };
        return { ...state, codeTriesLeft: 0, codeSpent: true, resendAt: now, problem: "spent" };
      }
      if (event.type === "codeVerified") {
        if (step.flow === "reset") return enter(state, { name: "newpw" }, now);
        return signedIn(state, event, now);
      }
      break;
    case "newpw":
      if (event.type === "signedIn") return signedIn(state, event, now);
      break;
    case "about":
      if (event.type === "profileSaved") return enter(state, { name: "lang" }, now);
      break;
    case "lang":
      if (event.type === "back") return enter(state, { name: "about" }, now);
      if (event.type === "languagesSaved") return enter(state, firstPermissionStep(state), now);
      break;
    case "perm": {
      const permission = PERMISSIONS[state.platform][step.index];
      if (event.type === "back") {
        const before = permissionBefore(state, step.index);
        return before ? enter(state, before, now) : state;
      }
      if (event.type === "permission") {
        if (event.granted || !REQUIRED.has(permission)) {
          const granted = event.granted ? [...state.granted, permission] : state.granted;
          return enter({ ...state, granted }, permissionAfter(state, step.index + 1), now);
        }
        return { ...state, step: { ...step, denied: true } };
      }
      if (event.type === "refusedBefore") return { ...state, step: { ...step, denied: true } };
      if (event.type === "continueWithout") return enter(state, permissionAfter(state, step.index + 1), now);
      break;
    }
    case "passkey":
      if (event.type === "passkeyDone") return enter(state, step.then, now);
      break;
    case "done":
      if (event.type === "finished") return enter(state, { name: "home" }, now);
      break;
    case "home":
      break;
  }
  return state;
}

/** A wait shown as minutes, a colon and two-digit seconds; Persian digits in Persian. */
export function countdown(ms: number, language = "en"): string {
  const seconds = Math.max(0, Math.ceil(ms / 1000));
  const text = `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")}`;
  return language === "fa" ? text.replace(/\d/g, (digit) => "۰۱۲۳۴۵۶۷۸۹"[Number(digit)]) : text;
}

export const EMAIL_PATTERN = /^[^\s@]+@[^\s@]+\.[^\s@]{2,}$/;

const SINGLE_CJK = /^[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Hangul}]$/u;
const ALL_CJK = /^[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Hangul}\s]+$/u;

/** A name part trimmed with inner white space folded, or null when it is not 2 to 50 characters or one CJK character. */
export function cleanNamePart(text: string): string | null {
  const cleaned = text.trim().replace(/\s+/g, " ");
  const length = [...cleaned].length;
  if ((length >= 2 && length <= 50) || SINGLE_CJK.test(cleaned)) return cleaned;
  return null;
}

/** First and last name as one name: "first last", or "lastfirst" when both are written in CJK scripts. */
export function joinName(first: string, last: string): string {
  return ALL_CJK.test(first) && ALL_CJK.test(last) ? `${last}${first}` : `${first} ${last}`;
}
