// Small pieces the screens share.
import { createContext, useContext, type ReactNode } from "react";
import { Button } from "./kit";
import { useServices } from "../services/context";
import { Failure } from "./boundary";
import { UNREACHABLE_BODY, UNREACHABLE_TITLE } from "../api/refusal";
import type { EntryState } from "../api/cache";

export interface NoteAction {
  label: string;
  run: () => void;
}

export interface Note {
  id: number;
  title: string;
  body?: string;
  action?: NoteAction;
}

export interface ShellActions {
  confirmStart: () => void;
  openSettings: (section?: string, row?: string) => void;
  /** Shows a short note; a lasting one stays until closed. */
  note: (title: string, body?: string, action?: NoteAction, lasting?: boolean) => void;
  workspaceId: string;
  setWorkspace: (id: string) => void;
  /** How many times the arrival greeting played; Home replays it when this grows (0: not yet). */
  arrival: number;
}

export const ShellContext = createContext<ShellActions | null>(null);
export const useShell = () => useContext(ShellContext)!;

export function Link({ to, children, className }: { to: string; children: ReactNode; className?: string }) {
  const { router } = useServices();
  return (
    <a
      href={to}
      className={className}
      onClick={(event) => {
        event.preventDefault();
        router.push(to);
      }}
    >
      {children}
    </a>
  );
}

export function NothingHere() {
  const { router } = useServices();
  return (
    <Failure
      title="Nothing here."
      body="This page doesn't exist, or it moved."
      actions={
        <Button variant="primary" onClick={() => router.push("/app")}>
          Go to Home
        </Button>
      }
    />
  );
}

export const NOT_HERE_TEXTS = {
  title: "This recording isn't here.",
  body: "It may have been deleted, or moved to a workspace you have left.",
  home: "Go to Home",
} as const;

/** A recording the service does not know (any more), or that this account no longer reaches. */
export function RecordingNotHere() {
  const { router } = useServices();
  return (
    <Failure
      title={NOT_HERE_TEXTS.title}
      body={NOT_HERE_TEXTS.body}
      actions={
        <Button variant="primary" onClick={() => router.push("/app")}>
          {NOT_HERE_TEXTS.home}
        </Button>
      }
    />
  );
}

/** What a screen shows for a cache entry that is not ready: a wait, the refusal, or the failure with a retry. */
export function Loading<T>({
  state,
  retry,
  children,
}: {
  state: EntryState<T>;
  retry: () => void;
  children: (data: T) => ReactNode;
}) {
  if (state.status === "ready") return <>{children(state.data)}</>;
  if (state.status === "loading") return <p className="text-meta text-muted">Loading…</p>;
  if (state.status === "refused") return <p className="text-meta text-soft">{state.text}</p>;
  return (
    <div className="flex flex-col gap-1 text-meta">
      <span className="text-fg">{UNREACHABLE_TITLE}</span>
      <span className="text-soft">{UNREACHABLE_BODY}</span>
      <Button size="xs" variant="secondary" onClick={retry} className="self-start">
        Try again
      </Button>
    </div>
  );
}
