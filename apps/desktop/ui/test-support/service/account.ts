// The stand-in service's side of the account's own areas: devices, places, the deletion facts and the
// e-mailed code, workspaces with roles and members, to-dos, search hits, notifications, support requests,
// templates, recipes, connectors and the developer area. Each user gets a small seeded world on first use;
// tests change it through /__stand-in/account-world.
import { randomBytes, randomUUID } from "node:crypto";

type Input = Record<string, unknown>;

/** The code the stand-in "e-mails" for deleting an account. */
export const DELETION_CODE = "314159";

export interface StandInWorkspace {
  organizationId: string | null;
  name: string;
  members: Array<{ userId: string; name: string; email: string; role: "owner" | "admin" | "member" }>;
}

interface UserWorld {
  devices: Array<{ id: string; name: string; platform: string; lastSeenAt: Date; current: boolean }>;
  workspaces: StandInWorkspace[];
  active: string | null;
  places: Array<Input & { id: string }>;
  todos: Array<Input & { id: string }>;
  hits: Array<Input & { title: string; snippet: string }>;
  notifications: Array<{
    id: string;
    kind: string;
    title: string;
    body: string;
    link: string | null;
    createdAt: Date;
    readAt: Date | null;
  }>;
  support: Map<string, { request: Input & { id: string; number: number }; messages: Input[] }>;
  templates: Map<string, Input>;
  recipes: Map<string, Input>;
  connections: Array<Input & { id: string }>;
  keys: Array<Input & { id: string }>;
  endpoints: Array<Input & { id: string }>;
  /** Requests made with the developer keys, newest first. */
  logs: Array<Input & { keyId: string; status: number }>;
  /** Deliveries of webhook events by endpoint id, newest first. */
  deliveries: Map<string, Array<Input & { id: string }>>;
  /** Notes sent through connections, by recording id. */
  sent: Map<string, Input[]>;
  /** Tools the service cannot connect now. */
  unavailable: string[];
  /** Recordings a connection's backfill would send. */
  backfill: number;
  staff: boolean;
  code: { code: string; expired: boolean } | null;
}

const day = (offset: number) => new Date(Date.now() + offset * 86_400_000).toISOString().slice(0, 10);
const ok = { ok: true };
const notFound = { error: "not_found" };

export class AccountWorld {
  private readonly users = new Map<string, UserWorld>();

  /** `deleted` forgets an account whose deletion the code confirmed. */
  constructor(private readonly deleted: (userId: string) => void) {}

  private seed(user: { id: string; name: string; email: string }): UserWorld {
    const me = { userId: user.id, name: user.name, email: user.email, role: "owner" as const };
    const start = Date.now();
    return {
      devices: [
        { id: randomUUID(), name: "This computer", platform: "linux", lastSeenAt: new Date(start), current: true },
        {
          id: randomUUID(),
          name: "Ada's phone",
          platform: "ios",
          lastSeenAt: new Date(start - 3 * 3_600_000),
          current: false,
        },
      ],
      workspaces: [
        { organizationId: null, name: "Personal", members: [] },
        {
          organizationId: randomUUID(),
          name: "Acme",
          members: [me, { userId: randomUUID(), name: "Grace Hopper", email: "grace@example.com", role: "owner" }],
        },
        { organizationId: randomUUID(), name: "Side project", members: [me] },
      ],
      active: null,
      places: [
        {
          id: randomUUID(),
          name: "Office",
          color: "blue",
          tags: ["work"],
          lat: 51.5,
          lng: -0.12,
          radiusM: 200,
          organizationId: null,
        },
      ],
      todos: [
        this.todo({ title: "Send the budget to Grace", due: day(1), priority: "high", order: 0 }),
        this.todo({
          title: "Book the room",
          due: null,
          priority: "low",
          order: 1,
          done: true,
          completedAt: new Date(start),
        }),
      ],
      hits: [
        {
          source: "recording",
          sourceId: randomUUID(),
          title: "Budget review",
          day: day(-2),
          recordingId: randomUUID(),
          kind: "transcript",
          startMs: 61_000,
          speaker: "Grace",
          placeName: "Office",
          placeColor: "blue",
          recordedAt: new Date(start - 2 * 86_400_000),
          snippet: "the <b>budget</b> for next year",
          score: 0.9,
        },
        {
          source: "todo",
          sourceId: randomUUID(),
          title: "Send the budget to Grace",
          day: day(1),
          recordingId: null,
          kind: "todo",
          startMs: null,
          speaker: null,
          placeName: null,
          placeColor: null,
          recordedAt: null,
          snippet: "Send the budget to Grace",
          score: 0.5,
        },
      ],
      notifications: Array.from({ length: 35 }, (_, i) => ({
        id: randomUUID(),
        kind: i === 0 ? "message" : "notes_ready",
        title: i === 0 ? "<img src=x onerror=alert(1)> from support" : `Notes ready ${i}`,
        body: i === 0 ? "We looked at your question." : `The notes of recording ${i} are written.`,
        link: null,
        createdAt: new Date(start - i * 60_000),
        readAt: i < 3 ? null : new Date(start - i * 60_000),
      })),
      support: new Map(),
      templates: new Map(),
      recipes: new Map(),
      connections: [],
      keys: [],
      endpoints: [],
      logs: [],
      deliveries: new Map(),
      sent: new Map(),
      unavailable: [],
      backfill: 4,
      staff: false,
      code: null,
    };
  }

