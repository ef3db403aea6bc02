import { describe, expect, it } from "vitest";
import { resolveLanguage, pickMessage } from "../../src/main/i18n/languages";
import { METER_PREFIX, NetworkMeter, localDate } from "../../src/main/store/meter";
import { GuardedStorage, type KeyValueStore } from "../../src/main/store/storage";

class MemoryStore implements KeyValueStore {
  readonly map = new Map<string, string>();
  getItem = (key: string) => this.map.get(key) ?? null;
  setItem = (key: string, value: string) => void this.map.set(key, value);
  removeItem = (key: string) => void this.map.delete(key);
  key = (index: number) => [...this.map.keys()][index] ?? null;
  get length() {
    return this.map.size;
  }
}

describe("language resolution", () => {
  it.each([
    ["en", "en"],
    ["EN-us", "en"],
    ["zh_TW", "zh-HK"],
    ["zh-Hant", "zh-HK"],
    ["zh-Hant-CN", "zh-HK"],
    ["zh-MO", "zh-HK"],
    ["zh-SG", "zh-CN"],
    ["zh", "zh-CN"],
    ["zh-cn", "zh-CN"],
    ["pt-BR", "pt"],
    ["fa-IR", "fa"],
    ["af", "af"],
    ["xx", "en"],
    ["", "en"],
    [null, "en"],
  ])("%s resolves to %s", (code, language) => {
    expect(resolveLanguage(code)).toBe(language);
  });

  it("falls back to English and marks right-to-left translations", () => {
    const catalogue = { en: { hi: "Hello", bye: "Bye" }, fa: { hi: "سلام" } };
    expect(pickMessage(catalogue, "fa", "hi")).toBe("\u200fسلام\u200f");
    expect(pickMessage(catalogue, "fa", "bye")).toBe("Bye");
    expect(pickMessage(catalogue, "de", "hi")).toBe("Hello");
  });
});

describe("guarded storage", () => {
  it("reads defaults and drops writes when the storage throws", () => {
    const broken = new GuardedStorage(() => {
      throw new Error("denied");
    });
    expect(broken.get("k")).toBeNull();
    expect(broken.set("k", "v")).toBe(false);
    expect(broken.keys("")).toEqual([]);
    expect(broken.works()).toBe(false);
  });
});

const DAY = 86_400_000;
const NOW = new Date(2025, 2, 20, 12, 0, 0).getTime();

function instance(local: MemoryStore, tab: string, clock: { now: number }) {
  const session = new MemoryStore();
  session.setItem("quon:network:tab", tab);
  const timers: Array<() => void> = [];
  const meter = new NetworkMeter({
    local: new GuardedStorage(() => local),
    session: new GuardedStorage(() => session),
    now: () => clock.now,
    setTimer: (run) => timers.push(run),
    clearTimer: () => {},
  });
  meter.start();
  return { meter, flush: () => timers.splice(0).forEach((run) => run()) };
}

const record = (days: Record<string, unknown>) => JSON.stringify({ v: 1, days });

