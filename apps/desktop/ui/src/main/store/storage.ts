// Guarded access to the web view's local and session storage: when a storage is unavailable or throws,
// reads give the default and writes are dropped.
import { logIgnored } from "../../shell/ignored";

export interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
  key(index: number): string | null;
  readonly length: number;
}

function pick(name: "localStorage" | "sessionStorage"): KeyValueStore | null {
  try {
    return (globalThis as unknown as Record<string, KeyValueStore | undefined>)[name] ?? null;
  } catch (reason) {
    logIgnored("storage access", reason);
    return null;
  }
}

export class GuardedStorage {
  constructor(private readonly source: () => KeyValueStore | null) {}

  get(key: string): string | null {
    try {
      return this.source()?.getItem(key) ?? null;
    } catch (reason) {
      logIgnored("storage read", reason);
      return null;
    }
  }

  /** Stores the value; answers whether the write went through. */
  set(key: string, value: string): boolean {
    try {
      const store = this.source();
      if (!store) return false;
      store.setItem(key, value);
      return true;
    } catch (reason) {
      logIgnored("storage write", reason);
      return false;
    }
  }

  remove(key: string): void {
    try {
      this.source()?.removeItem(key);
    } catch (reason) {
      // A storage that refuses is treated as empty.
      logIgnored("storage remove", reason);
    }
  }

  /** Every key that begins with `prefix`. */
  keys(prefix: string): string[] {
    try {
      const store = this.source();
      if (!store) return [];
      const found: string[] = [];
      for (let i = 0; i < store.length; i++) {
        const key = store.key(i);
        if (key !== null && key.startsWith(prefix)) found.push(key);
      }
      return found;
    } catch (reason) {
      logIgnored("storage keys", reason);
      return [];
    }
  }

  /** Whether the storage accepts writes at all. */
  works(): boolean {
    const probe = "quon:probe";
    if (!this.set(probe, "1")) return false;
    this.remove(probe);
    return true;
  }
}

export const local = new GuardedStorage(() => pick("localStorage"));
export const session = new GuardedStorage(() => pick("sessionStorage"));
