// The network-use meter: bytes the page sends and receives, per local day and category, kept per page
// instance in local storage so that every instance shows the sum of all of them.
import { local as defaultLocal, session as defaultSession, type GuardedStorage } from "./storage";
import { SESSION_KEYS } from "./settings";
import { logIgnored } from "../../shell/ignored";

export const CATEGORIES = ["live", "recordings", "playback", "files", "assistant", "other"] as const;
export type Category = (typeof CATEGORIES)[number];

export interface Bytes {
  up: number;
  down: number;
}

type Day = Partial<Record<Category, Bytes>>;
type Days = Record<string, Day>;

export interface Totals {
  categories: Record<Category, Bytes>;
  total: Bytes;
}

export const METER_PREFIX = "quon:network:v1:";
const KEEP_DAYS = 30;
const WRITE_DELAY_MS = 2_000;
const RATE_SLOTS = 10;

export interface MeterOptions {
  local?: GuardedStorage;
  session?: GuardedStorage;
  now?: () => number;
  setTimer?: (run: () => void, ms: number) => unknown;
  clearTimer?: (timer: unknown) => void;
  random?: () => number;
}

const pad = (value: number) => String(value).padStart(2, "0");

/** The local calendar date `daysBack` days before the day of `ms`, as "YYYY-MM-DD". */
export function localDate(ms: number, daysBack = 0): string {
  const date = new Date(ms);
  date.setDate(date.getDate() - daysBack);
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
}

function parseRecord(text: string | null): Days | null {
  if (text === null) return null;
  try {
    const record = JSON.parse(text) as { v?: unknown; days?: unknown };
    if (typeof record !== "object" || record === null || record.v !== 1) return null;
    if (typeof record.days !== "object" || record.days === null || Array.isArray(record.days)) return null;
    return record.days as Days;
  } catch (reason) {
    logIgnored("traffic record", reason);
    return null;
  }
}

function dropOld(days: Days, oldestKept: string): Days {
  return Object.fromEntries(Object.entries(days).filter(([date]) => date >= oldestKept));
}

function addDays(into: Days, from: Days): void {
  for (const [date, day] of Object.entries(from)) {
    const target = (into[date] ??= {});
    for (const category of CATEGORIES) {
      const bytes = day[category];
      if (!bytes) continue;
      const sum = (target[category] ??= { up: 0, down: 0 });
      sum.up += Number(bytes.up) || 0;
      sum.down += Number(bytes.down) || 0;
    }
  }
}

export class NetworkMeter {
  private readonly local: GuardedStorage;
  private readonly session: GuardedStorage;
  private readonly now: () => number;
  private readonly setTimer: (run: () => void, ms: number) => unknown;
  private readonly clearTimer: (timer: unknown) => void;
  private readonly random: () => number;
  private key = "";
  private own: Days = {};
  private others: Days = {};
  private slots: Array<{ second: number; up: number; down: number }> = [];
  private pendingWrite: unknown = null;
  private readonly listeners = new Set<() => void>();
  /** Whether local storage works, so that the counts outlive the page. */
  persistent = false;

  constructor(options: MeterOptions = {}) {
    this.local = options.local ?? defaultLocal;
    this.session = options.session ?? defaultSession;
    this.now = options.now ?? Date.now;
    this.setTimer = options.setTimer ?? ((run, ms) => setTimeout(run, ms));
    this.clearTimer = options.clearTimer ?? ((timer) => clearTimeout(timer as ReturnType<typeof setTimeout>));
    this.random = options.random ?? Math.random;
    this.clearSlots();
  }

  /** Reads this instance's record and every other instance's, and tidies away stale keys. */
  start(): void {
    this.persistent = this.local.works();
    let tab = this.session.get(SESSION_KEYS.networkTab);
    if (tab === null) {
      tab = Array.from({ length: 8 }, () => Math.floor(this.random() * 36).toString(36)).join("");
      this.session.set(SESSION_KEYS.networkTab, tab);
    }
    this.key = METER_PREFIX + tab;
    this.own = dropOld(parseRecord(this.local.get(this.key)) ?? {}, this.oldestKept());
    this.readOthers(true);
  }

