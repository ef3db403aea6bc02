// Signing in with another provider: the system browser signs the user in on the website, which answers
// with the deep link quon://auth?code=…; the code is redeemed together with this attempt's PKCE verifier.
import { listen } from "../../shell/bridge";
import { invoke } from "../../shell/commands";
import { isTrouble, type Provider, type SignInClient, type Trouble } from "./sign-in";
import { sessionToken, setSessionToken } from "./tokens";
import { ignoring } from "../../shell/ignored";

export const DEEP_LINK_EVENT = "deep-link://new-url";

function base64url(bytes: Uint8Array): string {
  let binary = "";
  for (const byte of bytes) binary += String.fromCharCode(byte);
  return btoa(binary).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

export interface Pkce {
  verifier: string;
  challenge: string;
}

/** A verifier of 32 random bytes and its S256 challenge, both base64url without padding. */
export async function makePkce(): Promise<Pkce> {
  const verifier = base64url(crypto.getRandomValues(new Uint8Array(32)));
  const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(verifier));
  return { verifier, challenge: base64url(new Uint8Array(digest)) };
}

export function handOffUrl(website: string, provider: Provider, challenge: string): string {
  const query = new URLSearchParams({ for: "desktop", way: provider, challenge });
  return `${website}/app/app-sign-in?${query.toString()}`;
}

/** The code of a sign-in link ("quon://auth?…" or "quon://auth/?…" with a `code`), or null for any other link. */
export function codeOfLink(link: string): string | null {
  const match = /^quon:\/\/auth\/?\?(.*)$/i.exec(link.trim());
  if (!match || !link.trim().startsWith("quon://")) return null;
  const code = new URLSearchParams(match[1].split("#")[0]).get("code");
  return code ? code : null;
}

export type HandOffResult = { ok: true } | { error: "cancelled" | "expired" } | Trouble;

export interface HandOffHost {
  openUrl: (url: string) => Promise<void>;
  /** Answers the code of the first sign-in link that arrives; rejects when listening fails or on abort. */
  waitForCode: (signal: AbortSignal) => Promise<string>;
  focusWindow: () => Promise<void>;
}

/** The desktop's way of waiting: the deep-link plug-in's event, only while a hand-off waits. */
export const desktopHandOffHost: HandOffHost = {
  openUrl: async (url) => {
    await invoke("plugin:opener|open_url", { url });
  },
  waitForCode: (signal) =>
    new Promise<string>((resolve, reject) => {
      let stop: (() => void) | null = null;
      let done = false;
      const finish = () => {
        done = true;
        signal.removeEventListener("abort", onAbort);
        stop?.();
      };
      const onAbort = () => {
        finish();
        reject(new Error("cancelled"));
      };
      if (signal.aborted) return onAbort();
      signal.addEventListener("abort", onAbort);
      listen<string[] | string>(DEEP_LINK_EVENT, (event) => {
        const links = Array.isArray(event.payload) ? event.payload : [event.payload];
        for (const link of links) {
          const code = typeof link === "string" ? codeOfLink(link) : null;
          if (code && !done) {
            finish();
            resolve(code);
            return;
          }
        }
      }).then(
        (unsubscribe) => {
          if (done) unsubscribe();
          else stop = unsubscribe;
        },
        (reason) => {
          if (done) return;
          finish();
          reject(reason);
        },
      );
    }),
  focusWindow: async () => {
    // The shell does not grant this to the main window; the native side brings it forward itself.
    await invoke("plugin:window|set_focus", { label: "main" }).catch(ignoring("window focus"));
  },
};

export async function signInWithProvider(
  client: SignInClient,
  website: string,
  provider: Provider,
  signal: AbortSignal,
  host: HandOffHost = desktopHandOffHost,
): Promise<HandOffResult> {
  const pkce = await makePkce();
  let code: string;
  try {
    await host.openUrl(handOffUrl(website, provider, pkce.challenge));
    code = await host.waitForCode(signal);
  } catch {
    return { error: "cancelled" };
  }
  void host.focusWindow();
  const answer = await client.request(
    "/auth/app-hand-off/redeem",
    { code, verifier: pkce.verifier },
    undefined,
    undefined,
    signal,
  );
  if (signal.aborted) {
    // A cancel that came while the token was being stored must not leave it behind.
    const saved = isTrouble(answer) ? null : answer.headers.get("set-auth-token");
    if (saved && saved === (await sessionToken.get())) await setSessionToken(null);
    return { error: "cancelled" };
  }
  if (isTrouble(answer)) return answer;
  if (answer.status === 400 || answer.status === 401) return { error: "expired" };
  return answer.status < 300 ? { ok: true } : { error: "server" };
}
