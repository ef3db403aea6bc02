// Typesetting of mathematics: the typesetter is loaded on first use; its results are kept by mode and
// source, the oldest dropped first.
import { logIgnored } from "../../shell/ignored";

export const MATH_CACHE_SIZE = 400;

export type Typeset = (tex: string, display: boolean) => string;

/** A cache of typeset formulas: MathML, or null when typesetting failed. */
export class MathCache {
  private readonly entries = new Map<string, string | null>();
  constructor(private readonly size = MATH_CACHE_SIZE) {}

  get(tex: string, display: boolean): string | null | undefined {
    return this.entries.get(`${display ? "d" : "i"}:${tex}`);
  }

  set(tex: string, display: boolean, value: string | null): void {
    const key = `${display ? "d" : "i"}:${tex}`;
    this.entries.delete(key);
    this.entries.set(key, value);
    while (this.entries.size > this.size) this.entries.delete(this.entries.keys().next().value as string);
  }

  get count(): number {
    return this.entries.size;
  }
}

/** Typesets through a typesetter that arrives later; until then (and on failure) there is no MathML. */
export class MathTypesetter {
  private typeset: Typeset | null = null;
  private loading: Promise<void> | null = null;
  private readonly listeners = new Set<() => void>();
  readonly cache = new MathCache();

  constructor(private readonly load: () => Promise<Typeset>) {}

  get ready(): boolean {
    return this.typeset !== null;
  }

  /** MathML for a formula, null when it is not (yet) typeset; asks for the typesetter when missing. */
  mathml(tex: string, display: boolean): string | null {
    const cached = this.cache.get(tex, display);
    if (cached !== undefined) return cached;
    if (!this.typeset) {
      void this.start();
      return null;
    }
    let value: string | null;
    try {
      value = this.typeset(tex, display);
    } catch (reason) {
      logIgnored("math typesetting", reason);
      value = null;
    }
    this.cache.set(tex, display, value);
    return value;
  }

  start(): Promise<void> {
    this.loading ??= this.load().then(
      (typeset) => {
        this.typeset = typeset;
        for (const listener of [...this.listeners]) listener();
      },
      (error: unknown) => {
        // Formulas keep showing as their source; a later formula tries again.
        console.warn("the typesetter did not load:", error);
        this.loading = null;
      },
    );
    return this.loading;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }
}

export const typesetter = new MathTypesetter(() => import("../../typesetter").then((module) => module.typesetMath));
