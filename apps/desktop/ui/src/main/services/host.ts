// The page's services, made once: the router, the service client and its cache, the sign-in client, the
// assistant stream, and what a lost session does.
import { API_BASE, WEBSITE_URL, hasService } from "../api/config";
import { makeClient, mcpAddress, offlineClient, rpcCall } from "../api/client";
import { QueryCache } from "../api/cache";
import { askAssistant, type ChatRequest } from "../api/assistant";
import { makeSignInClient } from "../auth/sign-in";
import { onSessionChange, sessionToken, setSessionToken } from "../auth/tokens";
import { signInWithProvider } from "../auth/handoff";
import { MemoryRouter } from "./router";
import { meter } from "../store/meter";
import { pageLanguage } from "../store/settings";
import { report } from "../errors/reporter";
import type { Provider } from "../auth/sign-in";
import { desktopServices } from "./desktop";

export const WELCOME_PATH = "/app/welcome";

export const router = new MemoryRouter(hasService() ? WELCOME_PATH : "/app");

/** A 401 anywhere: forget the session and go back to the welcome flow. */
function onUnauthorized(): void {
  void setSessionToken(null);
  router.replace(WELCOME_PATH);
}

const count = meter.count.bind(meter);
const token = () => sessionToken.get();

export const client = hasService()
  ? makeClient(rpcCall({ base: API_BASE, sessionToken: token, onUnauthorized, count }))
  : offlineClient();

export const cache = new QueryCache({ language: () => pageLanguage() });

// Another session sees other data: what the cache holds is read again (or dropped when nothing shows it).
onSessionChange(() => setTimeout(() => cache.invalidate(""), 0));

export const signIn = hasService() ? makeSignInClient({ base: API_BASE, language: () => pageLanguage() }) : null;

export const assistant = hasService()
  ? (request: ChatRequest, signal: AbortSignal) =>
      askAssistant(request, signal, { base: API_BASE, sessionToken: token, onUnauthorized, count })
  : null;

export const signInWith = (provider: Provider, signal: AbortSignal) =>
  signIn ? signInWithProvider(signIn, WEBSITE_URL, provider, signal) : Promise.resolve({ error: "offline" as const });

export const host = {
  mcpAddress: hasService() ? mcpAddress(API_BASE) : null,
  websiteUrl: WEBSITE_URL,
  /** The desktop records the computer's sound as well as the microphone. */
  offersComputerSound: true,
  reportError: report,
  ...desktopServices(),
};

/** What components reach through `ServicesContext`. */
export const services = { router, client, cache, signIn, signInWith, assistant, host };
export type Services = typeof services;
