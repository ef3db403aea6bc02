import { describe, expect, it, vi } from "vitest";
import { makeClient, mcpAddress, offlineClient, rpcCall } from "../../src/main/api/client";
import { ApiError, refusalText } from "../../src/main/api/refusal";

function transport(answer: () => Promise<Response>, token: string | null = "tok") {
  const counts: Array<[string, number, number]> = [];
  const onUnauthorized = vi.fn();
  const fetch = vi.fn(answer);
  const call = rpcCall({
    base: "https://api.example",
    sessionToken: async () => token,
    onUnauthorized,
    count: (category, up, down) => counts.push([category, up, down]),
    fetch: fetch as unknown as typeof globalThis.fetch,
  });
  return { client: makeClient(call), counts, onUnauthorized, fetch };
}

const respond = (status: number, body: string) => async () => new Response(body === "" ? null : body, { status });

describe("RPC client answers", () => {
  it.each([
    ["a value", respond(200, '{"ok":true}'), { value: { ok: true } }],
    ["an empty 200", respond(200, ""), { value: undefined }],
    ["a refusal below 500", respond(404, '{"error":"not_found"}'), { value: { error: "not_found" } }],
    [
      "a refusal with 429",
      respond(429, '{"error":"rate","message":"slow"}'),
      { value: { error: "rate", message: "slow" } },
    ],
    [
      "a refusal-shaped 503",
      respond(503, '{"error":"not_found"}'),
      { kind: "server", status: 503, message: "HTTP 503" },
    ],
    [
      "a 500 with a message",
      respond(500, '{"error":"unavailable","message":"db down"}'),
      { kind: "server", status: 500, message: "db down" },
    ],
    ["a 400 that is no refusal", respond(400, '{"nope":1}'), { kind: "server", status: 400, message: "HTTP 400" }],
    ["HTML with 200", respond(200, "<html></html>"), { kind: "server", status: 200, message: "not JSON (200)" }],
    ["a 401", respond(401, ""), { kind: "unauthorized", status: 401, message: "signed out" }],
    [
      "a network failure",
      async () => {
        throw new TypeError("Failed to fetch");
      },
      { kind: "network", status: 0, message: "Failed to fetch" },
    ],
  ])("%s", async (_, answer, expected) => {
    const { client } = transport(answer as () => Promise<Response>);
    const result = client.me.get().then(
      (value) => ({ value }),
      (error: ApiError) => ({ kind: error.kind, status: error.status, message: error.message }),
    );
    expect(await result).toEqual(expected);
  });

  it("sends codec JSON with the token and counts the bytes as other", async () => {
    const { client, fetch, counts } = transport(respond(200, '{"ok":true}'));
    await client.me.savePrefs({ theme: "dark" });
    const [url, init] = fetch.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe("https://api.example/rpc/me/savePrefs");
    expect(init.method).toBe("POST");
    expect(init.headers).toEqual({ "content-type": "application/json", authorization: "Bearer tok" });
    expect(init.credentials).toBe("omit");
    expect(init.body).toBe('{"theme":"dark"}');
    expect(counts).toEqual([["other", 16, 11]]);
  });

  it("sends {} without input and includes credentials without a token", async () => {
    const { client, fetch } = transport(respond(200, "[]"), null);
    await client.workspaces.list();
    const init = (fetch.mock.calls[0] as unknown as [string, RequestInit])[1];
    expect(init.body).toBe("{}");
    expect(init.credentials).toBe("include");
    expect(init.headers).toEqual({ "content-type": "application/json" });
  });

  it("runs the unauthorized hook before the caller sees a 401, counting nothing down", async () => {
    const { client, onUnauthorized, counts } = transport(respond(401, "no"));
    await expect(client.me.get()).rejects.toMatchObject({ kind: "unauthorized" });
    expect(onUnauthorized).toHaveBeenCalledTimes(1);
    expect(counts).toEqual([["other", 2, 0]]);
  });

  it("is never taken for a promise", async () => {
    const { client } = transport(respond(200, "1"));
    expect((client as unknown as { then?: unknown }).then).toBeUndefined();
    expect((client.me as unknown as { then?: unknown }).then).toBeUndefined();
    expect(await Promise.resolve(client)).toBe(client);
  });
});

describe("offline client", () => {
  it.each([
    ["workspaces", "list", undefined, [{ organizationId: null, name: "Personal", role: null, active: true }]],
    ["recordings", "list", {}, { items: [], nextCursor: null }],
    ["notifications", "list", {}, { items: [], nextCursor: null }],
    ["recordings", "get", { id: "x" }, { error: "not_found" }],
    [
      "recordings",
      "statuses",
      { ids: ["a", "b"] },
      [
        { id: "a", status: null, deleted: true },
        { id: "b", status: null, deleted: true },
      ],
    ],
    ["calendar", "list", {}, []],
    ["search", "query", {}, []],
    ["notifications", "unreadCount", undefined, { count: 0 }],
    ["me", "get", undefined, { error: "unavailable", message: "Not connected to the server yet" }],
  ])("%s.%s", async (namespace, method, input, answer) => {
    const client = offlineClient() as unknown as Record<string, Record<string, (input?: unknown) => Promise<unknown>>>;
    expect(await client[namespace][method](input)).toEqual(answer);
  });
});

describe("refusal texts", () => {
  it.each([
    [{ error: "unavailable", message: "x" }, "en", "Not available yet"],
    [{ error: "forbidden", message: "Only the owner" }, "en", "Only the owner"],
    [{ error: "forbidden", message: "Only the owner" }, "de", "Only owners and admins can do that"],
    [{ error: "forbidden" }, "en", "Only owners and admins can do that"],
    [{ error: "rate" }, "en", "Too many tries. Wait a moment"],
    [{ error: "not_found", message: "gone" }, "en", "It isn't there any more"],
    [{ error: "limit" }, "en", "That is over the limit"],
    [{ error: "limit", message: "Too big" }, "en", "Too big"],
    [{ error: "invalid" }, "en", "That wasn't accepted"],
    [{ error: "invalid", message: "Bad name" }, "fr", "That wasn't accepted"],
  ] as const)("%j in %s", (refusal, language, text) => {
    expect(refusalText(refusal, language)).toBe(text);
  });
});

it.each([
  ["https://api.quon.app", "https://mcp.quon.app"],
  ["http://127.0.0.1:4000", "http://127.0.0.1:4000/mcp"],
])("the MCP address of %s is %s", (base, address) => {
  expect(mcpAddress(base)).toBe(address);
});
