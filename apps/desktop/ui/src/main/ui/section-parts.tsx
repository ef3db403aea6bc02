// Pieces the account's settings sections share: the field style, an alert line, lists read defensively and
// a change through the service that reloads what it changed.
import { useState } from "react";
import { useServices } from "../services/context";
import { attempt } from "./attempt";

export const field = "h-8 rounded-control bg-field px-2 text-meta text-fg shadow-(--quon-fx-quiet-shadow) outline-none";
export const Alert = ({ text }: { text: string | null }) =>
  text ? (
    <p role="alert" className="text-meta text-record">
      {text}
    </p>
  ) : null;
export const listOf = <T,>(data: unknown): T[] => (Array.isArray(data) ? (data as T[]) : []);

/** A change through the service; answers the error text, or null after it reloads `key`. */
export function useChange(key: string, reader: () => Promise<unknown>) {
  const { cache } = useServices();
  const [error, setError] = useState<string | null>(null);
  const change = async (call: () => Promise<unknown>): Promise<boolean> => {
    setError(null);
    const result = await attempt(call);
    if ("error" in result) {
      setError(result.error);
      return false;
    }
    void cache.load(key, reader, true);
    return true;
  };
  return { error, setError, change };
}
