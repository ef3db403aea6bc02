import { beforeEach, describe, expect, it } from "vitest";
import { randomUUID } from "node:crypto";
import { z } from "zod";
import { api } from "../../src/main/api/schemas";
import { makeClient } from "../../src/main/api/client";
import { DELETION_CODE } from "../../test-support/service/account";
import { signedInStandIn } from "./signed-in-stand-in";

// Every method the page may call, by namespace, as the service catalogue names them.
const CATALOGUE: Record<string, string[]> = {
  recordings: [
    "list",
    "get",
    "statuses",
    "live",
    "start",
    "liveKey",
    "pieceUrl",
    "sync",
    "finish",
    "restorePieceUrl",
    "restore",
    "recordMore",
    "finishWithoutDevice",
    "addFile",
    "finishAddFile",
    "importAudio",
    "finishImport",
    "merge",
    "unmerge",
    "delete",
    "update",
    "move",
    "setSpeakers",
    "findSpeakers",
    "transcribeAgain",
    "rewriteNotes",
    "rewriteSummary",
    "restoreVersion",
    "addActionItemsToTodos",
    "exportText",
    "exportPdf",
    "exportSlides",
    "exportStatus",
    "followUp",
    "sendFollowUp",
    "followUpDelivery",
    "playbackKey",
    "audio",
    "highlight",
    "eventsSoFar",
  ],
  keys: ["current"],
  me: [
    "get",
    "updateProfile",
    "prefs",
    "savePrefs",
    "devices",
    "removeDevice",
    "places",
    "savePlace",
    "deletePlace",
    "dictationKey",
    "dictationUsed",
    "introSeen",
    "deletion",
    "sendDeletionCode",
    "deleteAccount",
  ],
  workspaces: ["list", "setActive", "createOrganization", "invite", "members", "updateMember", "removeMember", "leave"],
  todos: ["list", "create", "update", "delete"],
  search: ["query"],
  notifications: ["list", "unreadCount", "markRead"],
  shares: ["get", "create", "setAccess", "add", "remove", "stop", "withMe"],
  translations: ["list", "request", "get", "remove"],
  support: ["list", "get", "create", "reply", "close"],
  feedback: ["give", "of"],
  templates: ["list", "save", "delete"],
  recipes: ["list", "save", "delete"],
  pictures: ["list", "putUrl", "add", "remove"],
  connectors: [
    "overview",
    "available",
    "connect",
    "connections",
    "places",
    "setConnection",
    "send",
    "backfill",
    "deliveries",
    "disconnect",
    "introSeen",
  ],
  developer: [
    "keys",
    "createKey",
    "updateKey",
    "rollKey",
    "revokeKey",
    "logs",
    "endpoints",
    "createEndpoint",
    "updateEndpoint",
    "deleteEndpoint",
    "rotateEndpoint",
    "enableEndpoint",
    "testEndpoint",
    "deliveries",
  ],
  assistant: [
    "chats",
    "chat",
    "renameChat",
    "deleteChat",
    "stop",
    "confirm",
    "undo",
    "attach",
    "finishAttach",
    "detach",
    "files",
  ],
  calendar: [
    "list",
    "create",
    "update",
    "delete",
    "decide",
    "moods",
    "connect",
    "connections",
    "setConnection",
    "disconnect",
    "writeTo",
  ],
  folders: ["list", "create", "update", "delete", "restore", "file", "autoAdd"],
};

const shapes = api as unknown as Record<string, Record<string, { input?: unknown; answer?: unknown }>>;
const pairs = (table: Record<string, string[]>) =>
  Object.entries(table).flatMap(([ns, methods]) => methods.map((m) => [ns, m] as const));

describe("the contract module", () => {
  it.each(pairs(CATALOGUE))("%s.%s has its input and answer", (namespace, method) => {
    const shape = shapes[namespace]?.[method];
    expect(shape?.input).toBeInstanceOf(z.ZodType);
    expect(shape?.answer).toBeInstanceOf(z.ZodType);
  });

  it("holds no method the catalogue doesn't name", () => {
    const named = new Set(pairs(CATALOGUE).map(([ns, m]) => `${ns}.${m}`));
    const held = Object.entries(shapes).flatMap(([ns, methods]) => Object.keys(methods).map((m) => `${ns}.${m}`));
    expect(held.filter((name) => !named.has(name))).toEqual([]);
  });
});