describe("network meter", () => {
  it.each([
    ["nothing", "live", 0, 0, { up: 0, down: 0 }],
    ["rounded up and no negative down", "other", 10.4, -5, { up: 10, down: 0 }],
    ["both ways", "assistant", 3, 7, { up: 3, down: 7 }],
  ] as const)("counts %s", (_, category, up, down, totals) => {
    const clock = { now: NOW };
    const { meter } = instance(new MemoryStore(), "aaaaaaaa", clock);
    meter.count(category, up, down);
    expect(meter.totals(1).categories[category]).toEqual(totals);
    expect(meter.totals(1).total).toEqual(totals);
  });

  it("keeps one key per instance and shows the sum of all", () => {
    const local = new MemoryStore();
    const clock = { now: NOW };
    const a = instance(local, "aaaaaaaa", clock);
    const b = instance(local, "bbbbbbbb", clock);
    a.meter.count("live", 100, 0);
    b.meter.count("live", 0, 50);
    a.flush();
    b.flush();
    expect([...local.map.keys()].sort()).toEqual([`${METER_PREFIX}aaaaaaaa`, `${METER_PREFIX}bbbbbbbb`]);
    a.meter.onStorage(`${METER_PREFIX}bbbbbbbb`, local.getItem(`${METER_PREFIX}bbbbbbbb`));
    b.meter.onStorage(`${METER_PREFIX}aaaaaaaa`, local.getItem(`${METER_PREFIX}aaaaaaaa`));
    expect(a.meter.totals(1).categories.live).toEqual({ up: 100, down: 50 });
    expect(b.meter.totals(1).categories.live).toEqual({ up: 100, down: 50 });
  });

  it("drops days older than 30 days and removes keys that hold only such days or no valid record", () => {
    const local = new MemoryStore();
    const old = localDate(NOW, 31);
    const kept = localDate(NOW, 30);
    local.setItem(`${METER_PREFIX}stale`, record({ [old]: { other: { up: 1, down: 1 } } }));
    local.setItem(`${METER_PREFIX}broken`, "{not json");
    local.setItem(`${METER_PREFIX}version2`, JSON.stringify({ v: 2, days: {} }));
    local.setItem(`${METER_PREFIX}fresh`, record({ [kept]: { other: { up: 5, down: 0 } } }));
    local.setItem(
      `${METER_PREFIX}own`,
      record({ [old]: { live: { up: 9, down: 9 } }, [localDate(NOW)]: { live: { up: 1, down: 2 } } }),
    );
    const { meter } = instance(local, "own", { now: NOW });
    expect([...local.map.keys()].sort()).toEqual([`${METER_PREFIX}fresh`, `${METER_PREFIX}own`]);
    expect(meter.totals(31).total).toEqual({ up: 6, down: 2 });
    expect(meter.totals(1).total).toEqual({ up: 1, down: 2 });
    meter.write();
    expect(Object.keys(JSON.parse(local.getItem(`${METER_PREFIX}own`)!).days)).toEqual([localDate(NOW)]);
  });

  it("writes 2 s after the first count and totals over the asked days", () => {
    const local = new MemoryStore();
    const clock = { now: NOW - 6 * DAY };
    const { meter, flush } = instance(local, "tab", clock);
    meter.count("files", 10, 0);
    clock.now = NOW;
    meter.count("files", 1, 0);
    expect(local.getItem(`${METER_PREFIX}tab`)).toBeNull();
    flush();
    expect(meter.totals(1).total.up).toBe(1);
    expect(meter.totals(7).total.up).toBe(11);
    expect(JSON.parse(local.getItem(`${METER_PREFIX}tab`)!).v).toBe(1);
  });

  it("rates over the last ten seconds", () => {
    const clock = { now: NOW };
    const { meter } = instance(new MemoryStore(), "tab", clock);
    meter.count("live", 100, 20);
    clock.now += 5_000;
    meter.count("live", 100, 0);
    expect(meter.rate()).toEqual({ up: 20, down: 2 });
    clock.now += 6_000;
    expect(meter.rate()).toEqual({ up: 10, down: 0 });
    clock.now += 20_000;
    expect(meter.rate()).toEqual({ up: 0, down: 0 });
  });

  it("resets every instance's counts; another instance's reset clears the own counts", () => {
    const local = new MemoryStore();
    const clock = { now: NOW };
    const a = instance(local, "a", clock);
    const b = instance(local, "b", clock);
    a.meter.count("other", 5, 5);
    b.meter.count("other", 5, 5);
    a.flush();
    b.flush();
    a.meter.reset();
    expect(local.length).toBe(0);
    expect(a.meter.totals(30).total).toEqual({ up: 0, down: 0 });
    b.meter.onStorage(`${METER_PREFIX}b`, null);
    expect(b.meter.totals(30).total).toEqual({ up: 0, down: 0 });
  });
});
