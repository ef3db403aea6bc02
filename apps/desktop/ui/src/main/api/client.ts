// The RPC client: every call of the service API is a POST of codec JSON to <base>/rpc/<namespace>/<method>.
import { decode, encode } from "./codec";
import { ApiError, isRefusal, type Refusal } from "./refusal";
import type { ServiceClient } from "./schemas";
import type { Category } from "../store/meter";
import { errorText } from "../../shell/error-text";

export const CALL_LIMIT_MS = 30_000;

export interface TransportOptions {
  base: string;
  /** The stored session token, or null. */
  sessionToken: () => Promise<string | null>;
  /** Runs on a 401 before the caller sees the failure. */
  onUnauthorized: () => void;
  count: (category: Category, up: number, down: number) => void;
  fetch?: typeof fetch;
  setTimer?: (run: () => void, ms: number) => unknown;
  clearTimer?: (timer: unknown) => void;
}

export type CallFn = (namespace: string, method: string, input: unknown) => Promise<unknown>;

const utf8Length = (text: string) => new TextEncoder().encode(text).length;

/** Makes one RPC call and applies the answer rules. */
export function rpcCall(options: TransportOptions): CallFn {
  const doFetch = options.fetch ?? ((...args: Parameters<typeof fetch>) => fetch(...args));
  const setTimer = options.setTimer ?? ((run, ms) => setTimeout(run, ms));
  const clearTimer = options.clearTimer ?? ((timer) => clearTimeout(timer as ReturnType<typeof setTimeout>));
  return async (namespace, method, input) => {
    const body = input === undefined ? "{}" : encode(input);
    const up = utf8Length(body);
    const token = await options.sessionToken();
    const headers: Record<string, string> = { "content-type": "application/json" };
    if (token) headers.authorization = `Bearer ${token}`;
    const abort = new AbortController();
    const timer = setTimer(() => abort.abort(), CALL_LIMIT_MS);
    try {
      let response: Response;
      try {
        response = await doFetch(`${options.base}/rpc/${namespace}/${method}`, {
          method: "POST",
          headers,
          body,
          credentials: token ? "omit" : "include",
          signal: abort.signal,
        });
      } catch (reason) {
        options.count("other", up, 0);
        throw new ApiError("network", 0, errorText(reason));
      }
      if (response.status === 401) {
        options.count("other", up, 0);
        options.onUnauthorized();
        throw new ApiError("unauthorized", 401, "signed out");
      }
      let text: string;
      try {
        text = await response.text();
      } catch (reason) {
        options.count("other", up, 0);
        throw new ApiError("network", 0, errorText(reason));
      }
      options.count("other", up, utf8Length(text));
      let answer: unknown;
      try {
        answer = decode(text);
      } catch {
        throw new ApiError("server", response.status, `not JSON (${response.status})`);
      }
      if (response.status >= 200 && response.status < 300) return answer;
      if (response.status < 500 && isRefusal(answer)) return answer;
      const message = isRefusal(answer) && answer.message ? answer.message : `HTTP ${response.status}`;
      throw new ApiError("server", response.status, message);
    } finally {
      clearTimer(timer);
    }
  };
}

/**
 * A client object whose namespaces and methods are made on first use. `then` is never a namespace or a
 * method, so the client is not taken for a promise when it is awaited or resolved.
 */
export function makeClient(call: CallFn): ServiceClient {
  const namespaces = new Map<string, object>();
  const namespace = (name: string) => {
    let methods = namespaces.get(name);
    if (!methods) {
      const made = new Map<string, (input?: unknown) => Promise<unknown>>();
      methods = new Proxy(
        {},
        {
          get(_, method) {
            if (typeof method !== "string" || method === "then") return undefined;
            let fn = made.get(method);
            if (!fn) {
              fn = (input?: unknown) => call(name, method, input);
              made.set(method, fn);
            }
            return fn;
          },
        },
      );
      namespaces.set(name, methods);
    }
    return methods;
  };
  return new Proxy(
    {},
    {
      get(_, name) {
        if (typeof name !== "string" || name === "then") return undefined;
        return namespace(name);
      },
    },
  ) as ServiceClient;
}

export const OFFLINE_REFUSAL: Refusal = { error: "unavailable", message: "Not connected to the server yet" };

const emptyPage = () => ({ items: [], nextCursor: null });

/** Answers of the client used when the build has no service. */
export async function offlineAnswer(namespace: string, method: string, input: unknown): Promise<unknown> {
  switch (`${namespace}.${method}`) {
    case "workspaces.list":
      return [{ organizationId: null, name: "Personal", role: null, active: true }];
    case "recordings.list":
    case "notifications.list":
      return emptyPage();
    case "recordings.get":
      return { error: "not_found" };
    case "recordings.statuses": {
      const ids = (input as { ids?: unknown } | undefined)?.ids;
      return (Array.isArray(ids) ? ids : []).map((id) => ({ id, status: null, deleted: true }));
    }
    case "recordings.live":
    case "calendar.list":
    case "calendar.moods":
    case "todos.list":
    case "me.places":
    case "search.query":
    case "folders.list":
      return [];
    case "notifications.unreadCount":
      return { count: 0 };
    default:
      return { ...OFFLINE_REFUSAL };
  }
}

export const offlineClient = (): ServiceClient => makeClient(offlineAnswer);

/** The address outside assistants connect to. */
export function mcpAddress(base: string): string {
  return base.startsWith("https://api.") ? `https://mcp.${base.slice("https://api.".length)}` : `${base}/mcp`;
}