  private page<T>(all: T[], input: Input): { items: T[]; nextCursor: string | null } {
    const from = input.cursor ? Number(input.cursor) : 0;
    const items = all.slice(from, from + Number(input.limit));
    return { items, nextCursor: from + items.length < all.length ? String(from + items.length) : null };
  }

  private todo(over: Input): Input & { id: string } {
    return {
      id: randomUUID(),
      description: null,
      due: null,
      priority: "medium",
      done: false,
      subtasks: [],
      reminder: "none",
      reminderTimes: [],
      order: 0,
      organizationId: null,
      recordingId: null,
      who: null,
      createdAt: new Date(),
      completedAt: null,
      ...over,
    };
  }

  private of(user: { id: string; name: string; email: string }): UserWorld {
    let world = this.users.get(user.id);
    if (!world) {
      world = this.seed(user);
      this.users.set(user.id, world);
    }
    return world;
  }

  /** Something the service tells the user, shown first among their notifications. */
  notify(
    user: { id: string; name: string; email: string },
    notification: { kind: string; title: string; body: string; link: string | null },
  ): void {
    this.of(user).notifications.unshift({ id: randomUUID(), ...notification, createdAt: new Date(), readAt: null });
  }

  /** Test set-up: workspaces (members listed by role), staff, an expired code, more devices. */
  setUp(user: { id: string; name: string; email: string }, input: Input): void {
    const world = this.of(user);
    if (Array.isArray(input.workspaces)) {
      world.workspaces = [
        { organizationId: null, name: "Personal", members: [] },
        ...(
          input.workspaces as Array<{
            name: string;
            others?: Array<{ name: string; role: "owner" | "admin" | "member" }>;
            role?: "owner" | "admin" | "member";
          }>
        ).map((w) => ({
          organizationId: randomUUID(),
          name: w.name,
          members: [
            { userId: user.id, name: user.name, email: user.email, role: w.role ?? ("owner" as const) },
            ...(w.others ?? []).map((o) => ({
              userId: randomUUID(),
              name: o.name,
              email: `${o.name.split(" ")[0].toLowerCase()}@example.com`,
              role: o.role,
            })),
          ],
        })),
      ];
    }
    if (Array.isArray(input.connections)) {
      world.connections = (
        input.connections as Array<{ provider: string; accountName: string; status?: string; place?: string }>
      ).map((c) => ({
        id: randomUUID(),
        provider: c.provider,
        accountName: c.accountName,
        place: c.place ? { id: "C1", name: c.place, kind: "slack_channel", url: null } : null,
        rule: c.place ? "manual" : "unset",
        folderIds: [],
        status: c.status ?? "ok",
        problem: null,
        createdAt: new Date(),
      }));
    }
    if (typeof input.backfill === "number") world.backfill = input.backfill;
    if (Array.isArray(input.unavailable)) world.unavailable = input.unavailable as string[];
    if (input.support === true) this.seedSupport(world);
    if (typeof input.logs === "number") this.seedActivity(world, input.logs);
    if (input.staff === true) world.staff = true;
    if (input.codeExpired === true && world.code) world.code.expired = true;
    if (input.codeExpired === true && !world.code) world.code = { code: DELETION_CODE, expired: true };
  }

