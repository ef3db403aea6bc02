// The commands the pages send, as the page code names them, against the table of commands the native
// dispatcher answers (read from its header, so a command renamed or dropped on either side fails here).
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { NATIVE_COMMANDS } from "../src/shell/commands";
import { UPLOAD_COMMANDS } from "../test-support/stand-in-folders";

const header = join(import.meta.dirname, "..", "..", "include", "quon_desktop_lib", "commands.h");

/** The names of `answered_commands`, checked against the size the array declares. */
function answeredCommands(): string[] {
  const table = /answered_commands\{([^}]*)\};/.exec(readFileSync(header, "utf8"));
  const size = /std::array<std::string_view,\s*(\d+)>\s*answered_commands/.exec(readFileSync(header, "utf8"));
  if (!table || !size) throw new Error(`no answered_commands table in ${header}`);
  const names = [...table[1].matchAll(/"([^"]+)"/g)].map((match) => match[1]);
  expect(names).toHaveLength(Number(size[1]));
  return names;
}

describe("the bridge's commands", () => {
  it("are each answered by the native dispatcher", () => {
    const answered = new Set(answeredCommands());
    expect(NATIVE_COMMANDS.filter((command) => !answered.has(command))).toEqual([]);
  });

  it("are named once", () => {
    expect(new Set(NATIVE_COMMANDS).size).toBe(NATIVE_COMMANDS.length);
  });

  it("include the upload commands the stand-in folders answer", () => {
    const named = new Set<string>(NATIVE_COMMANDS);
    expect(UPLOAD_COMMANDS.filter((command) => !named.has(command))).toEqual([]);
  });
});
