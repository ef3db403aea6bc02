// The page side of the native shell: calls into the native half and events out of it.
// The wire protocol is written down in docs/shell-bridge.md; keep the two in step.
import { ignoring } from "./ignored";
import { errorText } from "./error-text";

/** The object the shell injects at document start; this module adds `dispatch` to it. */
export interface ShellGlobal {
  label: string;
  dispatch?: (event: string, payload: unknown, target?: string | null) => void;
}

interface ReplyHandler {
  postMessage(message: string): Promise<unknown>;
}

declare global {
  interface Window {
    __quonShell?: ShellGlobal;
    webkit?: { messageHandlers?: Record<string, ReplyHandler | undefined> };
  }
}

/** Name of the script message handler that answers calls. */
export const MESSAGE_HANDLER = "quon";
/** Origin of the custom scheme that carries calls with raw byte bodies. */
export const IPC_ORIGIN = "quon-ipc://localhost";

/** A call's body as raw bytes instead of JSON arguments. */
export type RawBody = Uint8Array | ArrayBuffer | Blob;

export interface InvokeOptions {
  /** Request headers sent with a raw byte body (for instance "x-file-name"). */
  headers?: Record<string, string>;
}

export interface ShellEvent<T> {
  event: string;
  payload: T;
}

export type EventHandler<T> = (event: ShellEvent<T>) => void;
export type Unsubscribe = () => void;

type Envelope = { ok: true; json: unknown } | { ok: true; bytes: string } | { ok: false; error: string };

function shellGlobal(): ShellGlobal | undefined {
  const candidate = (globalThis as { __quonShell?: unknown }).__quonShell;
  return typeof candidate === "object" && candidate !== null ? (candidate as ShellGlobal) : undefined;
}

/** True when the page runs inside the shell (the shell's marker is on the global object). */
export const inShell: boolean = shellGlobal() !== undefined;

/** The label of the page's own window, from the shell's page metadata; "" outside the shell. */
export function windowLabel(): string {
  return shellGlobal()?.label ?? "";
}

function isRawBody(args: unknown): args is RawBody {
  return (
    args instanceof Uint8Array || args instanceof ArrayBuffer || (typeof Blob !== "undefined" && args instanceof Blob)
  );
}

function decodeBase64(text: string): Uint8Array {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

function openEnvelope(reply: unknown): unknown {
  if (typeof reply !== "string") throw "Malformed shell answer.";
  let envelope: Envelope;
  try {
    envelope = JSON.parse(reply) as Envelope;
  } catch {
    throw "Malformed shell answer.";
  }
  if (typeof envelope !== "object" || envelope === null) throw "Malformed shell answer.";
  if (envelope.ok === false) throw typeof envelope.error === "string" ? envelope.error : "Malformed shell answer.";
  if (envelope.ok === true && "json" in envelope) return envelope.json;
  if (envelope.ok === true && "bytes" in envelope && typeof envelope.bytes === "string")
    return decodeBase64(envelope.bytes);
  throw "Malformed shell answer.";
}

async function invokeJson(command: string, args: unknown): Promise<unknown> {
  const handler = (globalThis as { webkit?: Window["webkit"] }).webkit?.messageHandlers?.[MESSAGE_HANDLER];
  if (!handler) throw "Not running inside the Quon shell.";
  let reply: unknown;
  try {
    reply = await handler.postMessage(JSON.stringify({ cmd: command, args: args ?? {} }));
  } catch (reason) {
    throw errorText(reason);
  }
  return openEnvelope(reply);
}

async function invokeRaw(command: string, body: RawBody, headers: Record<string, string>): Promise<unknown> {
  let response: Response;
  try {
    // WebKitGTK crashes the program when the shell reads a Blob-backed body of its scheme: a Blob goes as
    // its bytes.
    const bytes = typeof Blob !== "undefined" && body instanceof Blob ? await body.arrayBuffer() : body;
    response = await fetch(`${IPC_ORIGIN}/${encodeURIComponent(command)}`, {
      method: "POST",
      body: bytes as BodyInit,
      headers: { "Content-Type": "application/octet-stream", ...headers },
    });
  } catch (reason) {
    throw errorText(reason);
  }
  if (!response.ok) throw await response.text();
  const type = response.headers.get("Content-Type") ?? "";
  if (type.startsWith("application/json")) return response.json();
  return new Uint8Array(await response.arrayBuffer());
}

/**
 * Calls a shell command. `args` is a JSON object, or raw bytes for the commands that take a byte body.
 * Answers the command's JSON answer (or a Uint8Array for a raw byte answer); rejects with the error text.
 */
export function invoke<T = unknown>(command: string, args?: unknown, options: InvokeOptions = {}): Promise<T> {
  const call = isRawBody(args) ? invokeRaw(command, args, options.headers ?? {}) : invokeJson(command, args);
  return call as Promise<T>;
}

interface Listener {
  event: string;
  handler: EventHandler<unknown>;
}

const listeners = new Map<number, Listener>();
let nextListenerId = 1;

function dispatch(event: string, payload: unknown): void {
  for (const listener of [...listeners.values()]) {
    if (listener.event !== event) continue;
    try {
      listener.handler({ event, payload });
    } catch (error) {
      // One failing handler must not keep the event from the others.
      console.error(error);
    }
  }
}

{
  const shell = shellGlobal();
  if (shell) shell.dispatch = dispatch;
}

/**
 * Subscribes to an event from any source. Answers, once the shell has registered the subscription,
 * a function that ends it. Events that arrive meanwhile are already delivered.
 */
export async function listen<T>(event: string, handler: EventHandler<T>): Promise<Unsubscribe> {
  const id = nextListenerId++;
  listeners.set(id, { event, handler: handler as EventHandler<unknown> });
  try {
    await invoke("plugin:event|listen", { event, handler: id });
  } catch (reason) {
    listeners.delete(id);
    throw reason;
  }
  return () => {
    if (!listeners.delete(id)) return;
    invoke("plugin:event|unlisten", { event, eventId: id }).catch(ignoring("unlisten"));
  };
}
