// The session and device tokens, kept in the system's credential store through the shell. Each is read
// once and then kept in memory; outside the shell there is no token.
import { inShell } from "../../shell/bridge";
import { invoke, type PluginCommand } from "../../shell/commands";
import { ignoring, logIgnored } from "../../shell/ignored";

export const CREDENTIAL_PLUGIN = "credentials";
export const CREDENTIAL_SERVICE = "app.quon";

type Entry = "session" | "device";

const command = (name: string): PluginCommand => `plugin:${CREDENTIAL_PLUGIN}|${name}`;

class StoredToken {
  private value: Promise<string | null> | null = null;

  constructor(private readonly user: Entry) {}

  /** The token, read from the store on first use; a failed read counts as none. */
  get(): Promise<string | null> {
    if (!this.value) {
      this.value = inShell
        ? invoke<string | null>(command("get_password"), { service: CREDENTIAL_SERVICE, user: this.user }).then(
            (token) => (typeof token === "string" && token !== "" ? token : null),
            ignoring("keychain read", null),
          )
        : Promise.resolve(null);
    }
    return this.value;
  }

  /** Puts a token back in memory only, as the store still holds it. */
  async keep(token: string | null): Promise<void> {
    this.value = Promise.resolve(token);
  }

  /** Stores a new token, or deletes the entry for none; answers whether the store took it. */
  async set(token: string | null): Promise<boolean> {
    const before = this.value ? await this.value : undefined;
    this.value = Promise.resolve(token);
    if (token === null && before === null) return true;
    if (!inShell) return false;
    try {
      if (token === null) await invoke(command("delete_password"), { service: CREDENTIAL_SERVICE, user: this.user });
      else await invoke(command("set_password"), { service: CREDENTIAL_SERVICE, user: this.user, password: token });
      return true;
    } catch (reason) {
      logIgnored("keychain write", reason);
      return false;
    }
  }
}

export const sessionToken = new StoredToken("session");
export const deviceToken = new StoredToken("device");

type Listener = (token: string | null) => void;
const sessionListeners = new Set<Listener>();

/** Called after every change of the session token (a new one starts an upload pass, none signs out). */
export function onSessionChange(listener: Listener): () => void {
  sessionListeners.add(listener);
  return () => sessionListeners.delete(listener);
}

/**
 * Changes the session token; answers false when the credential store kept the old one (outside the shell
 * the page's memory is the only store, so the change always holds there). With `orKeep`, a token the
 * store would not delete stays in memory too, so that the page does not pretend to be signed out.
 */
export async function setSessionToken(token: string | null, options: { orKeep?: boolean } = {}): Promise<boolean> {
  const before = await sessionToken.get();
  if (token === null && before === null) return true;
  const took = await sessionToken.set(token);
  if (!took && inShell && token === null && options.orKeep) {
    // The entry is still in the store, so the next start would be signed in: this one stays so too.
    await sessionToken.keep(before);
    return false;
  }
  for (const listener of [...sessionListeners]) listener(token);
  return took || !inShell;
}
