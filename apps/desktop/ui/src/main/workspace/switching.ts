// Switching workspace: the chosen one shows at once, the service is told in order, and a failed switch
// puts the one shown before back.
import { isRefusal, refusalText, UNREACHABLE_TITLE, type Refusal } from "../api/refusal";
import type { PageLanguage } from "../i18n/languages";

export const SWITCH_FAILED = "Couldn't switch workspace";

/** The page's name of a workspace: "personal" or the organization id. */
export const workspaceKey = (organizationId: string | null): string => organizationId ?? "personal";
export const organizationOf = (key: string): string | null => (key === "personal" ? null : key);

export interface SwitchDeps {
  setActive: (input: { organizationId: string | null }) => Promise<{ ok: true } | Refusal>;
  /** Shows a workspace as the current one. */
  show: (key: string) => void;
  /** A switch failed: the title and the reason. */
  failed: (title: string, reason: string) => void;
  language: () => PageLanguage;
}

export class WorkspaceSwitcher {
  private queue: Promise<void> = Promise.resolve();

  constructor(
    private shown: string,
    private readonly deps: SwitchDeps,
  ) {}

  get current(): string {
    return this.shown;
  }

  /** The service's own answer, when nothing is being switched. */
  sync(key: string): void {
    this.shown = key;
  }

  choose(key: string): Promise<void> {
    if (key === this.shown) return this.queue;
    const previous = this.shown;
    this.shown = key;
    this.deps.show(key);
    const run = async () => {
      let reason: string | null = null;
      try {
        const answer = await this.deps.setActive({ organizationId: organizationOf(key) });
        if (isRefusal(answer)) reason = refusalText(answer, this.deps.language());
      } catch {
        reason = UNREACHABLE_TITLE;
      }
      if (reason === null) return;
      // A later choice already replaced this one; only the one still shown goes back.
      if (this.shown === key) {
        this.shown = previous;
        this.deps.show(previous);
      }
      this.deps.failed(SWITCH_FAILED, reason);
    };
    this.queue = this.queue.then(run);
    return this.queue;
  }
}
