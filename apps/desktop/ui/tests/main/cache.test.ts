import { describe, expect, it } from "vitest";
import { LOADING_FLAG_MS, QueryCache } from "../../src/main/api/cache";

/** Timers that run only when the test says so. */
function manualTimers() {
  let now = 0;
  const timers = new Map<number, { at: number; run: () => void; every?: number }>();
  let next = 1;
  return {
    setTimer: (run: () => void, ms: number) => (timers.set(next, { at: now + ms, run }), next++),
    clearTimer: (id: unknown) => timers.delete(id as number),
    setRepeat: (run: () => void, ms: number) => (timers.set(next, { at: now + ms, run, every: ms }), next++),
    clearRepeat: (id: unknown) => timers.delete(id as number),
    advance(ms: number) {
      const end = now + ms;
      for (;;) {
        const due = [...timers.entries()].filter(([, t]) => t.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
        if (!due) break;
        const [id, timer] = due;
        now = timer.at;
        if (timer.every) timer.at += timer.every;
        else timers.delete(id);
        timer.run();
      }
      now = end;
    },
  };
}

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((yes, no) => ((resolve = yes), (reject = no)));
  return { promise, resolve, reject };
}

const tick = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("query cache", () => {
  it("keeps the data when a forced reload fails", async () => {
    const cache = new QueryCache(manualTimers());
    await cache.load("me.get", async () => ({ name: "Ada" }));
    await cache.load("me.get", async () => Promise.reject(new Error("offline")), true);
    expect(cache.get("me.get")).toEqual({ status: "ready", data: { name: "Ada" } });
  });

  it("ignores the answer of an older run", async () => {
    const cache = new QueryCache(manualTimers());
    const first = deferred<string>();
    const second = deferred<string>();
    const one = cache.load("k", () => first.promise);
    const two = cache.load("k", () => second.promise, true);
    second.resolve("new");
    await two;
    first.resolve("old");
    await one;
    expect(cache.get("k")).toEqual({ status: "ready", data: "new" });
  });

  it.each([
    ["a refusal", { error: "rate" }, { status: "refused", text: "Too many tries. Wait a moment", error: "rate" }],
    [
      "a record with an error member and an id",
      { id: "r1", error: "no_audio" },
      { status: "ready", data: { id: "r1", error: "no_audio" } },
    ],
    ["a plain answer", [1, 2], { status: "ready", data: [1, 2] }],
  ])("takes %s", async (_, answer, state) => {
    const cache = new QueryCache(manualTimers());
    await cache.load("k", async () => answer);
    expect(cache.get("k")).toEqual(state);
  });

  it("fails a first load, and a forced retry shows loading first", async () => {
    const cache = new QueryCache(manualTimers());
    await cache.load("k", async () => Promise.reject(new Error("x")));
    expect(cache.get("k").status).toBe("failed");
    const answer = deferred<number>();
    const load = cache.load("k", () => answer.promise, true);
    expect(cache.get("k").status).toBe("loading");
    answer.resolve(1);
    await load;
    expect(cache.get("k")).toEqual({ status: "ready", data: 1 });
  });

  it("skips a plain load while loading or when done, and lets one through after the loading flag expires", async () => {
    const timers = manualTimers();
    const cache = new QueryCache(timers);
    let calls = 0;
    const never = () => (calls++, new Promise<never>(() => {}));
    void cache.load("k", never);
    void cache.load("k", never);
    expect(calls).toBe(1);
    timers.advance(LOADING_FLAG_MS);
    void cache.load("k", never);
    expect(calls).toBe(2);
    await cache.load("done", async () => 1);
    await cache.load("done", async () => 2);
    expect(cache.get("done")).toEqual({ status: "ready", data: 1 });
  });

  it("polls watched keys while visible, with one timer per key", async () => {
    const timers = manualTimers();
    let hidden = false;
    const cache = new QueryCache({ ...timers, hidden: () => hidden });
    let calls = 0;
    const reader = async () => ++calls;
    await cache.load("live", reader);
    const stopWatching = cache.subscribe("live", () => {});
    const stopA = cache.poll("live", 5_000);
    const stopB = cache.poll("live", 5_000);
    timers.advance(5_000);
    await tick();
    expect(calls).toBe(2);
    hidden = true;
    timers.advance(5_000);
    expect(calls).toBe(2);
    hidden = false;
    cache.visible();
    await tick();
    expect(calls).toBe(3);
    stopA();
    timers.advance(5_000);
    await tick();
    expect(calls).toBe(4);
    stopB();
    timers.advance(20_000);
    await tick();
    expect(calls).toBe(4);
    stopWatching();
  });

  it("invalidates: reloads watched keys under the prefix and drops the others", async () => {
    const cache = new QueryCache(manualTimers());
    let n = 0;
    await cache.load("recordings.list:all", async () => ++n);
    await cache.load("recordings.get:1", async () => "one");
    await cache.load("me.get", async () => "me");
    cache.subscribe("recordings.list:all", () => {});
    cache.invalidate("recordings.");
    await tick();
    expect(cache.get("recordings.list:all")).toEqual({ status: "ready", data: 2 });
    expect(cache.get("recordings.get:1")).toEqual({ status: "loading" });
    expect(cache.get("me.get")).toEqual({ status: "ready", data: "me" });
  });

  it("changes only ready entries", async () => {
    const cache = new QueryCache(manualTimers());
    await cache.load("a:1", async () => 1);
    await cache.load("a:2", async () => ({ error: "rate" }));
    cache.setAll<number>("a:", (n) => n + 10);
    expect(cache.get("a:1")).toEqual({ status: "ready", data: 11 });
    expect(cache.get("a:2").status).toBe("refused");
  });
});
