// The RPC codec: JSON with dates, undefined list elements and "$"-keys carried through. The service
// decodes the same way, so this is the one place that knows the wire form.

function refuse(what: string, key: string): never {
  throw new TypeError(`RPC codec: cannot encode ${what} (key "${key}")`);
}

function toWire(value: unknown, key: string): unknown {
  if (value instanceof Date) return { $date: Number.isNaN(value.getTime()) ? null : value.toISOString() };
  if (value instanceof Map) refuse("a Map", key);
  if (value instanceof Set) refuse("a Set", key);
  if (typeof value === "bigint") refuse("a bigint", key);
  if (ArrayBuffer.isView(value) || value instanceof ArrayBuffer) refuse("binary data", key);
  if (Array.isArray(value)) {
    return value.map((element, index) =>
      element === undefined ? { $undefined: true } : toWire(element, String(index)),
    );
  }
  if (typeof value === "object" && value !== null) {
    const out: Record<string, unknown> = {};
    for (const [member, inner] of Object.entries(value)) {
      if (inner === undefined) continue;
      out[member.startsWith("$") ? `$${member}` : member] = toWire(inner, member);
    }
    return out;
  }
  return value;
}

function fromWire(value: unknown, inList: boolean): unknown {
  if (Array.isArray(value)) return value.map((element) => fromWire(element, true));
  if (typeof value !== "object" || value === null) return value;
  const keys = Object.keys(value);
  const record = value as Record<string, unknown>;
  if (inList && keys.length === 1 && keys[0] === "$undefined" && record.$undefined === true) return undefined;
  if (keys.length === 1 && keys[0] === "$date") {
    const text = record.$date;
    return typeof text === "string" ? new Date(text) : new Date(Number.NaN);
  }
  const out: Record<string, unknown> = {};
  for (const key of keys) out[key.startsWith("$$") ? key.slice(1) : key] = fromWire(record[key], false);
  return out;
}

/** Encodes a value as codec JSON text; an undefined value is "null". Throws a TypeError for refused types. */
export function encode(value: unknown): string {
  if (value === undefined) return "null";
  return JSON.stringify(toWire(value, ""));
}

/** Decodes codec JSON text; an empty text is no value. Throws a SyntaxError when the text is not JSON. */
export function decode(text: string): unknown {
  if (text === "") return undefined;
  return fromWire(JSON.parse(text), false);
}
