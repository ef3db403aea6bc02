// Failure boundaries: a named part of the page that shows a local fallback when it fails, and reports.
import { Component, type ErrorInfo, type ReactNode } from "react";
import { Button } from "./kit";
import { report } from "../errors/reporter";
import { Robot } from "./Robot";
import { dragWindowOnPress } from "../../shell/window";
import { WindowStrip, useWindowFrame } from "./WindowChrome";

export type FallbackKind = "quiet" | "compact" | "section" | "screen" | "frame";

export const FAILURE_TEXTS = {
  title: "Something went wrong here.",
  screenBody: "The rest of Quon is fine. Try this part again.",
  screenBodyRecording: "Your recording carries on. Try this screen again.",
  frameBody: "Try again, and Quon starts over.",
  tryAgain: "Try again",
  details: "Details",
  home: "Go to Home",
} as const;

export interface FallbackProps {
  error: unknown;
  retry: () => void;
}

interface BoundaryProps {
  name: string;
  fallback?: FallbackKind | ((props: FallbackProps) => ReactNode);
  resetKey?: unknown;
  recording?: boolean;
  onHome?: () => void;
  children: ReactNode;
}

interface BoundaryState {
  error: unknown;
  failed: boolean;
  resetKey: unknown;
}

export class FailureBoundary extends Component<BoundaryProps, BoundaryState> {
  state: BoundaryState = { error: null, failed: false, resetKey: this.props.resetKey };

  static getDerivedStateFromError(error: unknown): Partial<BoundaryState> {
    return { error, failed: true };
  }

  static getDerivedStateFromProps(props: BoundaryProps, state: BoundaryState): Partial<BoundaryState> | null {
    if (props.resetKey !== state.resetKey) return { resetKey: props.resetKey, error: null, failed: false };
    return null;
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    report(error, { boundary: this.props.name, componentStack: info.componentStack ?? undefined });
  }

  private retry = () => this.setState({ error: null, failed: false });

  render(): ReactNode {
    if (!this.state.failed) return this.props.children;
    const { fallback = "section", recording, onHome } = this.props;
    const props = { error: this.state.error, retry: this.retry };
    if (typeof fallback === "function") return fallback(props);
    switch (fallback) {
      case "quiet":
        return null;
      case "compact":
        return (
          <button
            type="button"
            aria-label={FAILURE_TEXTS.tryAgain}
            className="size-8 rounded-full press shadow-(--quon-fx-quiet-shadow)"
            onClick={this.retry}
          >
            ↻
          </button>
        );
      case "screen":
        return (
          <Failure
            role="screen-failure"
            title={FAILURE_TEXTS.title}
            body={recording ? FAILURE_TEXTS.screenBodyRecording : FAILURE_TEXTS.screenBody}
            actions={
              <>
                <Button variant="primary" onClick={this.retry}>
                  {FAILURE_TEXTS.tryAgain}
                </Button>
                {onHome && (
                  <Button variant="secondary" onClick={() => (this.retry(), onHome())}>
                    {FAILURE_TEXTS.home}
                  </Button>
                )}
              </>
            }
          />
        );
      case "frame":
        return <FrameFailure />;
      default:
        return (
          <div role="status" className="flex items-center gap-3 py-2 text-meta text-soft">
            <span>{FAILURE_TEXTS.title}</span>
            <Button size="xs" variant="secondary" onClick={this.retry}>
              {FAILURE_TEXTS.tryAgain}
            </Button>
            {import.meta.env.DEV && (
              <details>
                <summary>{FAILURE_TEXTS.details}</summary>
                {String(this.state.error)}
              </details>
            )}
          </div>
        );
    }
  }
}

export function Failure({
  title,
  body,
  actions,
  role,
}: {
  title: string;
  body?: string;
  actions?: ReactNode;
  role?: string;
}) {
  return (
    <div data-failure={role} className="flex flex-1 flex-col items-center justify-center gap-3 p-10 text-center">
      <Robot expression="sad" />
      <h2 className="text-summary font-semibold text-fg">{title}</h2>
      {body && <p className="max-w-sm text-soft">{body}</p>}
      {actions && <div className="mt-2 flex gap-2">{actions}</div>}
    </div>
  );
}

/** The whole window failed: a strip to move it by and its buttons stay, so a frameless window can still be
 * moved and closed. */
function FrameFailure() {
  const frame = useWindowFrame();
  return (
    <div className="fixed inset-0 flex flex-col bg-chrome">
      {frame.decorated ? (
        <div className="h-8 shrink-0" data-drag-region onPointerDown={dragWindowOnPress} />
      ) : (
        <WindowStrip frame={frame} />
      )}
      <Failure
        title={FAILURE_TEXTS.title}
        body={FAILURE_TEXTS.frameBody}
        actions={
          <Button variant="primary" onClick={() => location.reload()}>
            {FAILURE_TEXTS.tryAgain}
          </Button>
        }
      />
    </div>
  );
}
