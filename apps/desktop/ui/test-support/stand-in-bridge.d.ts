export type StandInAnswer = { json: unknown } | { error: string } | { bytes: string };

export interface StandInOptions {
  label?: string;
  answers?: Record<string, StandInAnswer>;
  hold?: string[];
  delegate?: string[];
  /** Also answers calls with raw byte bodies (recorded as { body: base64, headers }). */
  raw?: boolean;
}

export interface StandInCall {
  cmd: string;
  args: Record<string, unknown>;
}

export interface StandIn {
  calls: StandInCall[];
  commands(): string[];
  argsOf(command: string): Array<Record<string, unknown>>;
  answer(command: string, answer: StandInAnswer): void;
  release(command: string, all?: boolean): void;
  stopHolding(command: string): void;
  listening(): string[];
  emit(event: string, payload?: unknown, windowLabel?: string | null): void;
}

export function installStandIn(target: object, options?: StandInOptions): StandIn;
