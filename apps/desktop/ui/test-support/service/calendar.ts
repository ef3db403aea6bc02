// The stand-in's calendar: events per account with suggestions the service picked up from recordings,
// deciding and moving them, and connected calendars whose connecting goes through an outside address.
import { randomUUID } from "node:crypto";

export interface StoredEvent {
  id: string;
  owner: string;
  title: string;
  day: string;
  start: string | null;
  end: string | null;
  category: string;
  notes: string | null;
  recurrence: { freq: string; interval: number; until: string | null; days?: number[] } | null;
  alerts: number[];
  travelMinutes: number;
  organizationId: string | null;
  placeId: string | null;
  seriesId: string | null;
  source: "user" | "recording" | "import" | "connected";
  recordingId: string | null;
  saidAtMs: number | null;
  suggested: boolean;
  connected: null;
  updatedAt: Date;
}

export interface StoredConnection {
  id: string;
  owner: string;
  provider: "google" | "microsoft";
  email: string;
  status: "ok" | "broken";
  lastSyncedAt: Date | null;
  organizationId: string | null;
  canWrite: boolean;
  calendars: Array<{
    id: string;
    name: string;
    color: string | null;
    primary: boolean;
    writable: boolean;
    selected: boolean;
    writeTarget: boolean;
    gone: boolean;
  }>;
  createdAt: Date;
}

export class CalendarWorld {
  readonly events = new Map<string, StoredEvent>();
  readonly connections = new Map<string, StoredConnection>();
  /** The connect addresses handed out, in order. */
  readonly connects: string[] = [];

  /** An event as a test places it; suggested ones come from a recording. */
  put(owner: string, patch: Partial<StoredEvent>): StoredEvent {
    const id = patch.id ?? randomUUID();
    const event: StoredEvent = {
      id,
      owner,
      title: "Event",
      day: "2026-12-14",
      start: null,
      end: null,
      category: "meeting",
      notes: null,
      recurrence: null,
      alerts: [],
      travelMinutes: 0,
      organizationId: null,
      placeId: null,
      seriesId: null,
      source: patch.suggested ? "recording" : "user",
      recordingId: null,
      saidAtMs: null,
      suggested: false,
      connected: null,
      updatedAt: new Date(),
      ...this.events.get(id),
      ...patch,
    };
    this.events.set(id, event);
    return event;
  }

  putConnection(owner: string, patch: Partial<StoredConnection>): void {
    const id = patch.id ?? randomUUID();
    this.connections.set(id, {
      id,
      owner,
      provider: "google",
      email: "ada@example.com",
      status: "ok",
      lastSyncedAt: new Date(),
      organizationId: null,
      canWrite: true,
      calendars: [],
      createdAt: new Date(),
      ...patch,
    });
  }

  private shown(event: StoredEvent) {
    const { owner: _owner, ...rest } = event;
    return { ...rest, updatedAt: new Date(event.updatedAt) };
  }

  /** Answers a calendar.* call of `owner`; undefined for a method it does not know. */
  answer(key: string, input: Record<string, unknown>, owner: string, base: string): unknown {
    const ok = { ok: true };
    const gone = { error: "not_found" };
    const mine = this.events.get(String(input.id ?? ""));
    const found = mine && mine.owner === owner ? mine : undefined;
    switch (key) {
      case "calendar.list": {
        const from = String(input.from);
        const to = String(input.to);
        const scope = input.organizationId;
        return [...this.events.values()]
          .filter(
            (e) =>
              e.owner === owner &&
              e.day >= from &&
              e.day <= to &&
              (scope === "all" || scope === undefined || e.organizationId === scope),
          )
          .sort((a, b) => (a.day + (a.start ?? "")).localeCompare(b.day + (b.start ?? "")))
          .map((e) => this.shown(e));
      }
      case "calendar.create":
        for (const event of input.events as Array<Partial<StoredEvent>>)
          this.put(owner, {
            ...event,
            source: "user",
            suggested: false,
            seriesId: event.recurrence ? String(event.id) : null,
          });
        return ok;
      case "calendar.update":
        if (!found) return gone;
        Object.assign(found, input.patch as object, { updatedAt: new Date() });
        return ok;
      case "calendar.delete":
        if (!found) return gone;
        this.events.delete(found.id);
        return ok;
      case "calendar.decide":
        if (!found || !found.suggested) return gone;
        if (input.accept) found.suggested = false;
        else this.events.delete(found.id);
        return ok;
      case "calendar.moods":
        return [];
      case "calendar.connect": {
        const url = `${base}/connect/${String(input.provider)}?from=${String(input.from)}`;
        this.connects.push(url);
        return { url };
      }
      case "calendar.connections":
        return [...this.connections.values()].filter((c) => c.owner === owner).map(({ owner: _owner, ...c }) => c);
      case "calendar.setConnection": {
        const connection = this.connections.get(String(input.id));
        if (!connection || connection.owner !== owner) return gone;
        const chosen = input.calendars as string[] | undefined;
        if (chosen) for (const calendar of connection.calendars) calendar.selected = chosen.includes(calendar.id);
        if (input.organizationId !== undefined) connection.organizationId = input.organizationId as string | null;
        return ok;
      }
      case "calendar.disconnect":
        return this.connections.delete(String(input.id)) ? ok : gone;
      case "calendar.writeTo":
        for (const connection of this.connections.values()) {
          if (connection.owner !== owner) continue;
          for (const calendar of connection.calendars) calendar.writeTarget = calendar.id === input.calendarId;
        }
        return ok;
      default:
        return undefined;
    }
  }
}
