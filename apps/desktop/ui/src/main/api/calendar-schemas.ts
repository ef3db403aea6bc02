// The calendar's calls: events with their suggestions and repetition, and the connected calendars.
// Kept apart from the rest of the catalogue; schemas.ts puts it into `api`.
import { z } from "zod";
import type { MethodShape } from "./schemas";

const method = <I extends z.ZodType, O extends z.ZodType>(input: I, answer: O): MethodShape<I, O> => ({
  input,
  answer,
});
const ok = z.object({ ok: z.literal(true) });
const day = z.string().regex(/^\d{4}-\d{2}-\d{2}$/);
const time = z.string().regex(/^([01]\d|2[0-3]):[0-5]\d$/);
const organizationId = z.string().nullable();
const workspaceScope = z.union([z.literal("all"), organizationId]).default("all");

export const EVENT_CATEGORIES = ["meeting", "call", "deadline", "reminder", "class", "other"] as const;
export const MOST_ALERTS = 5;
export const LONGEST_ALERT_MINUTES = 10_080;
export const LONGEST_TRAVEL_MINUTES = 600;
export const EVENTS_PER_CREATE = 40;

export const recurrenceSchema = z.object({
  freq: z.enum(["daily", "weekly", "monthly"]),
  interval: z.number().int().min(1).max(12).default(1),
  until: day.nullable(),
  days: z.array(z.number().int().min(0).max(6)).optional(),
});

const eventShape = {
  title: z.string().trim().min(1).max(200),
  day,
  start: time.nullable(),
  end: time.nullable(),
  category: z.enum(EVENT_CATEGORIES),
  notes: z.string().max(4_000).nullable(),
  recurrence: recurrenceSchema.nullable(),
  alerts: z.array(z.number().int().min(0).max(LONGEST_ALERT_MINUTES)).max(MOST_ALERTS),
  travelMinutes: z.number().int().min(0).max(LONGEST_TRAVEL_MINUTES),
  organizationId,
  placeId: z.string().nullable(),
  pushTo: z.string().nullable().optional(),
};

/** What the page writes of a new event. */
export const eventFieldsSchema = z.object({
  ...eventShape,
  notes: eventShape.notes.default(null),
  recurrence: eventShape.recurrence.default(null),
  alerts: eventShape.alerts.default([]),
  travelMinutes: eventShape.travelMinutes.default(0),
  placeId: eventShape.placeId.default(null),
});

/** A change to an event: only the fields named (no defaults fill the others in). */
export const eventPatchSchema = z.object(eventShape).partial();

export const calendarEventSchema = eventFieldsSchema.extend({
  id: z.string(),
  title: z.string().min(1).max(200),
  seriesId: z.string().nullable().optional(),
  source: z.enum(["user", "recording", "import", "connected"]).optional(),
  recordingId: z.string().nullable().optional(),
  saidAtMs: z.number().min(0).nullable().optional(),
  suggested: z.boolean().default(false),
  connected: z
    .object({
      provider: z.enum(["google", "microsoft"]),
      calendar: z.string(),
      readOnly: z.boolean(),
      url: z.string().nullable(),
    })
    .nullable()
    .optional(),
  updatedAt: z.date().optional(),
});

const scope = z.enum(["one", "following", "series"]);
const provider = z.enum(["google", "microsoft"]);

export const calendarConnectionSchema = z.object({
  id: z.string(),
  provider,
  email: z.string(),
  status: z.enum(["ok", "broken"]),
  lastSyncedAt: z.date().nullable(),
  organizationId,
  canWrite: z.boolean(),
  calendars: z.array(
    z.object({
      id: z.string(),
      name: z.string(),
      color: z.string().nullable(),
      primary: z.boolean(),
      writable: z.boolean(),
      selected: z.boolean(),
      writeTarget: z.boolean(),
      gone: z.boolean(),
    }),
  ),
  createdAt: z.date(),
});

export const calendarApi = {
  list: method(z.object({ from: day, to: day, organizationId: workspaceScope }), z.array(calendarEventSchema)),
  create: method(
    z.object({
      events: z
        .array(eventFieldsSchema.extend({ id: z.string().uuid() }))
        .min(1)
        .max(EVENTS_PER_CREATE),
    }),
    ok,
  ),
  update: method(z.object({ id: z.string(), patch: eventPatchSchema, scope: scope.default("one") }), ok),
  delete: method(z.object({ id: z.string(), scope: scope.default("one") }), ok),
  decide: method(z.object({ id: z.string(), accept: z.boolean() }), ok),
  moods: method(
    z.object({ from: day, to: day }),
    z.array(
      z.object({
        day,
        mood: z.object({ label: z.string(), why: z.string(), tone: z.number().min(-2).max(2) }),
        recordingIds: z.array(z.string()),
      }),
    ),
  ),
  connect: method(z.object({ provider, from: z.enum(["web", "app"]) }), z.object({ url: z.string() })),
  connections: method(z.object({}).strict().optional(), z.array(calendarConnectionSchema)),
  setConnection: method(
    z.object({
      id: z.string(),
      calendars: z.array(z.string()).max(100).optional(),
      organizationId: organizationId.optional(),
    }),
    ok,
  ),
  disconnect: method(z.object({ id: z.string() }), ok),
  writeTo: method(z.object({ calendarId: z.string().nullable() }), ok),
};

export type CalendarEvent = z.output<typeof calendarEventSchema>;
export type EventFields = z.input<typeof eventFieldsSchema>;
export type CalendarConnection = z.output<typeof calendarConnectionSchema>;
export type Recurrence = z.output<typeof recurrenceSchema>;
