// A local stand-in of the maker's service for the page tests: the RPC API with its codec and bearer
// tokens, the sign-in endpoints, the hand-off page of the website, the assistant's event stream, an object
// store for presigned PUTs and an error-report endpoint that keeps what it receives. Tests steer it through
// /__stand-in/ (reset, scripted answers, accounts, revoked tokens) and read what it kept from there.
import { createHash, randomBytes, randomUUID } from "node:crypto";
import { createServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";
import { decode, encode } from "../../src/main/api/codec";
import { api } from "../../src/main/api/schemas";
import type { Me, Prefs } from "../../src/main/api/schemas";
import { RecordingsWorld } from "./recordings";
import { StandInSpeech } from "./speech";
import { ContentWorld } from "./content";
import { AssistantWorld } from "./assistant";
import { CalendarWorld } from "./calendar";
import { FoldersWorld } from "./folders";
import { AccountWorld } from "./account";
import { ExportsWorld, type Person } from "./exports";

export interface Account {
  email: string;
  password: string;
  confirmed: boolean;
  me: Me;
  prefs: Prefs;
}

export interface Scripted {
  status: number;
  /** Sent as it is when text, else encoded with the codec. */
  body: unknown;
  headers?: Record<string, string>;
}

export interface ErrorReport {
  header: Record<string, unknown>;
  event: Record<string, unknown>;
}

export const OTP = "123456";

export function defaultPrefs(): Prefs {
  return {
    summaryShape: "auto",
    summaryInstructions: "",
    dictionary: [],
    notesLanguage: null,
    spokenLanguages: ["en"],
    retentionDays: 0,
    theme: "system",
    textSize: "default",
    notifications: {},
    notificationTitles: true,
    mood: true,
    digest: false,
    newsAndOffers: false,
  };
}

export function makeAccount(email: string, password: string, overrides: Partial<Me> = {}): Account {
  return {
    email,
    password,
    confirmed: true,
    me: {
      id: randomUUID(),
      name: "Ada Lovelace",
      email,
      image: null,
      timezone: "Europe/London",
      language: "en",
      country: "GB",
      introOwed: false,
      ...overrides,
    },
    prefs: defaultPrefs(),
  };
}

class World {
  accounts = new Map<string, Account>();
  tokens = new Map<string, string>();
  scripted = new Map<string, Scripted>();
  /** Answers used once each, before any lasting script of the same method. */
  once = new Map<string, Scripted[]>();
  delays = new Map<string, number>();
  recordings = new RecordingsWorld();
  content = new ContentWorld(this.recordings);
  assistant = new AssistantWorld(this.recordings);
  calendar = new CalendarWorld();
  folders = new FoldersWorld();
  constructor() {
    this.recordings.folderIdsOf = (id) => this.folders.folderIdsOf(id);
    this.recordings.holds = (folderId, id) => this.folders.holds(folderId, id);
  }
  account = new AccountWorld((userId) => this.forget(userId));
  exports = new ExportsWorld(this.recordings, this.content, {
    personByEmail: (email) =>
      this.person([...this.accounts.values()].find((a) => a.email.toLowerCase() === email.toLowerCase())),
    personById: (userId) => this.person([...this.accounts.values()].find((a) => a.me.id === userId)),
    notify: (person, notification) =>
      this.account.notify({ id: person.userId, name: person.name, email: person.email }, notification),
  });
  calls: Array<{ path: string; input: unknown; token: string | null }> = [];
  errors: ErrorReport[] = [];
  handOffs = new Map<string, { challenge: string; email: string }>();
  ways: string[] = ["google", "microsoft"];
  /** Files the service made (exports), served at /files/<name>. */
  files = new Map<string, Buffer>();
  assistantEvents: string[] = ['data: {"type":"text","text":"Hello"}\n\n', 'data: {"type":"done"}\n\n'];

  private person(account: Account | undefined): Person | null {
    return account
      ? { userId: account.me.id, name: account.me.name, email: account.email, image: account.me.image }
      : null;
  }

  /** A deleted account: gone, with every session of it. */
  forget(userId: string): void {
    for (const [email, account] of this.accounts) {
      if (account.me.id !== userId) continue;
      this.accounts.delete(email);
      for (const [token, owner] of this.tokens) if (owner === email) this.tokens.delete(token);
    }
  }
}

const CORS_HEADERS = "content-type, authorization, x-quon-device, x-quon-lang, x-quon-object";
const EXPOSED = "set-auth-token, x-quon-device-token, retry-after, x-retry-after";

async function bodyOf(request: IncomingMessage): Promise<Buffer> {
  const chunks: Buffer[] = [];
  for await (const chunk of request) chunks.push(chunk as Buffer);
  return Buffer.concat(chunks);
}

function jsonOf(text: string): Record<string, unknown> {
  try {
    const value = JSON.parse(text);
    return typeof value === "object" && value !== null ? value : {};
  } catch {
    return {};
  }
}

/** The events of an error-report envelope: a header line, then item header and payload lines. */
export function parseEnvelope(text: string): ErrorReport[] {
  const lines = text.split("\n");
  const header = jsonOf(lines[0] ?? "");
  const reports: ErrorReport[] = [];
  for (let i = 1; i + 1 < lines.length; i += 2) {
    const item = jsonOf(lines[i]);
    if (item.type === "event") reports.push({ header, event: jsonOf(lines[i + 1]) });
  }
  return reports;
}

export interface StandInSettings {
  /** Any e-mail address signs in with this password, its account made on first use (the local test service). */
  anyEmailPassword?: string;
}

export class StandInService {
  private server: Server | null = null;
  private world = new World();
  url = "";

  private anyEmailPassword: string | undefined;
  /** The speech-to-text stand-in, on the same port. */
  readonly speech = new StandInSpeech();

  constructor(private readonly settings: StandInSettings = {}) {
    this.anyEmailPassword = settings.anyEmailPassword;
  }

  /** Listens on `port` of 127.0.0.1, or on a free one when it is 0. */
  async start(port = 0): Promise<string> {
    this.server = createServer((request, response) => {
      this.handle(request, response).catch((error) => {
        response.writeHead(500, { "content-type": "text/plain" }).end(String(error));
      });
    });
    this.speech.attach(this.server);
    await new Promise<void>((resolve) => this.server!.listen(port, "127.0.0.1", resolve));
    this.url = `http://127.0.0.1:${(this.server.address() as AddressInfo).port}`;
    return this.url;
  }

  async stop(): Promise<void> {
    if (!this.server) return;
    this.speech.close();
    this.server.closeAllConnections();
    await new Promise((resolve) => this.server!.close(resolve));
    this.server = null;
  }

  private send(
    response: ServerResponse,
    request: IncomingMessage,
    status: number,
    body: string,
    headers: Record<string, string> = {},
  ): void {
    response.writeHead(status, { ...this.cors(request), "content-type": "application/json", ...headers });
    response.end(body);
  }

  private cors(request: IncomingMessage): Record<string, string> {
    return {
      "access-control-allow-origin": request.headers.origin ?? "*",
      "access-control-allow-credentials": "true",
      "access-control-allow-headers": CORS_HEADERS,
      "access-control-allow-methods": "GET, POST, PUT, OPTIONS",
      "access-control-expose-headers": EXPOSED,
    };
  }

  private tokenOf(request: IncomingMessage): string | null {
    const header = request.headers.authorization ?? "";
    return header.startsWith("Bearer ") ? header.slice(7) : null;
  }

  private accountOf(request: IncomingMessage): Account | null {
    const token = this.tokenOf(request);
    const email = token ? this.world.tokens.get(token) : undefined;
    return email ? (this.world.accounts.get(email) ?? null) : null;
  }

  private newSession(email: string): string {
    const token = `tok-${randomUUID()}`;
    this.world.tokens.set(token, email);
    return token;
  }

  private async handle(request: IncomingMessage, response: ServerResponse): Promise<void> {
    const url = new URL(request.url ?? "/", "http://stand-in");
    const path = url.pathname;
    if (request.method === "OPTIONS") {
      response.writeHead(204, this.cors(request)).end();
      return;
    }
    const raw = await bodyOf(request);
    const text = raw.toString("utf8");

    if (path.startsWith("/__stand-in/"))
      return this.control(path.slice("/__stand-in/".length), text, request, response);
    if (path.startsWith("/rpc/")) return this.rpc(path.slice(5), text, request, response);
    if (path.startsWith("/api/") && path.endsWith("/envelope/")) {
      this.world.errors.push(...parseEnvelope(text));
      return this.send(response, request, 200, "{}");
    }
    if (path.startsWith("/store/audio/") && request.method === "GET") {
      const [id, deviceId, run] = path.slice("/store/audio/".length).split("/");
      const scripted = this.world.once.get(`GET ${path}`)?.shift();
      if (scripted) return this.send(response, request, scripted.status, "");
      const audio = this.world.recordings.audio(id, deviceId, Number(run));
      if (!audio) return this.send(response, request, 404, "");
      response.writeHead(200, { ...this.cors(request), "content-type": "application/octet-stream" }).end(audio);
      return;
    }
    if (path.startsWith("/files/") && request.method === "GET") {
      const name = decodeURIComponent(path.slice("/files/".length));
      const file = this.world.files.get(name) ?? this.world.exports.files.get(name);
      if (!file) return this.send(response, request, 404, "");
      response.writeHead(200, { ...this.cors(request), "content-type": "application/octet-stream" }).end(file);
      return;
    }
    if (path.startsWith("/store/picture/") && request.method === "GET") {
      const [recordingId, id] = path.slice("/store/picture/".length).split("/");
      const sealed = this.world.content.picture(recordingId, id);
      if (!sealed) return this.send(response, request, 404, "");
      response.writeHead(200, { ...this.cors(request), "content-type": "application/octet-stream" }).end(sealed);
      return;
    }
    if (path.startsWith("/store/") && !path.startsWith("/store/attach/") && request.method === "PUT") {
      const status = this.world.recordings.store(path.slice(7), request.headers, raw);
      return this.send(response, request, status, "");
    }
    if (path === "/app/app-sign-in") {
      // The website: the user signs in there, and the page is answered with the sign-in link.
      const code = `code-${randomUUID()}`;
      const email = [...this.world.accounts.keys()][0] ?? "";
      this.world.handOffs.set(code, { challenge: url.searchParams.get("challenge") ?? "", email });
      return this.send(response, request, 200, JSON.stringify({ link: `quon://auth?code=${code}` }));
    }
    if (path === "/assistant/chat") {
      const account = this.accountOf(request);
      if (!account) return this.send(response, request, 401, "");
      response.writeHead(200, { ...this.cors(request), "content-type": "text/event-stream" });
      return this.world.assistant.stream(text, account.me.id, response, this.world.assistantEvents);
    }
    if (path.startsWith("/store/attach/") && request.method === "PUT") {
      const status = this.world.assistant.store(path.slice("/store/attach/".length), request.headers, raw);
      return this.send(response, request, status ?? 403, "");
    }
    return this.auth(path, request.method ?? "GET", jsonOf(text), request, response);
  }

  private control(name: string, text: string, request: IncomingMessage, response: ServerResponse): void {
    const input = jsonOf(text);
    const ok = () => this.send(response, request, 200, "{}");
    switch (name) {
      case "reset":
        this.world = new World();
        this.anyEmailPassword = this.settings.anyEmailPassword;
        this.speech.reset();
        return ok();
      case "any-email":
        this.anyEmailPassword = String(input.password);
        return ok();
      case "account": {
        const account = makeAccount(
          String(input.email),
          String(input.password ?? "secret-pass"),
          (input.me ?? {}) as Partial<Me>,
        );
        if (input.confirmed === false) account.confirmed = false;
        if (input.prefs) Object.assign(account.prefs, input.prefs);
        this.world.accounts.set(account.email, account);
        return ok();
      }
      case "session": {
        const token = this.newSession(String(input.email));
        return this.send(response, request, 200, JSON.stringify({ token }));
      }
      case "revoke":
        this.world.tokens.clear();
        return ok();
      case "script":
        this.world.scripted.set(String(input.method), input.answer as Scripted);
        return ok();
      case "script-once": {
        const list = this.world.once.get(String(input.method)) ?? [];
        list.push(...(input.answers as Scripted[]));
        this.world.once.set(String(input.method), list);
        return ok();
      }
      case "delay":
        this.world.delays.set(String(input.method), Number(input.ms));
        return ok();
      case "file":
        this.world.files.set(String(input.name), Buffer.from(String(input.base64), "base64"));
        return ok();
      case "put-statuses":
        this.world.recordings.putStatuses.push(...(input.statuses as number[]));
        return ok();
      case "recording": {
        const owner =
          [...this.world.accounts.values()].find((a) => a.email === input.email) ??
          [...this.world.accounts.values()][0];
        const { id, email: _email, ...patch } = input as Record<string, unknown>;
        this.world.recordings.put(String(id), owner?.me.id ?? "", patch);
        return ok();
      }
      case "audio": {
        // Runs whose pieces the store received, each a short Ogg-looking plaintext.
        const world = this.world.recordings;
        const recording = world.recordings.get(String(input.id));
        if (!recording) return this.send(response, request, 404, "{}");
        recording.key ??= randomBytes(32);
        const deviceId = String(input.deviceId).toLowerCase();
        for (const run of input.runs as number[]) {
          world.received.set(`${recording.id}/${deviceId}/${run}/0`, {
            id: recording.id,
            deviceId,
            run,
            seq: 0,
            bytes: Buffer.alloc(0),
            plain: Buffer.from(`OggS run ${run}`),
            error: null,
          });
        }
        return ok();
      }
      case "assistant-script":
        this.world.assistant.script = (input.frames as never) ?? null;
        this.world.assistant.hold = input.hold === true;
        return ok();
      case "chats": {
        const owner = [...this.world.accounts.values()][0];
        for (let i = 0; i < Number(input.count); i++) {
          const at = new Date(Date.now() - i * 60_000);
          const id = randomUUID();
          this.world.assistant.chats.set(id, {
            id,
            owner: owner?.me.id ?? "",
            title: `Chat ${i + 1}`,
            recordingId: null,
            messages: [],
            createdAt: at,
            updatedAt: at,
          });
        }
        return ok();
      }
      case "finish-attach":
        this.world.assistant.finishAs = input as never;
        return ok();
      case "attachments":
        return this.send(
          response,
          request,
          200,
          JSON.stringify(
            [...this.world.assistant.attachments.values()].map((f) => ({
              ...f,
              plain: f.plain?.toString("base64") ?? null,
            })),
          ),
        );
      case "content":
        this.world.content.setContent(String(input.id), (input.content ?? {}) as Record<string, unknown>);
        return ok();
      case "picture":
        this.world.content.addPicture(
          String(input.recordingId),
          this.url,
          input.item as Record<string, unknown>,
          Buffer.from(String(input.base64), "base64"),
        );
        return ok();
      case "calendar-event": {
        const owner = [...this.world.accounts.values()][0];
        this.world.calendar.put(owner?.me.id ?? "", input as never);
        return ok();
      }
      case "calendar-connection": {
        const owner = [...this.world.accounts.values()][0];
        this.world.calendar.putConnection(owner?.me.id ?? "", input as never);
        return ok();
      }
      case "calendar-events":
        return this.send(response, request, 200, JSON.stringify([...this.world.calendar.events.values()]));
      case "folder": {
        const owner = [...this.world.accounts.values()][0];
        this.world.folders.put(owner?.me.id ?? "", input as never);
        for (const recordingId of (input.recordings as string[] | undefined) ?? [])
          this.world.folders.fileInto(recordingId, String(input.id));
        return ok();
      }
      case "folder-offer":
        this.world.folders.offer = (input.offer as never) ?? null;
        return ok();
      case "filed":
        return this.send(
          response,
          request,
          200,
          JSON.stringify(Object.fromEntries([...this.world.folders.filed].map(([id, set]) => [id, [...set]]))),
        );
      case "folders":
        return this.send(response, request, 200, JSON.stringify([...this.world.folders.folders.values()]));
      case "account-world": {
        const owner =
          [...this.world.accounts.values()].find((a) => a.email === input.email) ??
          [...this.world.accounts.values()][0];
        if (owner) this.world.account.setUp({ id: owner.me.id, name: owner.me.name, email: owner.email }, input);
        return ok();
      }
      case "export-timing":
        this.world.exports.timing = { ...this.world.exports.timing, ...(input as Partial<ExportsWorld["timing"]>) };
        return ok();
      case "follow-up-delivery":
        this.world.exports.delivery = {
          ...this.world.exports.delivery,
          ...(input as Partial<ExportsWorld["delivery"]>),
        };
        return ok();
      case "share": {
        // A recording's share link, with the people (by e-mail) it is open to.
        const recording = this.world.recordings.recordings.get(String(input.recordingId));
        if (!recording) return this.send(response, request, 404, "{}");
        const share = this.world.exports.share(recording);
        if (input.access === "public" || input.access === "private") share.access = input.access;
        for (const email of (input.people as string[] | undefined) ?? []) {
          if (!this.world.exports.addPerson(share, email)) return this.send(response, request, 404, "{}");
        }
        return this.send(response, request, 200, JSON.stringify({ id: share.id, token: share.token }));
      }
      case "sends":
        return this.send(response, request, 200, JSON.stringify([...this.world.exports.sends.values()]));
      case "translation-text":
        this.world.content.translationTexts.set(String(input.language), input.text as never);
        return ok();
      case "recordings":
        return this.send(
          response,
          request,
          200,
          JSON.stringify(
            [...this.world.recordings.recordings.values()].map((r) => ({
              ...r,
              key: r.key?.toString("base64") ?? null,
            })),
          ),
        );
      case "received":
        return this.send(
          response,
          request,
          200,
          JSON.stringify(
            [...this.world.recordings.received.values()].map((p) => ({
              ...p,
              bytes: p.bytes.toString("base64"),
              plain: p.plain?.toString("base64") ?? null,
            })),
          ),
        );
      case "puts":
        return this.send(response, request, 200, JSON.stringify(this.world.recordings.puts));
      case "errors":
        return this.send(response, request, 200, JSON.stringify(this.world.errors));
      case "calls":
        return this.send(response, request, 200, JSON.stringify(this.world.calls));
      case "tokens":
        return this.send(response, request, 200, JSON.stringify([...this.world.tokens.keys()]));
      case "speech":
        return this.send(response, request, 200, JSON.stringify(this.speech.report()));
      case "speech-send":
        return this.send(response, request, 200, JSON.stringify({ sent: this.speech.send(input.answer) }));
      case "speech-drop":
        this.speech.drop();
        return ok();
      case "speech-error":
        this.speech.error(Number(input.code ?? 500), String(input.message ?? "scripted error"));
        return ok();
      case "speech-finish":
        this.speech.withhold = input.withhold === true;
        this.speech.finishTokens = Array.isArray(input.tokens) ? input.tokens : [];
        return ok();
      default:
        return this.send(response, request, 404, "{}");
    }
  }

  /** The recordings side of the world, for tests in the same process. */
  get recordings(): RecordingsWorld {
    return this.world.recordings;
  }

  /** Export jobs, shares and follow-ups, for tests in the same process. */
  get exports(): ExportsWorld {
    return this.world.exports;
  }

  private async rpc(route: string, text: string, request: IncomingMessage, response: ServerResponse): Promise<void> {
    const [namespace, method] = route.split("/");
    const key = `${namespace}.${method}`;
    let input: unknown;
    try {
      input = decode(text);
    } catch {
      return this.send(response, request, 400, encode({ error: "invalid", message: "not codec JSON" }));
    }
    this.world.calls.push({ path: key, input, token: this.tokenOf(request) });
    const account = this.accountOf(request);
    if (!account) return this.send(response, request, 401, "");
    const delay = this.world.delays.get(key);
    if (delay) await new Promise((resolve) => setTimeout(resolve, delay));
    // The input is checked against the contract before anything answers, a test's scripted answer too.
    const shape = (
      api as Record<
        string,
        Record<
          string,
          { input: { safeParse(v: unknown): { success: boolean; data?: unknown; error?: { message: string } } } }
        >
      >
    )[namespace]?.[method];
    const parsed = shape?.input.safeParse(input);
    if (parsed && !parsed.success)
      return this.send(response, request, 400, encode({ error: "invalid", message: parsed.error?.message }));
    const scripted = this.world.once.get(key)?.shift() ?? this.world.scripted.get(key);
    if (scripted) {
      const body = typeof scripted.body === "string" ? scripted.body : encode(scripted.body);
      return this.send(response, request, scripted.status, body, scripted.headers);
    }
    if (!parsed) return this.send(response, request, 200, encode({ error: "unavailable" }));
    const data = (parsed.data ?? {}) as Record<string, unknown>;
    const own =
      namespace === "calendar"
        ? this.world.calendar.answer(key, data, account.me.id, this.url)
        : namespace === "folders"
          ? this.world.folders.answer(key, data, account.me.id)
          : this.world.exports.answer(
              key,
              data,
              { userId: account.me.id, name: account.me.name, email: account.email, image: account.me.image },
              this.url,
            );
    if (own !== undefined) return this.send(response, request, 200, encode(own));
    const content =
      namespace === "assistant"
        ? this.world.assistant.answer(key, (parsed.data ?? {}) as Record<string, unknown>, account.me.id, this.url)
        : (this.world.content.answer(key, (parsed.data ?? {}) as Record<string, unknown>, account.me.id) ??
          this.world.account.answer(
            key,
            (parsed.data ?? {}) as Record<string, unknown>,
            { id: account.me.id, name: account.me.name, email: account.email },
            this.url,
          ));
    const answer =
      content !== undefined
        ? content
        : namespace === "recordings" || namespace === "keys"
          ? (this.world.recordings.answer(
              key,
              (parsed.data ?? {}) as Record<string, unknown>,
              account.me.id,
              this.url,
            ) ?? this.answer(key, parsed.data as Record<string, unknown> | undefined, account))
          : this.answer(key, parsed.data as Record<string, unknown> | undefined, account);
    return this.send(response, request, 200, encode(answer));
  }

  private answer(key: string, input: Record<string, unknown> | undefined, account: Account): unknown {
    const ok = { ok: true };
    switch (key) {
      case "me.get":
        return account.me;
      case "me.prefs":
        return account.prefs;
      case "me.updateProfile":
        Object.assign(account.me, input);
        return ok;
      case "me.savePrefs":
        Object.assign(account.prefs, input);
        return ok;
      case "me.introSeen":
        account.me.introOwed = false;
        return ok;
      case "me.dictationKey": {
        const key = `dk${randomBytes(16).toString("hex")}`;
        this.speech.keys.add(key);
        return { id: randomUUID(), key, expiresAt: new Date(Date.now() + 60_000), maxSeconds: 300 };
      }
      case "me.dictationUsed":
        return ok;
      case "recordings.liveKey": {
        const recording = this.world.recordings.recordings.get(String(input?.id));
        if (!recording || recording.owner !== account.me.id) return { error: "not_found" };
        const key = `lk${randomBytes(16).toString("hex")}`;
        this.speech.keys.add(key);
        return { key, expiresAt: new Date(Date.now() + 60_000), maxSeconds: 3_600 };
      }
      case "recordings.highlight":
        return { points: [] };
      case "recordings.eventsSoFar":
        return { events: [] };
      case "recordings.setSpeakers":
        return this.world.recordings.recordings.has(String(input?.id)) ? ok : { error: "not_found" };
      default:
        return { error: "unavailable" };
    }
  }

  private auth(
    path: string,
    method: string,
    body: Record<string, unknown>,
    request: IncomingMessage,
    response: ServerResponse,
  ): void {
    const send = (status: number, value: unknown, headers: Record<string, string> = {}) =>
      this.send(response, request, status, value === null ? "" : JSON.stringify(value), headers);
    const signedIn = (email: string, value: unknown = {}) =>
      send(200, value, { "set-auth-token": this.newSession(email), "x-quon-device-token": `device-${randomUUID()}` });
    const email = typeof body.email === "string" ? body.email : "";
    const password = this.anyEmailPassword;
    if (password && email.includes("@") && !this.world.accounts.has(email))
      this.world.accounts.set(email, makeAccount(email, password));
    const account = this.world.accounts.get(email);
    const scripted = this.world.scripted.get(path);
    if (scripted) return send(scripted.status, scripted.body, scripted.headers);

    switch (`${method} ${path}`) {
      case "GET /auth/get-session": {
        const current = this.accountOf(request);
        return current
          ? send(200, { session: { id: "s" }, user: { email: current.email, name: current.me.name } })
          : send(200, null);
      }
      case "GET /account/device":
        return send(404, {});
      case "GET /account/sign-in-ways":
        return send(200, { ways: this.world.ways });
      case "POST /account/check":
        return send(200, { account: !account ? "none" : account.confirmed ? "active" : "unconfirmed" });
      case "POST /auth/sign-in/email":
        if (!account || account.password !== body.password) return send(401, { code: "INVALID_EMAIL_OR_PASSWORD" });
        if (!account.confirmed) return send(403, { code: "EMAIL_NOT_VERIFIED" });
        return signedIn(email, { redirect: false });
      case "POST /auth/sign-up/email":
        if (account) return send(422, { code: "USER_ALREADY_EXISTS" });
        if (String(body.password ?? "").length < 8) return send(400, { code: "PASSWORD_TOO_SHORT" });
        this.world.accounts.set(email, {
          ...makeAccount(email, String(body.password), { name: "", country: null }),
          confirmed: false,
        });
        return send(200, {});
      case "POST /auth/email-otp/send-verification-otp":
      case "POST /auth/email-otp/request-password-reset":
        return send(200, { success: true });
      case "POST /auth/email-otp/verify-email":
        if (body.otp !== OTP || !account) return send(400, { code: "INVALID_OTP" });
        account.confirmed = true;
        return signedIn(email, { status: true });
      case "POST /auth/email-otp/check-verification-otp":
        return body.otp === OTP ? send(200, { success: true }) : send(400, { code: "INVALID_OTP" });
      case "POST /auth/email-otp/reset-password":
        if (body.otp !== OTP || !account) return send(400, { code: "INVALID_OTP" });
        account.password = String(body.password);
        return send(200, { status: true });
      case "POST /auth/sign-out": {
        const token = this.tokenOf(request);
        if (token) this.world.tokens.delete(token);
        return send(200, { success: true });
      }
      case "POST /auth/app-hand-off/redeem": {
        const handOff = this.world.handOffs.get(String(body.code));
        const verifier = String(body.verifier ?? "");
        if (!handOff || createHash("sha256").update(verifier).digest("base64url") !== handOff.challenge)
          return send(400, { code: "INVALID_CODE" });
        this.world.handOffs.delete(String(body.code));
        return signedIn(handOff.email, {});
      }
      default:
        return send(404, { code: "NOT_FOUND" });
    }
  }
}
