// Pending line moves, one set per recording, kept for as long as the page runs while unsaved.
import { useSyncExternalStore } from "react";
import { emptyMoves, type PendingMoves } from "./speakers";

const pending = new Map<string, PendingMoves>();
const listeners = new Set<() => void>();
const EMPTY = emptyMoves();

export const movesOf = (id: string): PendingMoves => pending.get(id) ?? EMPTY;
export const hasMoves = (id: string): boolean => Object.keys(movesOf(id).moves).length > 0;
export const anyMoves = (): boolean => [...pending.keys()].some(hasMoves);

export function setMoves(id: string, moves: PendingMoves): void {
  if (Object.keys(moves.moves).length === 0 && moves.me === undefined) pending.delete(id);
  else pending.set(id, moves);
  for (const listener of [...listeners]) listener();
}

export function useMoves(id: string): PendingMoves {
  return useSyncExternalStore(
    (listener) => {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    () => movesOf(id),
  );
}

// Unsaved moves make the browser ask before the page goes.
if (typeof window !== "undefined") {
  window.addEventListener("beforeunload", (event) => {
    if (anyMoves()) event.preventDefault();
  });
}
