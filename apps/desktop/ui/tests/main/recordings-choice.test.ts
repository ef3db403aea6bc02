import { describe, expect, it } from "vitest";
import { Choice } from "../../src/main/app/screens/Recordings";

// The ticked recordings of the list: each reader subscribes and reads the set, which is a new one after
// every change and the same one otherwise, so that a row or the count re-renders only when what it shows
// changed.
describe("the recordings list's choice", () => {
  it("tells its readers of each change, and only of changes", () => {
    const choice = new Choice();
    let told = 0;
    const stop = choice.subscribe(() => told++);
    const empty = choice.current();
    choice.set("a", false);
    choice.clear();
    expect(told).toBe(0);
    expect(choice.current()).toBe(empty);

    choice.set("a", true);
    choice.set("a", true);
    choice.set("b", true);
    expect(told).toBe(2);
    expect([...choice.current()]).toEqual(["a", "b"]);
    const both = choice.current();
    choice.set("a", false);
    expect(choice.current()).not.toBe(both);
    expect([...both]).toEqual(["a", "b"]);
    expect([...choice.current()]).toEqual(["b"]);

    choice.clear();
    expect(told).toBe(4);
    expect(choice.current().size).toBe(0);
    stop();
    choice.set("c", true);
    expect(told).toBe(4);
  });
});
