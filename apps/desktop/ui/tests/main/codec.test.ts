import { describe, expect, it } from "vitest";
import { decode, encode } from "../../src/main/api/codec";

describe("RPC codec", () => {
  it.each([
    ["a date", { when: new Date("2025-03-03T09:00:00.000Z") }, '{"when":{"$date":"2025-03-03T09:00:00.000Z"}}'],
    ["an invalid date", { when: new Date(Number.NaN) }, '{"when":{"$date":null}}'],
    ["an undefined list element", [1, undefined], '[1,{"$undefined":true}]'],
    ["an undefined member", { a: 1, b: undefined }, '{"a":1}'],
    ["a $-key", { $x: 1, when: new Date(0) }, '{"$$x":1,"when":{"$date":"1970-01-01T00:00:00.000Z"}}'],
    ["a $$-key", { $$y: 2 }, '{"$$$y":2}'],
    ["no input", undefined, "null"],
    ["nested values", { list: [{ $a: [undefined] }] }, '{"list":[{"$$a":[{"$undefined":true}]}]}'],
  ])("encodes %s", (_, value, wire) => {
    expect(encode(value)).toBe(wire);
  });

  it.each([
    ["a Map", { members: new Map() }, 'RPC codec: cannot encode a Map (key "members")'],
    ["a Set", { tags: new Set() }, 'RPC codec: cannot encode a Set (key "tags")'],
    ["a bigint", { size: 1n }, 'RPC codec: cannot encode a bigint (key "size")'],
    ["a typed array", { bytes: new Uint8Array(2) }, 'RPC codec: cannot encode binary data (key "bytes")'],
    ["a data view", { view: new DataView(new ArrayBuffer(2)) }, 'RPC codec: cannot encode binary data (key "view")'],
  ])("refuses %s", (_, value, message) => {
    expect(() => encode(value)).toThrow(message);
  });

  it("gives back what it encoded", () => {
    const value = { $x: 1, when: new Date("2025-03-03T09:00:00.000Z"), list: [1, undefined, { $$deep: null }] };
    const back = decode(encode(value)) as typeof value;
    expect(back).toEqual(value);
    expect(back.list).toHaveLength(3);
    expect(back.when).toBeInstanceOf(Date);
  });

  it("decodes an invalid date, empty text, and only whole $undefined markers in lists", () => {
    expect(Number.isNaN((decode('{"$date":null}') as Date).getTime())).toBe(true);
    expect(decode("")).toBeUndefined();
    expect(decode('{"a":{"$undefined":true}}')).toEqual({ a: { $undefined: true } });
    expect(decode('[{"$undefined":true,"b":1}]')).toEqual([{ $undefined: true, b: 1 }]);
    expect(decode('{"$$date":"x"}')).toEqual({ $date: "x" });
  });
});
