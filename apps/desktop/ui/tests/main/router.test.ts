import { describe, expect, it } from "vitest";
import { MemoryRouter, parseRoute, pathOf } from "../../src/main/services/router";

describe("router history", () => {
  it.each<[string, (r: MemoryRouter) => void, string[], number]>([
    ["push adds after the current entry", (r) => r.push("/app/todos"), ["/app", "/app/todos"], 1],
    [
      "pushing the current path adds nothing",
      (r) => (r.push("/app/todos"), r.push("/app/todos")),
      ["/app", "/app/todos"],
      1,
    ],
    [
      "push after back drops forward entries",
      (r) => (r.push("/app/a"), r.push("/app/b"), r.back(), r.push("/app/c")),
      ["/app", "/app/a", "/app/c"],
      2,
    ],
    [
      "replace changes the current entry",
      (r) => (r.push("/app/a"), r.replace("/app/welcome")),
      ["/app", "/app/welcome"],
      1,
    ],
    ["back stops at the first entry", (r) => (r.back(), r.back()), ["/app"], 0],
    ["forward after back", (r) => (r.push("/app/a"), r.back(), r.forward(), r.forward()), ["/app", "/app/a"], 1],
  ])("%s", (_, act, history, position) => {
    const router = new MemoryRouter("/app");
    act(router);
    expect(router.history).toEqual(history);
    expect(router.position).toBe(position);
    expect(router.path).toBe(history[position]);
  });
});

describe("routes", () => {
  it.each([
    ["/app", { screen: "home" }],
    ["/app/welcome", { screen: "welcome" }],
    ["/app/recordings/abc%20d", { screen: "recording", id: "abc d" }],
    ["/app/recordings/%E0%A4%A", { screen: "missing" }],
    ["/app/calendar?day=2025-03-03", { screen: "calendar", event: null, day: "2025-03-03" }],
    ["/app/settings", { screen: "settings", section: null, row: null }],
    ["/app/settings/network", { screen: "settings", section: "network", row: null }],
    ["/app/settings/account/devices", { screen: "settings", section: "account", row: "devices" }],
    ["/app/chats/1", { screen: "chat", id: "1" }],
    ["/app/shared/u", { screen: "shared", id: "u" }],
    ["/app/nowhere", { screen: "missing" }],
    ["/elsewhere", { screen: "missing" }],
    // Names every object inherits are no routes.
    ["/app/constructor", { screen: "missing" }],
    ["/app/toString", { screen: "missing" }],
    ["/app/__proto__", { screen: "missing" }],
    ["/app/valueOf/1", { screen: "missing" }],
    ["/app/hasOwnProperty/1", { screen: "missing" }],
  ])("%s", (path, route) => {
    expect(parseRoute(path)).toEqual(route);
  });

  it("encodes segments", () => {
    expect(pathOf("recordings", "a/b")).toBe("/app/recordings/a%2Fb");
  });
});