  /** A request with an answer from support, a link among its sources, and markup in its text. */
  private seedSupport(world: UserWorld): void {
    const at = (minutesAgo: number) => new Date(Date.now() - minutesAgo * 60_000);
    const request = {
      id: randomUUID(),
      number: 1000 + world.support.size + 1,
      subject: "Recording stopped <b>early</b>",
      category: "technical",
      status: "waiting_customer",
      organizationId: null,
      createdAt: at(90),
      lastMessageAt: at(30),
      unread: true,
    };
    world.support.set(request.id, {
      request,
      messages: [
        {
          id: randomUUID(),
          from: "you",
          body: "My recording stopped after ten minutes.\nIt said <i>saved</i>.",
          at: at(90),
          via: "app",
        },
        {
          id: randomUUID(),
          from: "support",
          body: "Thanks. Does it happen with headphones too?",
          at: at(30),
          author: "Sam from Quon",
          via: "email",
          sources: [
            { title: "Recording with headphones", url: "https://example.com/help/headphones" },
            { title: "Not a web address", url: "javascript:alert(1)" },
          ],
        },
      ],
    });
  }

  /** `count` logged requests over the workspace's keys, and three deliveries for each webhook. */
  private seedActivity(world: UserWorld, count: number): void {
    const keys =
      world.keys.length > 0 ? world.keys : [{ id: randomUUID(), name: "Seeded", last4: "abcd", livemode: true }];
    const statuses = [200, 201, 404, 500];
    world.logs = Array.from({ length: count }, (_, i) => {
      const key = keys[i % keys.length];
      const status = statuses[i % statuses.length];
      return {
        requestId: `req_${String(i).padStart(4, "0")}`,
        at: new Date(Date.now() - i * 60_000),
        keyId: String(key.id),
        keyName: String(key.name),
        keyLast4: String(key.last4),
        livemode: key.livemode !== false,
        method: i % 2 ? "POST" : "GET",
        route: i % 2 ? "/v1/recordings/<b>x</b>" : "/v1/recordings",
        status,
        ms: 40 + i,
        errorCode: status >= 400 ? (status === 404 ? "not_found" : "internal") : null,
      };
    });
    for (const endpoint of world.endpoints) {
      const created = (minutesAgo: number) => new Date(Date.now() - minutesAgo * 60_000);
      world.deliveries.set(endpoint.id, [
        {
          id: randomUUID(),
          eventId: "evt_3",
          eventType: "recording.ready",
          status: "failed",
          attempts: 3,
          responseStatus: 500,
          responseBody: "<html>Server error</html>",
          error: "HTTP 500",
          createdAt: created(5),
          deliveredAt: null,
          nextAt: created(-10),
        },
        {
          id: randomUUID(),
          eventId: "evt_2",
          eventType: "recording.ready",
          status: "delivered",
          attempts: 1,
          responseStatus: 200,
          responseBody: "ok",
          error: null,
          createdAt: created(50),
          deliveredAt: created(50),
          nextAt: null,
        },
        {
          id: randomUUID(),
          eventId: "evt_1",
          eventType: "notes.ready",
          status: "pending",
          attempts: 0,
          responseStatus: null,
          responseBody: null,
          error: null,
          createdAt: created(60),
          deliveredAt: null,
          nextAt: created(-1),
        },
      ]);
    }
  }

  private deletion(user: { id: string; email: string }, world: UserWorld) {
    const shared = world.workspaces.filter((w) => w.organizationId !== null);
    const ref = (w: StandInWorkspace) => ({ id: w.organizationId!, name: w.name });
    return {
      email: user.email,
      blockedBy: shared
        .filter(
          (w) =>
            w.members.length > 1 &&
            w.members.filter((m) => m.role === "owner").every((m) => m.userId === user.id) &&
            w.members.some((m) => m.userId === user.id && m.role === "owner"),
        )
        .map(ref),
      deletedWith: shared.filter((w) => w.members.length === 1 && w.members[0].userId === user.id).map(ref),
    };
  }