describe("the stand-in service against the contract", () => {
  const standIn = signedInStandIn();
  const { post, service } = standIn;
  let client: ReturnType<typeof makeClient>;
  beforeEach(() => {
    client = standIn.client;
  });

  it("refuses 201 ids for recordings.statuses and takes 200", async () => {
    const ids = Array.from({ length: 201 }, () => randomUUID());
    expect(await client.recordings.statuses({ ids })).toMatchObject({ error: "invalid" });
    expect(await client.recordings.statuses({ ids: ids.slice(0, 200) })).toHaveLength(200);
  });

  it('refuses "xx" for translations.request as not a language Quon translates into', async () => {
    const me = (await client.me.get()) as { id: string };
    const id = randomUUID();
    service.recordings.put(id, me.id, { status: "ready" });
    expect(await client.translations.request({ recordingId: id, language: "xx" })).toEqual({
      error: "invalid",
      message: "not a language Quon translates into",
    });
    expect(await client.translations.request({ recordingId: id, language: "fr" })).toMatchObject({
      language: "fr",
      status: "queued",
    });
  });

  it.each([
    ["a five-digit deletion code", () => client.me.deleteAccount({ code: "12345" })],
    [
      "a support subject of two characters",
      () =>
        client.support.create({ id: randomUUID(), subject: "Hi", category: "bug", body: "x", organizationId: null }),
    ],
    ["51 search hits", () => client.search.query({ q: "budget", organizationId: "all", limit: 51 })],
    [
      "201 notifications marked read",
      () => client.notifications.markRead({ ids: Array.from({ length: 201 }, () => "n") }),
    ],
    [
      "a place of 61 characters",
      () =>
        client.me.savePlace({
          id: "p",
          name: "x".repeat(61),
          tags: [],
          lat: 0,
          lng: 0,
          radiusM: 100,
          organizationId: null,
        }),
    ],
    [
      "a place 10 m across",
      () => client.me.savePlace({ id: "p", name: "Here", tags: [], lat: 0, lng: 0, radiusM: 10, organizationId: null }),
    ],
    ["a to-do of 301 characters", () => client.todos.create({ id: "t", title: "x".repeat(301), organizationId: null })],
    ["an organization of 81 characters", () => client.workspaces.createOrganization({ name: "x".repeat(81) })],
    [
      "a key that lasts 366 days",
      () =>
        client.developer.createKey({
          name: "k",
          livemode: true,
          organizationId: null,
          preset: "read",
          expiresInDays: 366,
        }),
    ],
    [
      "a webhook on 21 folders",
      () =>
        client.developer.createEndpoint({
          organizationId: null,
          livemode: true,
          url: "https://example.com/h",
          description: null,
          events: [],
          folderIds: Array.from({ length: 21 }, () => "f"),
        }),
    ],
    ["a backfill of 91 days", () => client.connectors.backfill({ id: "c", days: 91 })],
    [
      "a template of 13 sections",
      () =>
        client.templates.save({
          id: "t",
          name: "T",
          kind: null,
          sections: Array.from({ length: 13 }, () => ({ title: "s", about: "" })),
          instructions: "",
          organizationId: null,
        }),
    ],
    [
      "a picture of 4,000,001 bytes",
      () =>
        client.pictures.add({
          recordingId: "r",
          id: "p",
          kind: "picture",
          source: "pointed",
          atMs: 0,
          durationMs: 0,
          width: 1,
          height: 1,
          mime: "image/webp",
          bytes: 4_000_001,
          summaryPoint: null,
        }),
    ],
  ])("refuses %s", async (_, call) => {
    expect(await call()).toMatchObject({ error: "invalid" });
  });

  it("answers the account's areas in the contract's shapes", async () => {
    const check = async <N extends keyof typeof api, M extends keyof (typeof api)[N]>(
      namespace: N,
      method: M,
      input?: unknown,
    ) => {
      const answer = await (client[namespace] as Record<string, (i?: unknown) => Promise<unknown>>)[method as string](
        input,
      );
      const shape = (api[namespace] as Record<string, { answer: z.ZodType }>)[method as string];
      expect(shape.answer.safeParse(answer).error, `${String(namespace)}.${String(method)}`).toBeUndefined();
      return answer as never;
    };
    const workspaces: Array<{ organizationId: string | null; name: string }> = await check("workspaces", "list");
    const acme = workspaces.find((w) => w.name === "Acme")!.organizationId!;
    await check("workspaces", "members", { organizationId: acme });
    await check("workspaces", "setActive", { organizationId: acme });
    await check("workspaces", "invite", { organizationId: acme, email: "ken@example.com", role: "member" });
    await check("workspaces", "createOrganization", { name: "New one" });
    await check("me", "devices");
    await check("me", "places");
    await check("me", "deletion");
    await check("todos", "list", { organizationId: "all" });
    await check("todos", "create", { id: randomUUID(), title: "Call Ken", organizationId: null });
    await check("search", "query", { q: "budget", organizationId: "all", limit: 30 });
    await check("notifications", "list", { limit: 30, cursor: null });
    await check("notifications", "unreadCount");
    await check("notifications", "markRead", { all: true });
    const request: { id: string } = await check("support", "create", {
      id: randomUUID(),
      subject: "Can't record",
      category: "bug",
      body: "It stops",
      organizationId: null,
      diagnostics: "App: Quon for desktop",
    });
    await check("support", "get", { id: request.id });
    await check("support", "list", { status: "all" });
    await check("templates", "save", {
      id: randomUUID(),
      name: "Standup",
      kind: "meeting",
      sections: [{ title: "Done", about: "" }],
      instructions: "",
      organizationId: null,
    });
    await check("templates", "list");
    await check("recipes", "save", {
      id: randomUUID(),
      name: "Risks",
      prompt: "What are the risks?",
      over: "recording",
      organizationId: null,
    });
    await check("recipes", "list");
    await check("connectors", "overview");
    await check("connectors", "connect", { provider: "slack", from: "app" });
    await post("account-world", { connections: [{ provider: "slack", accountName: "Acme Slack", place: "#general" }] });
    const [connection]: Array<{ id: string }> = await check("connectors", "connections");
    await check("connectors", "places", { id: connection.id, query: "" });
    await check("connectors", "setConnection", {
      id: connection.id,
      place: { id: "C2", kind: "slack_channel" },
      rule: "every",
    });
    await check("connectors", "backfill", { id: connection.id, days: 30, dryRun: true });
    await check("connectors", "send", { recordingId: randomUUID(), connectionId: connection.id });
    const made: { key: { id: string } } = await check("developer", "createKey", {
      name: "CI",
      livemode: true,
      organizationId: null,
      preset: "read",
      expiresInDays: null,
    });
    await check("developer", "keys");
    await check("developer", "rollKey", { id: made.key.id, overlap: "hour" });
    await check("developer", "createEndpoint", {
      organizationId: null,
      livemode: true,
      url: "https://example.com/h",
      description: null,
      events: ["recording.ready"],
      folderIds: [],
    });
    await check("developer", "endpoints", { organizationId: null });
    await check("developer", "logs", { organizationId: null, cursor: null });
    const [endpoint]: Array<{ id: string }> = await check("developer", "endpoints", { organizationId: null });
    await post("account-world", { logs: 3, support: true });
    await check("developer", "logs", { organizationId: null, cursor: null, status: "server" });
    await check("developer", "deliveries", { id: endpoint.id, cursor: null });
    await check("developer", "enableEndpoint", { id: endpoint.id });
    await check("developer", "testEndpoint", { id: endpoint.id });
    const requests: Array<{ id: string; subject: string }> = await check("support", "list", { status: "all" });
    const seeded = requests.find((r) => r.subject.startsWith("Recording stopped"))!;
    await check("support", "get", { id: seeded.id });
    await check("support", "reply", { id: seeded.id, body: "Yes" });
    await check("support", "close", { id: seeded.id });
  });

  it("the code flow: a wrong code, then the sent one deletes the account and its sessions", async () => {
    expect(await client.me.deleteAccount({ code: "000000" })).toEqual({ error: "invalid", message: "code_wrong" });
    await client.me.sendDeletionCode();
    expect(await client.me.deleteAccount({ code: DELETION_CODE })).toEqual({ ok: true });
    expect(await (await post("tokens", {})).json()).toEqual([]);
  });

  it.each([
    [{ workspaces: [{ name: "Acme", others: [{ name: "Grace Hopper", role: "member" }] }] }, "organization_owner"],
    [{ staff: true }, "staff_owner"],
    [{ codeExpired: true }, "code_expired"],
  ])("the code flow refuses %j with %s", async (setUp, message) => {
    await client.me.sendDeletionCode();
    await post("account-world", setUp);
    expect(await client.me.deleteAccount({ code: DELETION_CODE })).toEqual({ error: expect.any(String), message });
  });
});
