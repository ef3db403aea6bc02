// The connected-apps client of the privacy settings: outside applications the user let into the account.
import { isTrouble, makeRequester, type Ok, type Trouble } from "./sign-in";

export interface ConnectedClient {
  id: string;
  name: string;
  icon: string | null;
  uri: string | null;
}

export interface Consent {
  id: string;
  clientId: string;
  scopes: string[];
  createdAt: string;
}

const text = (value: unknown): string | null => (typeof value === "string" ? value : null);

export function makeConnectedAppsClient(base: string, doFetch?: typeof fetch) {
  const request = makeRequester({
    base,
    language: () => "en",
    fetch: doFetch,
    deviceHeaders: false,
    waitFromMessage: false,
  });
  const plain = async (path: string, body: unknown): Promise<Ok | Trouble> => {
    const answer = await request(path, body);
    if (isTrouble(answer)) return answer;
    return answer.status < 300 ? { ok: true } : { error: "server" };
  };
  return {
    async session(): Promise<{ email: string; name: string } | null> {
      const answer = await request("/auth/get-session");
      if (isTrouble(answer) || answer.status !== 200) return null;
      const user = answer.body?.user as Record<string, unknown> | undefined;
      return user ? { email: text(user.email) ?? "", name: text(user.name) ?? "" } : null;
    },
    async client(id: string): Promise<ConnectedClient | Trouble> {
      const answer = await request(`/auth/oauth2/public-client?client_id=${encodeURIComponent(id)}`);
      if (isTrouble(answer)) return answer;
      if (answer.status >= 300 || !answer.body) return { error: "server" };
      const body = answer.body;
      return {
        id: text(body.client_id) ?? id,
        name: text(body.client_name) ?? "",
        icon: text(body.logo_uri),
        uri: text(body.client_uri),
      };
    },
    async consent(accept: boolean, query: string): Promise<{ url: string } | Trouble> {
      const answer = await request("/auth/oauth2/consent", { accept, oauth_query: query });
      if (isTrouble(answer)) return answer;
      const url = text(answer.body?.url) ?? text(answer.body?.redirect_uri);
      if (answer.status < 300 && url) return { url };
      const message = text(answer.body?.error_description) ?? text(answer.body?.message);
      return message ? { error: "server", message } : { error: "server" };
    },
    async consents(): Promise<Consent[]> {
      const answer = await request("/auth/oauth2/get-consents");
      if (isTrouble(answer) || answer.status >= 300) return [];
      const list = Array.isArray(answer.body)
        ? answer.body
        : Array.isArray(answer.body?.consents)
          ? answer.body.consents
          : [];
      return (list as Array<Record<string, unknown>>).map((item) => ({
        id: text(item.id) ?? "",
        clientId: text(item.clientId) ?? text(item.client_id) ?? "",
        scopes: Array.isArray(item.scopes)
          ? item.scopes.map(String)
          : (text(item.scopes) ?? "").split(/[\s,]+/).filter(Boolean),
        createdAt: text(item.createdAt) ?? "",
      }));
    },
    disconnect: (id: string) => plain("/auth/oauth2/delete-consent", { id }),
    signOut: () => plain("/auth/sign-out", {}),
  };
}
