// One version for the desktop user interface: the package, the release its error reports name, and the
// program's own configuration all carry it.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { expect, it } from "vitest";
import { UI_VERSION } from "../src/shell/report";

const here = import.meta.dirname;
const read = (...path: string[]) => readFileSync(join(here, ...path), "utf8");

it("the package, its lock, the reports and the program's configuration carry one version", () => {
  const program = /config\.version = "([^"]+)";/.exec(read("..", "..", "src", "config.cpp"))?.[1];
  const lock = JSON.parse(read("..", "package-lock.json"));
  expect(program).toBe(UI_VERSION);
  expect(JSON.parse(read("..", "package.json")).version).toBe(UI_VERSION);
  expect([lock.version, lock.packages[""].version]).toEqual([UI_VERSION, UI_VERSION]);
});
