// The page's in-memory router: history entries and an index. Links push; the welcome flow and a lost
// session replace.
import { logIgnored } from "../../shell/ignored";

export class MemoryRouter {
  private entries: string[];
  private index = 0;
  private readonly listeners = new Set<() => void>();

  constructor(initialPath: string) {
    this.entries = [initialPath];
  }

  get path(): string {
    return this.entries[this.index];
  }

  get history(): readonly string[] {
    return this.entries;
  }

  get position(): number {
    return this.index;
  }

  /** Adds the path after the current entry, dropping forward entries; the current path again adds nothing. */
  push(path: string): void {
    if (path === this.path) return;
    this.entries = [...this.entries.slice(0, this.index + 1), path];
    this.index = this.entries.length - 1;
    this.notify();
  }

  replace(path: string): void {
    if (path === this.path) return;
    this.entries = this.entries.map((entry, i) => (i === this.index ? path : entry));
    this.notify();
  }

  back(): void {
    if (this.index === 0) return;
    this.index--;
    this.notify();
  }

  forward(): void {
    if (this.index >= this.entries.length - 1) return;
    this.index++;
    this.notify();
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private notify(): void {
    for (const listener of [...this.listeners]) listener();
  }
}

export type Route =
  | { screen: "home" }
  | { screen: "welcome" }
  | { screen: "record" }
  | { screen: "recordings" }
  | { screen: "recording"; id: string }
  | { screen: "folder"; id: string }
  | { screen: "calendar"; event: string | null; day: string | null }
  | { screen: "todos" }
  | { screen: "places" }
  | { screen: "search" }
  | { screen: "chats" }
  | { screen: "chat"; id: string }
  | { screen: "shared"; id: string }
  | { screen: "settings"; section: string | null; row: string | null }
  | { screen: "missing" };

function decodeSegment(segment: string): string | null {
  try {
    const decoded = decodeURIComponent(segment);
    return decoded === "" ? null : decoded;
  } catch (reason) {
    logIgnored("route segment", reason);
    return null;
  }
}

const WITH_ID = { recordings: "recording", folders: "folder", chats: "chat", shared: "shared" } as const;
const PLAIN = {
  welcome: "welcome",
  record: "record",
  recordings: "recordings",
  todos: "todos",
  places: "places",
  search: "search",
  chats: "chats",
} as const;

/** The screen of a path. A segment that does not decode counts as no id. Only the tables' own names are
 * routes: a link may carry any "/app…" path, "constructor" included. */
export function parseRoute(path: string): Route {
  const [pathname, query = ""] = path.split("?", 2);
  const parts = pathname.split("/").filter((part, i) => i === 0 || part !== "");
  if (parts[0] !== "" || parts[1] !== "app") return { screen: "missing" };
  const rest = parts.slice(2);
  if (rest.length === 0) return { screen: "home" };
  const [first, second, third] = rest;
  if (rest.length === 1 && Object.hasOwn(PLAIN, first)) return { screen: PLAIN[first as keyof typeof PLAIN] } as Route;
  if (first === "calendar" && rest.length === 1) {
    const params = new URLSearchParams(query);
    return { screen: "calendar", event: params.get("event"), day: params.get("day") };
  }
  if (first === "settings" && rest.length <= 3) {
    const section = second === undefined ? null : decodeSegment(second);
    const row = third === undefined ? null : decodeSegment(third);
    if ((second !== undefined && section === null) || (third !== undefined && row === null))
      return { screen: "missing" };
    return { screen: "settings", section, row };
  }
  if (rest.length === 2 && Object.hasOwn(WITH_ID, first)) {
    const id = decodeSegment(second);
    if (id === null) return { screen: "missing" };
    return { screen: WITH_ID[first as keyof typeof WITH_ID], id } as Route;
  }
  return { screen: "missing" };
}

/** A path with each segment URI-encoded. */
export const pathOf = (...segments: string[]): string =>
  `/app${segments.map((s) => `/${encodeURIComponent(s)}`).join("")}`;
