// The account's own areas as the page calls them: devices, places and deletion of the account, to-dos,
// search, notifications, support, summary templates, assistant recipes, connectors and the developer area.
import { z } from "zod";
import type { MethodShape } from "./schemas";

const method = <I extends z.ZodType, O extends z.ZodType>(input: I, answer: O): MethodShape<I, O> => ({
  input,
  answer,
});
const ok = z.object({ ok: z.literal(true) });
const none = z.object({}).strict().optional();
const organizationId = z.string().nullable();
const workspaceScope = z.union([z.literal("all"), organizationId]).default("all");
const day = z.string().regex(/^\d{4}-\d{2}-\d{2}$/);
const timeOfDay = z.string().regex(/^([01]\d|2[0-3]):[0-5]\d$/);
const cursor = z.string().nullable().default(null);
const pageOf = <T extends z.ZodType>(item: T) => z.object({ items: z.array(item), nextCursor: z.string().nullable() });
const recordingKind = z.enum(["meeting", "class", "call", "note"]);

/** The named colours of folders and places; any "#rrggbb" is taken too. */
export const NAMED_COLOURS = {
  blue: "#3b82f6",
  green: "#1f9d55",
  purple: "#8b5cf6",
  orange: "#f97316",
  pink: "#ec4899",
  teal: "#0f9f8f",
  yellow: "#e2b007",
  brown: "#a8714a",
} as const;
export const colourSchema = z.union([
  z.enum(Object.keys(NAMED_COLOURS) as [keyof typeof NAMED_COLOURS]),
  z.string().regex(/^#[0-9a-fA-F]{6}$/),
]);

// The account: devices, places and deleting it.

export const deviceSchema = z.object({
  id: z.string(),
  name: z.string(),
  platform: z.enum(["web", "macos", "windows", "linux", "ios", "android"]),
  lastSeenAt: z.date(),
  current: z.boolean(),
});

export const placeSchema = z.object({
  id: z.string(),
  name: z.string().trim().min(1).max(60),
  color: colourSchema.optional(),
  tags: z.array(z.string().max(30)).max(10),
  lat: z.number().min(-90).max(90),
  lng: z.number().min(-180).max(180),
  radiusM: z.number().min(20).max(5_000),
  organizationId,
});

const workspaceRef = z.object({ id: z.string(), name: z.string() });
export const deletionFactsSchema = z.object({
  email: z.string(),
  blockedBy: z.array(workspaceRef),
  deletedWith: z.array(workspaceRef),
});

export const meAccountApi = {
  devices: method(none, z.array(deviceSchema)),
  removeDevice: method(z.object({ id: z.string() }), ok),
  places: method(none, z.array(placeSchema)),
  savePlace: method(placeSchema, ok),
  deletePlace: method(z.object({ id: z.string() }), ok),
  deletion: method(none, deletionFactsSchema),
  sendDeletionCode: method(none, z.object({ ok: z.literal(true), expiresAt: z.date() })),
  deleteAccount: method(z.object({ code: z.string().regex(/^\d{6}$/) }), ok),
};

// To-dos.

const todoFields = {
  title: z.string().trim().min(1).max(300),
  description: z.string().max(4_000).nullable(),
  due: day.nullable(),
  priority: z.enum(["low", "medium", "high"]),
  done: z.boolean(),
  subtasks: z.array(z.object({ id: z.string(), title: z.string().trim().min(1).max(200), done: z.boolean() })).max(50),
  reminder: z.enum(["none", "at_due", "daily", "weekly"]),
  reminderTimes: z.array(timeOfDay).max(4),
  who: z.string().nullable(),
};
export const fullTodoSchema = z.object({
  id: z.string(),
  ...todoFields,
  order: z.number(),
  organizationId,
  recordingId: z.string().nullable(),
  createdAt: z.date(),
  completedAt: z.date().nullable(),
});
const todoPatch = z.object(todoFields).partial();

export const todosApi = {
  list: method(z.object({ organizationId: workspaceScope, done: z.boolean().optional() }), z.array(fullTodoSchema)),
  create: method(todoPatch.extend({ id: z.string(), title: todoFields.title, organizationId }), ok),
  update: method(z.object({ id: z.string(), patch: todoPatch }), ok),
  delete: method(z.object({ id: z.string() }), ok),
};

// Search.

export const searchHitSchema = z.object({
  source: z.enum(["recording", "todo", "event"]),
  sourceId: z.string(),
  title: z.string(),
  day: day.nullable(),
  recordingId: z.string().nullable(),
  kind: z.enum(["transcript", "notes", "summary", "todo", "event"]),
  startMs: z.number().nullable(),
  speaker: z.string().nullable(),
  placeName: z.string().nullable(),
  placeColor: z.string().nullable(),
  recordedAt: z.date().nullable(),
  snippet: z.string(),
  score: z.number(),
});

export const searchApi = {
  query: method(
    z.object({
      q: z.string().min(1).max(500),
      organizationId: z.union([z.literal("all"), organizationId]),
      kinds: z.array(z.enum(["transcript", "notes", "summary", "todo", "event"])).optional(),
      recordingId: z.string().optional(),
      placeId: z.string().optional(),
      limit: z.number().int().min(1).max(50).default(20),
    }),
    z.array(searchHitSchema),
  ),
};

// Notifications.

export const notificationKinds = [
  "notes_ready",
  "invitation",
  "security",
  "message",
  "support",
  "share",
  "event_reminder",
] as const;
export const notificationSchema = z.object({
  id: z.string(),
  kind: z.enum(notificationKinds),
  title: z.string().max(120),
  body: z.string().max(600),
  link: z.string().max(300).nullable(),
  createdAt: z.date(),
  readAt: z.date().nullable(),
});

export const notificationsApi = {
  list: method(
    z.object({ limit: z.number().int().min(1).max(100).default(30), cursor, unread: z.boolean().optional() }),
    pageOf(notificationSchema),
  ),
  unreadCount: method(none, z.object({ count: z.number().int().min(0) })),
  markRead: method(
    z.union([
      z.object({ ids: z.array(z.string()).min(1).max(200) }).strict(),
      z.object({ all: z.literal(true) }).strict(),
    ]),
    ok,
  ),
};

// Support requests.

export const supportCategories = ["billing", "technical", "account", "bug", "idea", "other"] as const;
export const supportRequestSchema = z.object({
  id: z.string(),
  number: z.number().int(),
  subject: z.string(),
  category: z.enum(supportCategories),
  status: z.enum(["new", "open", "waiting_customer", "waiting_admin", "resolved", "closed"]),
  organizationId,
  createdAt: z.date(),
  lastMessageAt: z.date(),
  unread: z.boolean(),
});
export const supportMessageSchema = z.object({
  id: z.string(),
  from: z.enum(["you", "support"]),
  body: z.string(),
  at: z.date(),
  automated: z.boolean().optional(),
  author: z.string().optional(),
  via: z.enum(["app", "email"]).optional(),
  sources: z.array(z.object({ title: z.string(), url: z.string() })).optional(),
});
export const SUPPORT_LIMITS = { subject: [3, 120], body: [1, 10_000], diagnostics: 20_000 } as const;

export const supportApi = {
  list: method(z.object({ status: z.enum(["active", "closed", "all"]).default("all") }), z.array(supportRequestSchema)),
  get: method(
    z.object({ id: z.string() }),
    supportRequestSchema.extend({
      messages: z.array(supportMessageSchema),
      assistant: z.literal("writing").nullable(),
    }),
  ),
  create: method(
    z.object({
      id: z.string(),
      subject: z.string().trim().min(SUPPORT_LIMITS.subject[0]).max(SUPPORT_LIMITS.subject[1]),
      category: z.enum(supportCategories),
      body: z.string().trim().min(SUPPORT_LIMITS.body[0]).max(SUPPORT_LIMITS.body[1]),
      organizationId: z.null(),
      diagnostics: z.string().max(SUPPORT_LIMITS.diagnostics).optional(),
    }),
    z.object({ id: z.string(), number: z.number().int() }),
  ),
  reply: method(z.object({ id: z.string(), body: z.string().trim().min(1).max(10_000) }), ok),
  close: method(z.object({ id: z.string() }), ok),
};

// Summary templates and assistant recipes.

export const templateSchema = z.object({
  id: z.string(),
  name: z.string().trim().min(1).max(60),
  kind: recordingKind.nullable(),
  sections: z
    .array(z.object({ title: z.string().trim().min(1).max(80), about: z.string().max(300) }))
    .min(1)
    .max(12),
  instructions: z.string().max(2_000),
  organizationId,
  editable: z.boolean(),
  updatedAt: z.date(),
});
export const templatesApi = {
  list: method(none, z.array(templateSchema)),
  save: method(templateSchema.omit({ editable: true, updatedAt: true }), ok),
  delete: method(z.object({ id: z.string() }), ok),
};

export const recipeSchema = z.object({
  id: z.string(),
  name: z.string().trim().min(1).max(60),
  prompt: z.string().trim().min(1).max(2_000),
  over: z.enum(["recording", "recordings"]),
  organizationId,
  editable: z.boolean(),
  updatedAt: z.date(),
});
export const recipesApi = {
  list: method(none, z.array(recipeSchema)),
  save: method(recipeSchema.omit({ editable: true, updatedAt: true }), ok),
  delete: method(z.object({ id: z.string() }), ok),
};

// Connectors: sending notes to outside tools.

const connectorProvider = z.enum(["slack", "notion", "hubspot"]);
const targetKind = z.enum([
  "slack_channel",
  "slack_private_channel",
  "notion_page",
  "notion_database",
  "hubspot_contact",
  "hubspot_company",
  "hubspot_deal",
]);
export const connectorTargetSchema = z.object({
  id: z.string(),
  name: z.string(),
  kind: targetKind,
  url: z.string().nullable(),
});
export const connectorServiceSchema = z.object({
  id: z.enum(["google", "microsoft", "slack", "notion", "hubspot"]),
  available: z.boolean(),
  connected: z.number().int().min(0),
  broken: z.boolean(),
});
export const connectorConnectionSchema = z.object({
  id: z.string(),
  provider: connectorProvider,
  accountName: z.string(),
  place: connectorTargetSchema.nullable(),
  rule: z.enum(["unset", "every", "folders", "manual"]),
  folderIds: z.array(z.string()),
  status: z.enum(["ok", "broken", "lost"]),
  problem: z.string().nullable(),
  createdAt: z.date(),
});
export const connectorsApi = {
  overview: method(none, z.object({ intro: z.boolean(), services: z.array(connectorServiceSchema) })),
  available: method(none, z.array(connectorServiceSchema)),
  connect: method(
    z.object({ provider: connectorProvider, from: z.enum(["web", "app"]) }),
    z.object({ url: z.string() }),
  ),
  connections: method(none, z.array(connectorConnectionSchema)),
  places: method(
    z.object({ id: z.string(), query: z.string().max(100) }),
    z.object({ items: z.array(connectorTargetSchema) }),
  ),
  setConnection: method(
    z.object({
      id: z.string(),
      place: z.object({ id: z.string(), kind: targetKind }).optional(),
      rule: z.enum(["every", "folders", "manual"]).optional(),
      folderIds: z.array(z.string()).max(100).optional(),
    }),
    ok,
  ),
  send: method(
    z.object({
      recordingId: z.string(),
      connectionId: z.string(),
      target: z
        .object({
          id: z.string(),
          kind: z.enum(["hubspot_contact", "hubspot_company", "hubspot_deal"]),
          name: z.string().max(200),
        })
        .optional(),
    }),
    ok,
  ),
  backfill: method(
    z.object({ id: z.string(), days: z.number().int().min(1).max(90), dryRun: z.boolean().optional() }),
    z.object({ count: z.number().int().min(0) }),
  ),
  deliveries: method(
    z.object({ recordingId: z.string() }),
    z.array(
      z.object({
        connectionId: z.string(),
        provider: connectorProvider,
        accountName: z.string(),
        placeName: z.string().nullable(),
        status: z.enum(["queued", "sent", "failed", "skipped"]),
        url: z.string().nullable(),
        problem: z.string().nullable(),
        sentAt: z.date().nullable(),
      }),
    ),
  ),
  disconnect: method(z.object({ id: z.string() }), ok),
  introSeen: method(none, ok),
};

// The developer area: keys and webhooks of the service's public API.

export const apiKeySchema = z.object({
  id: z.string(),
  publicId: z.string(),
  name: z.string(),
  livemode: z.boolean(),
  organizationId,
  scopes: z.array(z.string()),
  readOnly: z.boolean(),
  expiresAt: z.date().nullable(),
  createdAt: z.date(),
  lastUsedAt: z.date().nullable(),
  last4: z.string(),
  revokedAt: z.date().nullable(),
  previousUntil: z.date().nullable(),
  madeBy: z.string().nullable(),
});
export const endpointSchema = z.object({
  id: z.string(),
  organizationId,
  livemode: z.boolean(),
  url: z.string(),
  description: z.string().nullable(),
  events: z.array(z.string()),
  folderIds: z.array(z.string()),
  enabled: z.boolean(),
  disabledReason: z.string().nullable(),
  failingSince: z.date().nullable(),
  createdAt: z.date(),
});
const keyWithToken = z.object({ token: z.string(), key: apiKeySchema });
const withId = z.object({ id: z.string() });
const expiresInDays = z.number().int().min(1).max(365).nullable();

export const developerApi = {
  keys: method(none, z.object({ keys: z.array(apiKeySchema), freshUntil: z.date().nullable() })),
  createKey: method(
    z.union([
      z.object({
        name: z.string().trim().min(1).max(80),
        livemode: z.boolean(),
        organizationId,
        preset: z.enum(["read", "read_write", "everything"]),
        readOnly: z.boolean().default(false),
        expiresInDays,
      }),
      z.object({
        name: z.string().trim().min(1).max(80),
        livemode: z.boolean(),
        organizationId,
        scopes: z.array(z.string()).min(1),
        readOnly: z.boolean().default(false),
        expiresInDays,
      }),
    ]),
    keyWithToken,
  ),
  updateKey: method(
    z.object({
      id: z.string(),
      name: z.string().trim().min(1).max(80).optional(),
      expiresInDays: expiresInDays.optional(),
    }),
    apiKeySchema,
  ),
  rollKey: method(z.object({ id: z.string(), overlap: z.enum(["now", "hour", "day", "week"]) }), keyWithToken),
  revokeKey: method(withId, ok),
  logs: method(
    z.object({
      organizationId,
      keyId: z.string().optional(),
      status: z.enum(["ok", "client", "server"]).optional(),
      cursor,
      limit: z.number().int().min(1).max(100).default(50),
    }),
    pageOf(
      z.object({
        requestId: z.string(),
        at: z.date(),
        keyId: z.string(),
        keyName: z.string(),
        keyLast4: z.string(),
        livemode: z.boolean(),
        method: z.string(),
        route: z.string(),
        status: z.number().int(),
        ms: z.number(),
        errorCode: z.string().nullable(),
      }),
    ),
  ),
  endpoints: method(z.object({ organizationId }), z.array(endpointSchema)),
  createEndpoint: method(
    z.object({
      organizationId,
      livemode: z.boolean(),
      url: z.string().url().max(2_000),
      description: z.string().max(200).nullable(),
      events: z.array(z.string()),
      folderIds: z.array(z.string()).max(20),
    }),
    z.object({ endpoint: endpointSchema, secret: z.string() }),
  ),
  updateEndpoint: method(
    z.object({
      id: z.string(),
      url: z.string().url().max(2_000).optional(),
      description: z.string().max(200).nullable().optional(),
      events: z.array(z.string()).optional(),
      folderIds: z.array(z.string()).max(20).optional(),
    }),
    ok,
  ),
  deleteEndpoint: method(withId, ok),
  rotateEndpoint: method(withId, z.object({ secret: z.string() })),
  enableEndpoint: method(withId, z.object({ replayed: z.number().int().min(0) })),
  testEndpoint: method(
    withId,
    z.object({ status: z.number().int().nullable(), body: z.string().nullable(), error: z.string().nullable() }),
  ),
  deliveries: method(
    z.object({ id: z.string(), cursor, limit: z.number().int().min(1).max(100).default(30) }),
    pageOf(
      z.object({
        id: z.string(),
        eventId: z.string(),
        eventType: z.string(),
        status: z.enum(["pending", "delivered", "failed"]),
        attempts: z.number().int().min(0),
        responseStatus: z.number().int().nullable(),
        responseBody: z.string().nullable(),
        error: z.string().nullable(),
        createdAt: z.date(),
        deliveredAt: z.date().nullable(),
        nextAt: z.date().nullable(),
      }),
    ),
  ),
};

export type Device = z.output<typeof deviceSchema>;
export type Place = z.output<typeof placeSchema>;
export type DeletionFacts = z.output<typeof deletionFactsSchema>;
export type FullTodo = z.output<typeof fullTodoSchema>;
export type SearchHit = z.output<typeof searchHitSchema>;
export type Notification = z.output<typeof notificationSchema>;
export type SupportRequest = z.output<typeof supportRequestSchema>;
export type Template = z.output<typeof templateSchema>;
export type Recipe = z.output<typeof recipeSchema>;
export type ConnectorConnection = z.output<typeof connectorConnectionSchema>;
export type ApiKey = z.output<typeof apiKeySchema>;
export type Endpoint = z.output<typeof endpointSchema>;

// Sending a recording's pictures and clips: an upload address for the sealed bytes, then telling the service.

export const PICTURE_LIMITS = {
  perRecording: 400,
  pictureBytes: 4_000_000,
  clipBytes: 80_000_000,
  clipMs: 300_000,
} as const;

export const pictureFactsSchema = z
  .object({
    recordingId: z.string(),
    id: z.string(),
    kind: z.enum(["picture", "clip"]),
    source: z.enum(["person", "change", "pointed"]),
    atMs: z.number().min(0),
    durationMs: z.number().min(0).max(PICTURE_LIMITS.clipMs),
    width: z.number().int().min(1).max(8_192),
    height: z.number().int().min(1).max(8_192),
    mime: z.enum(["image/webp", "image/jpeg", "video/webm", "video/mp4"]),
    bytes: z.number().int().min(1).max(PICTURE_LIMITS.clipBytes),
    summaryPoint: z.string().nullable(),
  })
  .refine((facts) => facts.kind === "clip" || facts.bytes <= PICTURE_LIMITS.pictureBytes, {
    message: "a picture is at most 4,000,000 bytes",
    path: ["bytes"],
  });

export const pictureUploadApi = {
  putUrl: method(
    pictureFactsSchema,
    z.object({ url: z.string(), headers: z.record(z.string(), z.string()), expiresAt: z.date() }),
  ),
  add: method(pictureFactsSchema, ok),
  remove: method(z.object({ recordingId: z.string(), id: z.string() }), ok),
};
