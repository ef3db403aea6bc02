// The sign-in client: the service's /auth/ and /account/ endpoints. The session token of an answer's
// `set-auth-token` header is stored at once (unless its attempt was cancelled), and `x-quon-device-token`
// likewise as the device token.
import { deviceToken, sessionToken, setSessionToken } from "./tokens";
import { logIgnored } from "../../shell/ignored";

export const SIGN_IN_LIMIT_MS = 30_000;
export const REMEMBERED_LIMIT_MS = 2_500;

/** Failures any sign-in operation may end with. */
export type Trouble = { error: "offline" } | { error: "rate"; seconds: number } | { error: "server"; message?: string };

export type Answer = { status: number; body: Record<string, unknown> | null; headers: Headers };

export interface SignInOptions {
  base: string;
  language: () => string;
  fetch?: typeof fetch;
  /** Whether to send the device and language headers (the connected-apps client does not). */
  deviceHeaders?: boolean;
  /** Whether a 429 may read its wait from the body's message (the connected-apps client does not). */
  waitFromMessage?: boolean;
}

/** The wait of a 429: the retry headers when positive (rounded up), else "<n>s" in the message, else 60. */
export function retrySeconds(headers: Headers, body: Record<string, unknown> | null, fromMessage = true): number {
  const names = fromMessage ? ["x-retry-after", "retry-after"] : ["retry-after"];
  for (const name of names) {
    const value = Number(headers.get(name) ?? "");
    if (headers.get(name) !== null && Number.isFinite(value) && value > 0) return Math.ceil(value);
  }
  if (fromMessage && typeof body?.message === "string") {
    const match = body.message.match(/(\d+(?:\.\d+)?)\s?s/);
    if (match && Number(match[1]) > 0) return Math.ceil(Number(match[1]));
  }
  return 60;
}

/** The error code of an answer's body: its `code`, else its `message`, in upper case. */
export function errorCode(body: Record<string, unknown> | null): string {
  const code = body?.code ?? body?.message;
  return typeof code === "string" ? code.toUpperCase() : "";
}

function parseBody(text: string): Record<string, unknown> | null {
  if (text === "") return null;
  try {
    const value = JSON.parse(text);
    return typeof value === "object" && value !== null ? value : null;
  } catch (reason) {
    logIgnored("sign-in answer", reason);
    return null;
  }
}

export function makeRequester(options: SignInOptions) {
  const doFetch = options.fetch ?? ((...args: Parameters<typeof fetch>) => fetch(...args));
  const withDevice = options.deviceHeaders ?? true;
  return async function request(
    path: string,
    body?: unknown,
    limitMs = SIGN_IN_LIMIT_MS,
    signal?: AbortSignal,
    /** The attempt the request belongs to: its session token is saved only while it is not cancelled. */
    attempt?: AbortSignal,
  ): Promise<Answer | Trouble> {
    const headers: Record<string, string> = { "content-type": "application/json" };
    const session = await sessionToken.get();
    if (session) headers.authorization = `Bearer ${session}`;
    if (withDevice) {
      const device = await deviceToken.get();
      if (device) headers["x-quon-device"] = device;
      headers["x-quon-lang"] = options.language();
    }
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), limitMs);
    const onAbort = () => abort.abort();
    signal?.addEventListener("abort", onAbort);
    try {
      const response = await doFetch(`${options.base}${path}`, {
        method: body === undefined ? "GET" : "POST",
        headers,
        body: body === undefined ? undefined : JSON.stringify(body),
        credentials: "omit",
        signal: abort.signal,
      });
      const parsed = parseBody(await response.text());
      if (response.status === 429)
        return { error: "rate", seconds: retrySeconds(response.headers, parsed, options.waitFromMessage ?? true) };
      if (response.status >= 500) {
        return typeof parsed?.message === "string" ? { error: "server", message: parsed.message } : { error: "server" };
      }
      const newSession = response.headers.get("set-auth-token");
      if (newSession && !attempt?.aborted) await setSessionToken(newSession);
      const newDevice = response.headers.get("x-quon-device-token");
      if (newDevice && withDevice) await deviceToken.set(newDevice);
      return { status: response.status, body: parsed, headers: response.headers };
    } catch {
      return { error: "offline" };
    } finally {
      clearTimeout(timer);
      signal?.removeEventListener("abort", onAbort);
    }
  };
}

export const isTrouble = (answer: Answer | Trouble): answer is Trouble => "error" in answer;

export type Provider = "google" | "apple" | "microsoft";
const PROVIDERS: Provider[] = ["google", "apple", "microsoft"];

export type Ok = { ok: true };
const ok: Ok = { ok: true };
const server: Trouble = { error: "server" };

