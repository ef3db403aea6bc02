import { createHash } from "node:crypto";
import { describe, expect, it } from "vitest";
import { codeOfLink, handOffUrl, makePkce, signInWithProvider, type HandOffHost } from "../../src/main/auth/handoff";
import { errorCode, makeSignInClient, retrySeconds } from "../../src/main/auth/sign-in";
import { onSessionChange, sessionToken, setSessionToken } from "../../src/main/auth/tokens";

describe("429 waits", () => {
  it.each<[string, Record<string, string>, Record<string, unknown> | null, number]>([
    ["retry-after rounded up", { "retry-after": "1.2" }, null, 2],
    ["x-retry-after first", { "x-retry-after": "5", "retry-after": "9" }, null, 5],
    ["a message naming seconds", {}, { message: "Try again in 30 seconds" }, 30],
    ["a message with 12s", {}, { message: "wait 12s" }, 12],
    ["a zero header falls through", { "retry-after": "0" }, null, 60],
    ["nothing", {}, null, 60],
  ])("%s", (_, headers, body, seconds) => {
    expect(retrySeconds(new Headers(headers), body)).toBe(seconds);
  });
});

it.each([
  [{ code: "user_already_exists", message: "x" }, "USER_ALREADY_EXISTS"],
  [{ message: "Password too short" }, "PASSWORD TOO SHORT"],
  [null, ""],
])("the error code of %j is %s", (body, code) => {
  expect(errorCode(body)).toBe(code);
});

describe("sign-in links", () => {
  it.each([
    ["quon://auth?code=abc", "abc"],
    ["quon://auth/?code=abc&state=1", "abc"],
    ["quon://auth?state=1", null],
    ["quon://other?code=abc", null],
    ["https://auth?code=abc", null],
    ["quon://authx?code=abc", null],
  ])("%s gives %s", (link, code) => {
    expect(codeOfLink(link)).toBe(code);
  });
});

it("makes a PKCE pair whose challenge is the SHA-256 of the verifier", async () => {
  const { verifier, challenge } = await makePkce();
  expect(verifier).toMatch(/^[A-Za-z0-9_-]{43}$/);
  expect(challenge).toBe(createHash("sha256").update(verifier).digest("base64url"));
  expect(handOffUrl("https://quon.app", "google", challenge)).toBe(
    `https://quon.app/app/app-sign-in?for=desktop&way=google&challenge=${challenge}`,
  );
});

function client(status: number, body: unknown, headers: Record<string, string> = {}) {
  const fetch = async () => new Response(body === undefined ? null : JSON.stringify(body), { status, headers });
  return makeSignInClient({ base: "http://svc", language: () => "en", fetch: fetch as typeof globalThis.fetch });
}

describe("sign-in outcomes", () => {
  it.each<[number, unknown, unknown]>([
    [200, { redirect: true, url: "https://x" }, { ok: true, redirect: "https://x" }],
    [200, {}, { ok: true }],
    [403, {}, { error: "unconfirmed" }],
    [401, {}, { error: "wrong" }],
    [400, {}, { error: "wrong" }],
    [404, {}, { error: "server" }],
    [503, { message: "down" }, { error: "server", message: "down" }],
    [429, {}, { error: "rate", seconds: 60 }],
  ])("sign in answered %d %j", async (status, body, result) => {
    expect(await client(status, body).signIn("a@b.co", "pw")).toEqual(result);
  });

  it.each<[number, unknown, unknown]>([
    [200, {}, { ok: true }],
    [400, { code: "OTP_EXPIRED" }, { error: "expired" }],
    [403, { code: "TOO_MANY_ATTEMPTS" }, { error: "spent" }],
    [400, { code: "INVALID_OTP" }, { error: "wrong" }],
    [422, {}, { error: "server" }],
  ])("confirm answered %d %j", async (status, body, result) => {
    expect(await client(status, body).confirm("a@b.co", "123456")).toEqual(result);
  });

  it.each<[number, unknown, unknown]>([
    [200, {}, { ok: true }],
    [422, { code: "USER_ALREADY_EXISTS" }, { error: "exists" }],
    [400, { message: "password too short" }, { error: "weak" }],
    [400, {}, { error: "server" }],
  ])("sign up answered %d %j", async (status, body, result) => {
    expect(await client(status, body).signUp("a@b.co", "pw")).toEqual(result);
  });

  it("is offline when the request fails", async () => {
    const failing = makeSignInClient({
      base: "http://svc",
      language: () => "en",
      fetch: (async () => Promise.reject(new TypeError("x"))) as typeof fetch,
    });
    expect(await failing.check("a@b.co")).toEqual({ error: "offline" });
    expect(await failing.ways()).toEqual([]);
  });

  it("lists only the known sign-in ways", async () => {
    expect(await client(200, { ways: ["apple", "github", "google"] }).ways()).toEqual(["google", "apple"]);
  });
});

describe("signing out", () => {
  it.each<[string, typeof fetch]>([
    ["offline", (async () => Promise.reject(new TypeError("Failed to fetch"))) as typeof fetch],
    ["answered 503", (async () => new Response("{}", { status: 503 })) as typeof fetch],
    ["answered 200", (async () => new Response("{}", { status: 200 })) as typeof fetch],
  ])("clears the session token when the service is %s", async (_, fetch) => {
    const calls: string[] = [];
    const counting = (async (url: string, init: RequestInit) => {
      calls.push(`${init.method} ${url} ${String(init.body)}`);
      return fetch(url, init);
    }) as typeof globalThis.fetch;
    await setSessionToken("session-1");
    await makeSignInClient({ base: "http://svc", language: () => "en", fetch: counting }).signOut();
    expect(calls).toEqual(["POST http://svc/auth/sign-out {}"]);
    expect(await sessionToken.get()).toBeNull();
  });
});

describe("the browser hand-off", () => {
  const host = (code: string): HandOffHost => ({
    openUrl: async () => {},
    waitForCode: async () => code,
    focusWindow: async () => {},
  });

  it("saves nothing of a redeem the user cancelled while it ran", async () => {
    await setSessionToken(null);
    const seen: (string | null)[] = [];
    const stop = onSessionChange((token) => seen.push(token));
    const cancel = new AbortController();
    const fetch = (async () => {
      cancel.abort();
      return new Response("{}", { status: 200, headers: { "set-auth-token": "cancelled-session" } });
    }) as typeof globalThis.fetch;
    const signIn = makeSignInClient({ base: "http://svc", language: () => "en", fetch });
    expect(await signInWithProvider(signIn, "https://quon.test", "google", cancel.signal, host("c1"))).toEqual({
      error: "cancelled",
    });
    stop();
    expect(seen).toEqual([]);
    expect(await sessionToken.get()).toBeNull();
  });

  it("saves the session of a redeem that went through", async () => {
    await setSessionToken(null);
    const calls: unknown[] = [];
    const fetch = (async (url: string, init: RequestInit) => {
      calls.push([url, JSON.parse(String(init.body)).code]);
      return new Response("{}", { status: 200, headers: { "set-auth-token": "new-session" } });
    }) as typeof globalThis.fetch;
    const signIn = makeSignInClient({ base: "http://svc", language: () => "en", fetch });
    expect(
      await signInWithProvider(signIn, "https://quon.test", "google", new AbortController().signal, host("c2")),
    ).toEqual({ ok: true });
    expect(calls).toEqual([["http://svc/auth/app-hand-off/redeem", "c2"]]);
    expect(await sessionToken.get()).toBe("new-session");
    await setSessionToken(null);
  });
});