  /** The answer of a method of these areas, or undefined when the method is not one of them. */
  answer(key: string, input: Input, user: { id: string; name: string; email: string }, base = ""): unknown {
    const world = this.of(user);
    const workspace = (id: unknown) => world.workspaces.find((w) => w.organizationId === id);
    switch (key) {
      case "me.devices":
        return world.devices;
      case "me.removeDevice": {
        const device = world.devices.find((d) => d.id === input.id);
        if (!device) return notFound;
        if (device.current) return { error: "invalid", message: "this device" };
        world.devices = world.devices.filter((d) => d !== device);
        return ok;
      }
      case "me.places":
        return world.places;
      case "me.savePlace":
        world.places = [...world.places.filter((p) => p.id !== input.id), input as Input & { id: string }];
        return ok;
      case "me.deletePlace":
        world.places = world.places.filter((p) => p.id !== input.id);
        return ok;
      case "me.deletion":
        return this.deletion(user, world);
      case "me.sendDeletionCode":
        world.code = { code: DELETION_CODE, expired: false };
        return { ok: true, expiresAt: new Date(Date.now() + 600_000) };
      case "me.deleteAccount": {
        if (world.staff) return { error: "forbidden", message: "staff_owner" };
        if (this.deletion(user, world).blockedBy.length > 0)
          return { error: "forbidden", message: "organization_owner" };
        if (!world.code || world.code.code !== input.code) return { error: "invalid", message: "code_wrong" };
        if (world.code.expired) return { error: "invalid", message: "code_expired" };
        this.users.delete(user.id);
        this.deleted(user.id);
        return ok;
      }

      case "workspaces.list":
        return world.workspaces.map((w) => ({
          organizationId: w.organizationId,
          name: w.name,
          role: w.organizationId === null ? null : (w.members.find((m) => m.userId === user.id)?.role ?? null),
          active: w.organizationId === world.active,
        }));
      case "workspaces.setActive":
        if (!workspace(input.organizationId)) return notFound;
        world.active = input.organizationId as string | null;
        return ok;
      case "workspaces.createOrganization": {
        const organizationId = randomUUID();
        world.workspaces.push({
          organizationId,
          name: String(input.name),
          members: [{ userId: user.id, name: user.name, email: user.email, role: "owner" }],
        });
        return { organizationId };
      }
      case "workspaces.members":
        return workspace(input.organizationId)?.members ?? notFound;
      case "workspaces.invite": {
        const w = workspace(input.organizationId);
        if (!w) return notFound;
        if (w.members.some((m) => m.email === input.email)) return { error: "invalid", message: "already a member" };
        w.members.push({
          userId: randomUUID(),
          name: String(input.email).split("@")[0],
          email: String(input.email),
          role: input.role as "admin" | "member",
        });
        return ok;
      }
      case "workspaces.updateMember": {
        const member = workspace(input.organizationId)?.members.find((m) => m.userId === input.userId);
        if (!member) return notFound;
        if (input.role) member.role = input.role as "owner" | "admin" | "member";
        return ok;
      }
      case "workspaces.removeMember":
      case "workspaces.leave": {
        const w = workspace(input.organizationId);
        if (!w) return notFound;
        const userId = key === "workspaces.leave" ? user.id : input.userId;
        w.members = w.members.filter((m) => m.userId !== userId);
        if (key === "workspaces.leave") world.workspaces = world.workspaces.filter((x) => x !== w);
        return ok;
      }

      case "todos.list":
        return world.todos.filter(
          (t) =>
            (input.organizationId === "all" || t.organizationId === input.organizationId) &&
            (input.done === undefined || t.done === input.done),
        );
      case "todos.create":
        world.todos.push(this.todo({ ...input, order: world.todos.length }));
        return ok;
      case "todos.update": {
        const todo = world.todos.find((t) => t.id === input.id);
        if (!todo) return notFound;
        const patch = input.patch as Input;
        Object.assign(todo, patch, patch.done === undefined ? {} : { completedAt: patch.done ? new Date() : null });
        return ok;
      }
      case "todos.delete":
        world.todos = world.todos.filter((t) => t.id !== input.id);
        return ok;

      case "search.query": {
        const words = String(input.q).toLowerCase();
        return world.hits
          .filter((h) => `${h.title} ${h.snippet}`.toLowerCase().includes(words))
          .slice(0, Number(input.limit));
      }

      case "notifications.list": {
        const all = world.notifications.filter((n) => !input.unread || n.readAt === null);
        const from = input.cursor ? Number(input.cursor) : 0;
        const items = all.slice(from, from + Number(input.limit));
        return { items, nextCursor: from + items.length < all.length ? String(from + items.length) : null };
      }
      case "notifications.unreadCount":
        return { count: world.notifications.filter((n) => n.readAt === null).length };
      case "notifications.markRead": {
        const ids = new Set((input.ids as string[] | undefined) ?? []);
        for (const n of world.notifications)
          if ((input.all === true || ids.has(n.id)) && n.readAt === null) n.readAt = new Date();
        return ok;
      }

      case "support.list":
        return [...world.support.values()]
          .map((s) => s.request)
          .filter((r) => input.status === "all" || (input.status === "closed") === (r.status === "closed"));
      case "support.get": {
        const found = world.support.get(String(input.id));
        return found ? { ...found.request, messages: found.messages, assistant: null } : notFound;
      }
      case "support.create": {
        // The same id again (a retry) makes no second request.
        const known = world.support.get(String(input.id));
        if (known) return { id: known.request.id, number: known.request.number };
        const at = new Date();
        const number = 1000 + world.support.size + 1;
        const request = {
          id: String(input.id),
          number,
          subject: input.subject,
          category: input.category,
          status: "new",
          organizationId: null,
          createdAt: at,
          lastMessageAt: at,
          unread: false,
          diagnostics: input.diagnostics ?? null,
        };
        world.support.set(request.id, {
          request,
          messages: [{ id: randomUUID(), from: "you", body: input.body, at, via: "app" }],
        });
        return { id: request.id, number };
      }
      case "support.reply": {
        const found = world.support.get(String(input.id));
        if (!found) return notFound;
        found.messages.push({ id: randomUUID(), from: "you", body: input.body, at: new Date(), via: "app" });
        return ok;
      }
      case "support.close": {
        const found = world.support.get(String(input.id));
        if (!found) return notFound;
        found.request.status = "closed";
        return ok;
      }

      case "templates.list":
        return [...world.templates.values()];
      case "templates.save":
        world.templates.set(String(input.id), { ...input, editable: true, updatedAt: new Date() });
        return ok;
      case "templates.delete":
        return world.templates.delete(String(input.id)) ? ok : notFound;
      case "recipes.list":
        return [...world.recipes.values()];
      case "recipes.save":
        world.recipes.set(String(input.id), { ...input, editable: true, updatedAt: new Date() });
        return ok;
      case "recipes.delete":
        return world.recipes.delete(String(input.id)) ? ok : notFound;

      case "connectors.overview":
      case "connectors.available": {
        const services = (["google", "microsoft", "slack", "notion", "hubspot"] as const).map((id) => ({
          id,
          available: !world.unavailable.includes(id),
          connected: world.connections.filter((c) => c.provider === id).length,
          broken: world.connections.some((c) => c.provider === id && c.status !== "ok"),
        }));
        return key === "connectors.overview" ? { intro: false, services } : services;
      }
      case "connectors.connect":
        return { url: `https://example.com/connect/${String(input.provider)}?from=${String(input.from)}` };
      case "connectors.connections":
        return world.connections;
      case "connectors.places":
        return {
          items: [
            { id: "C1", name: "#general", kind: "slack_channel", url: null },
            { id: "C2", name: "#sales", kind: "slack_channel", url: null },
            { id: "C3", name: "leadership", kind: "slack_private_channel", url: null },
          ].filter((t) => t.name.includes(String(input.query))),
        };
      case "connectors.setConnection": {
        const connection = world.connections.find((c) => c.id === input.id);
        if (!connection) return notFound;
        const names: Record<string, string> = { C1: "#general", C2: "#sales", C3: "leadership" };
        const place = input.place as Input | undefined;
        Object.assign(
          connection,
          place ? { place: { ...place, name: names[String(place.id)] ?? String(place.id), url: null } } : {},
          input.rule ? { rule: input.rule } : {},
          input.folderIds ? { folderIds: input.folderIds } : {},
        );
        return ok;
      }
      case "connectors.send": {
        const connection = world.connections.find((c) => c.id === input.connectionId);
        if (!connection) return notFound;
        const place = connection.place as { name: string } | null;
        const recordingId = String(input.recordingId);
        const sent = world.sent.get(recordingId) ?? [];
        sent.unshift({
          connectionId: connection.id,
          provider: connection.provider,
          accountName: connection.accountName,
          placeName: place?.name ?? null,
          status: "sent",
          url: `https://example.com/sent/${sent.length + 1}`,
          problem: null,
          sentAt: new Date(),
        });
        world.sent.set(recordingId, sent);
        return ok;
      }
      case "connectors.backfill": {
        const connection = world.connections.find((c) => c.id === input.id);
        if (!connection) return notFound;
        if (!connection.place) return { error: "invalid", message: "Choose where notes go first" };
        const count = world.backfill;
        if (!input.dryRun) world.backfill = 0;
        return { count };
      }
      case "connectors.deliveries":
        return world.sent.get(String(input.recordingId)) ?? [];
      case "connectors.disconnect":
        world.connections = world.connections.filter((c) => c.id !== input.id);
        return ok;
      case "connectors.introSeen":
        return ok;

      case "developer.keys":
        return { keys: world.keys, freshUntil: null };
      case "developer.createKey":
      case "developer.rollKey": {
        const token = `qk_${input.livemode === false ? "test" : "live"}_${randomBytes(18).toString("hex")}`;
        let found = world.keys.find((k) => k.id === input.id);
        if (key === "developer.rollKey" && !found) return notFound;
        if (!found) {
          found = {
            id: randomUUID(),
            publicId: `key_${randomBytes(6).toString("hex")}`,
            name: input.name,
            livemode: input.livemode,
            organizationId: input.organizationId,
            scopes: (input.scopes as string[] | undefined) ?? [String(input.preset)],
            readOnly: input.readOnly ?? false,
            expiresAt: input.expiresInDays ? new Date(Date.now() + Number(input.expiresInDays) * 86_400_000) : null,
            createdAt: new Date(),
            lastUsedAt: null,
            last4: "",
            revokedAt: null,
            previousUntil: null,
            madeBy: user.name,
          };
          world.keys.push(found);
        }
        found.last4 = token.slice(-4);
        return { token, key: found };
      }
      case "developer.updateKey": {
        const found = world.keys.find((k) => k.id === input.id);
        if (!found) return notFound;
        if (input.name) found.name = input.name;
        return found;
      }
      case "developer.revokeKey": {
        const found = world.keys.find((k) => k.id === input.id);
        if (!found) return notFound;
        found.revokedAt = new Date();
        return ok;
      }
      case "developer.logs": {
        const keyIds = new Set(world.keys.filter((k) => k.organizationId === input.organizationId).map((k) => k.id));
        const group = (status: number) => (status >= 500 ? "server" : status >= 400 ? "client" : "ok");
        const all = world.logs.filter(
          (l) =>
            (keyIds.size === 0 || keyIds.has(l.keyId) || !world.keys.some((k) => k.id === l.keyId)) &&
            (!input.keyId || l.keyId === input.keyId) &&
            (!input.status || group(l.status) === input.status),
        );
        return this.page(all, input);
      }
      case "developer.deliveries": {
        if (!world.endpoints.some((e) => e.id === input.id)) return notFound;
        return this.page(world.deliveries.get(String(input.id)) ?? [], input);
      }
      case "developer.endpoints":
        return world.endpoints.filter((e) => e.organizationId === input.organizationId);
      case "developer.createEndpoint": {
        const endpoint = {
          id: randomUUID(),
          organizationId: input.organizationId,
          livemode: input.livemode,
          url: input.url,
          description: input.description,
          events: input.events,
          folderIds: input.folderIds,
          enabled: true,
          disabledReason: null,
          failingSince: null,
          createdAt: new Date(),
        };
        world.endpoints.push(endpoint);
        return { endpoint, secret: `whsec_${randomBytes(18).toString("hex")}` };
      }
      case "developer.updateEndpoint":
      case "developer.deleteEndpoint":
      case "developer.rotateEndpoint":
      case "developer.enableEndpoint":
      case "developer.testEndpoint": {
        const found = world.endpoints.find((e) => e.id === input.id);
        if (!found) return notFound;
        if (key === "developer.updateEndpoint") Object.assign(found, input);
        if (key === "developer.deleteEndpoint") world.endpoints = world.endpoints.filter((e) => e !== found);
        if (key === "developer.rotateEndpoint") return { secret: `whsec_${randomBytes(18).toString("hex")}` };
        if (key === "developer.enableEndpoint") {
          found.enabled = true;
          found.disabledReason = null;
          found.failingSince = null;
          return { replayed: (world.deliveries.get(found.id) ?? []).filter((d) => d.status === "failed").length };
        }
        if (key === "developer.testEndpoint") return { status: 200, body: "", error: null };
        return ok;
      }
      case "pictures.putUrl":
        return {
          url: `${base}/store/picture/${String(input.recordingId)}/${String(input.id)}`,
          headers: {},
          expiresAt: new Date(Date.now() + 900_000),
        };
      case "pictures.add":
      case "pictures.remove":
        return ok;
      default:
        return undefined;
    }
  }
}