export type SignInResult = (Ok & { redirect?: string }) | { error: "unconfirmed" | "wrong" } | Trouble;
export type SignUpResult = Ok | { error: "exists" | "weak" } | Trouble;
export type CodeResult = Ok | { error: "expired" | "spent" | "wrong" } | Trouble;
export type CheckResult = { account: "none" | "active" | "unconfirmed" } | Trouble;
export type Remembered = { email: string } | { offline: true } | null;

function codeOutcome(answer: Answer | Trouble): CodeResult {
  if (isTrouble(answer)) return answer;
  if (answer.status < 300) return ok;
  const code = errorCode(answer.body);
  if (code.includes("EXPIRED")) return { error: "expired" };
  if (code.includes("ATTEMPT")) return { error: "spent" };
  if (answer.status === 400 || answer.status === 401 || answer.status === 403) return { error: "wrong" };
  return server;
}

export function makeSignInClient(options: SignInOptions) {
  const request = makeRequester(options);

  const signIn = async (email: string, password: string): Promise<SignInResult> => {
    const answer = await request("/auth/sign-in/email", { email, password });
    if (isTrouble(answer)) return answer;
    if (answer.status < 300) {
      const body = answer.body;
      return body?.redirect === true && typeof body.url === "string" ? { ok: true, redirect: body.url } : ok;
    }
    if (answer.status === 403) return { error: "unconfirmed" };
    if (answer.status === 400 || answer.status === 401) return { error: "wrong" };
    return server;
  };

  const plain = async (path: string, body: unknown): Promise<Ok | Trouble> => {
    const answer = await request(path, body);
    if (isTrouble(answer)) return answer;
    return answer.status < 300 ? ok : server;
  };

  return {
    request,

    async hasSession(): Promise<boolean> {
      if (!(await sessionToken.get())) return false;
      const answer = await request("/auth/get-session");
      return !isTrouble(answer) && answer.status === 200 && answer.body !== null && Boolean(answer.body.session);
    },

    async remembered(): Promise<Remembered> {
      const answer = await request("/account/device", undefined, REMEMBERED_LIMIT_MS);
      const email = !isTrouble(answer) && answer.status === 200 ? answer.body?.email : undefined;
      if (typeof email === "string" && email.includes("@")) return { email };
      return (await deviceToken.get()) ? { offline: true } : null;
    },

    async ways(): Promise<Provider[]> {
      const answer = await request("/account/sign-in-ways");
      if (isTrouble(answer) || answer.status >= 300 || !Array.isArray(answer.body?.ways)) return [];
      const listed = answer.body.ways as unknown[];
      return PROVIDERS.filter((provider) => listed.includes(provider));
    },

    async check(email: string): Promise<CheckResult> {
      const answer = await request("/account/check", { email });
      if (isTrouble(answer)) return answer;
      const account = answer.body?.account;
      if (answer.status < 300 && (account === "none" || account === "active" || account === "unconfirmed"))
        return { account };
      return server;
    },

    signIn,

    async signUp(email: string, password: string): Promise<SignUpResult> {
      const answer = await request("/auth/sign-up/email", { email, password, name: "" });
      if (isTrouble(answer)) return answer;
      if (answer.status < 300) return ok;
      const code = errorCode(answer.body);
      if (code.includes("EXIST")) return { error: "exists" };
      if (code.includes("PASSWORD")) return { error: "weak" };
      return server;
    },

    sendConfirmCode: (email: string) =>
      plain("/auth/email-otp/send-verification-otp", { email, type: "email-verification" }),
    sendResetCode: (email: string) => plain("/auth/email-otp/request-password-reset", { email }),

    confirm: async (email: string, otp: string): Promise<CodeResult> =>
      codeOutcome(await request("/auth/email-otp/verify-email", { email, otp })),

    checkResetCode: async (email: string, otp: string): Promise<CodeResult> =>
      codeOutcome(await request("/auth/email-otp/check-verification-otp", { email, type: "forget-password", otp })),

    async resetPassword(email: string, otp: string, password: string): Promise<CodeResult | SignInResult> {
      const reset = codeOutcome(await request("/auth/email-otp/reset-password", { email, otp, password }));
      if (!("ok" in reset)) return reset;
      const signedIn = await signIn(email, password);
      if ("ok" in signedIn) return signedIn;
      const error = signedIn.error;
      return error === "offline" || error === "rate" || error === "server" ? signedIn : server;
    },

    /** Ends the session with the service, then forgets the token. */
    /** Ends the session on the service and clears the token whatever it answered: on a shared computer a
     * sign-out that missed the service must still leave nobody signed in. Answers the service's trouble,
     * or "kept" when the credential store would not let the token go (the sign-out failed). */
    async signOut(): Promise<Ok | Trouble | { error: "kept" }> {
      const answer = await request("/auth/sign-out", {});
      if (!(await setSessionToken(null, { orKeep: true }))) return { error: "kept" };
      return isTrouble(answer) ? answer : ok;
    },
  };
}

export type SignInClient = ReturnType<typeof makeSignInClient>;