  /** Follows the other instances: called with every storage event of local storage. */
  onStorage(key: string | null, newValue: string | null): void {
    if (key === null) {
      this.readOthers(false);
      this.notify();
      return;
    }
    if (!key.startsWith(METER_PREFIX)) return;
    if (key === this.key) {
      if (newValue === null) {
        this.own = {};
        this.clearSlots();
        this.notify();
      }
      return;
    }
    this.readOthers(false);
    this.notify();
  }

  count(category: Category, up: number, down: number): void {
    const upBytes = up > 0 ? Math.round(up) : 0;
    const downBytes = down > 0 ? Math.round(down) : 0;
    if (upBytes === 0 && downBytes === 0) return;
    const now = this.now();
    const day = (this.own[localDate(now)] ??= {});
    const bytes = (day[category] ??= { up: 0, down: 0 });
    bytes.up += upBytes;
    bytes.down += downBytes;
    const second = Math.floor(now / 1000);
    const slot = this.slots[second % RATE_SLOTS];
    if (slot.second !== second) Object.assign(slot, { second, up: 0, down: 0 });
    slot.up += upBytes;
    slot.down += downBytes;
    if (this.pendingWrite === null) this.pendingWrite = this.setTimer(() => this.write(), WRITE_DELAY_MS);
    this.notify();
  }

  /** Bytes per category and in total over the last `days` days, today included, of every instance. */
  totals(days: number): Totals {
    const first = localDate(this.now(), days - 1);
    const categories = Object.fromEntries(CATEGORIES.map((c) => [c, { up: 0, down: 0 }])) as Record<Category, Bytes>;
    const total = { up: 0, down: 0 };
    for (const source of [this.own, this.others]) {
      for (const [date, day] of Object.entries(source)) {
        if (date < first) continue;
        for (const category of CATEGORIES) {
          const bytes = day[category];
          if (!bytes) continue;
          categories[category].up += bytes.up;
          categories[category].down += bytes.down;
          total.up += bytes.up;
          total.down += bytes.down;
        }
      }
    }
    return { categories, total };
  }

  /** Bytes per second over the last ten seconds. */
  rate(): Bytes {
    const second = Math.floor(this.now() / 1000);
    let up = 0;
    let down = 0;
    for (const slot of this.slots) {
      if (slot.second > second - RATE_SLOTS && slot.second <= second) {
        up += slot.up;
        down += slot.down;
      }
    }
    return { up: up / RATE_SLOTS, down: down / RATE_SLOTS };
  }

  reset(): void {
    if (this.pendingWrite !== null) this.clearTimer(this.pendingWrite);
    this.pendingWrite = null;
    this.own = {};
    this.others = {};
    this.clearSlots();
    for (const key of this.local.keys(METER_PREFIX)) this.local.remove(key);
    this.notify();
  }

  /** Writes the own record now (the page calls this when it is hidden for good). */
  write(): void {
    if (this.pendingWrite !== null) this.clearTimer(this.pendingWrite);
    this.pendingWrite = null;
    if (!this.key) return;
    this.own = dropOld(this.own, this.oldestKept());
    this.local.set(this.key, JSON.stringify({ v: 1, days: this.own }));
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private notify(): void {
    for (const listener of [...this.listeners]) listener();
  }

  private oldestKept(): string {
    return localDate(this.now(), KEEP_DAYS);
  }

  private clearSlots(): void {
    this.slots = Array.from({ length: RATE_SLOTS }, () => ({ second: -1, up: 0, down: 0 }));
  }

  private readOthers(tidy: boolean): void {
    const oldest = this.oldestKept();
    const others: Days = {};
    for (const key of this.local.keys(METER_PREFIX)) {
      if (key === this.key) continue;
      const days = parseRecord(this.local.get(key));
      const kept = days === null ? {} : dropOld(days, oldest);
      if (Object.keys(kept).length === 0) {
        if (tidy) this.local.remove(key);
        continue;
      }
      addDays(others, kept);
    }
    this.others = others;
  }
}

/** The page's one meter. */
export const meter = new NetworkMeter();
