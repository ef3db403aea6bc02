import { describe, expect, it } from "vitest";
import { nextElapsed } from "../src/island/elapsed";

describe("the island's elapsed time", () => {
  it.each([
    [5_300, 5_900, 5_300],
    [5_300, 4_900, 4_900],
    [5_300, 6_000, 6_000],
    [0, 999, 0],
    [0, 100, 0],
  ])("shown %d with a level event at %d becomes %d", (current, event, next) => {
    expect(nextElapsed(current, event)).toBe(next);
  });
});
