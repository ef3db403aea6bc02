import { describe, expect, it } from "vitest";
import { applyStateAnswer, countdownCommand, countdownOf, type Card } from "../src/prompt/card";
import { previewState } from "../src/prompt/preview";
import { appsText, appsVerb, durationText, platformFromUserAgent } from "../src/prompt/card-texts";

const ask: Card = { kind: "ask", apps: [{ id: "zoom", name: "Zoom" }] };

describe("the prompt_state answer", () => {
  it("is dropped when an event with a newer number came first", () => {
    expect(applyStateAnswer({ seq: 3, card: ask }, { seq: 2, card: null })).toEqual({ seq: 3, card: ask });
  });
  it("applies on a tie and when newer", () => {
    expect(applyStateAnswer({ seq: 3, card: ask }, { seq: 3, card: null })).toEqual({ seq: 3, card: null });
    expect(applyStateAnswer({ seq: 0, card: null }, { seq: 5, card: ask })).toEqual({ seq: 5, card: ask });
  });
});

describe("countdowns", () => {
  it.each([
    ["ask", 15_000, "prompt_dismiss"],
    ["recording", 4_000, "prompt_dismiss"],
    ["saved", 6_000, "prompt_dismiss"],
    ["ended", 60_000, "prompt_stop"],
    ["starting", null, "prompt_dismiss"],
    ["failed", null, "prompt_dismiss"],
    ["silent", null, "prompt_dismiss"],
    ["mystery", null, "prompt_dismiss"],
  ])("%s counts %s ms then sends %s", (kind, total, command) => {
    expect(countdownOf(kind)).toBe(total);
    expect(countdownCommand(kind)).toBe(command);
  });
});

describe("durationText", () => {
  it.each([
    [0, "1 s"],
    [400, "1 s"],
    [1_500, "2 s"],
    [29_999, "30 s"],
    [30_000, "1 min"],
    [89_999, "1 min"],
    [90_000, "2 min"],
    [2_520_000, "42 min"],
    [7_200_000, "120 min"],
  ])("%d ms reads %s", (ms, text) => {
    expect(durationText(ms)).toBe(text);
  });
});

describe("appsText", () => {
  const app = (name: string) => ({ id: name.toLowerCase(), name });
  it.each([
    [[], "An app", "is"],
    [[app("Zoom")], "Zoom", "is"],
    [[app("Zoom"), app("Teams")], "Zoom and Teams", "are"],
    [[app("Zoom"), app("Teams"), app("Slack")], "Zoom, Teams and Slack", "are"],
  ])("%j reads %s", (apps, text, verb) => {
    expect(appsText(apps)).toBe(text);
    expect(appsVerb(apps)).toBe(verb);
  });
});

describe("platform", () => {
  it.each([
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15", "mac"],
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Edg/120.0", "windows"],
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15", "linux"],
  ])("%s is %s", (agent, platform) => {
    expect(platformFromUserAgent(agent)).toBe(platform);
  });
});

describe("preview mode", () => {
  it("answers the sample named by the address, ask by default and none for an unknown name", () => {
    expect(previewState("").card?.kind).toBe("ask");
    expect(previewState("?card=saved")).toEqual({
      seq: 1,
      card: { kind: "saved", durationMs: 2_520_000, dir: "/tmp" },
    });
    expect(previewState("?card=toString")).toEqual({ seq: 1, card: null });
  });
});
