// Counts the speech-to-text WebSockets as "live" traffic. Installed the first time a live transcription
// or a dictation connects: it replaces the page's WebSocket constructor by one that counts every message
// of connections to the speech host or a subdomain of it.
import { SPEECH_HOST } from "../api/config";
import { meter, type NetworkMeter } from "./meter";
import { logIgnored } from "../../shell/ignored";

const encoder = new TextEncoder();

export function messageBytes(data: unknown): number {
  if (typeof data === "string") return encoder.encode(data).length;
  if (data instanceof ArrayBuffer) return data.byteLength;
  if (ArrayBuffer.isView(data)) return data.byteLength;
  if (typeof Blob !== "undefined" && data instanceof Blob) return data.size;
  return 0;
}

export function isSpeechHost(url: string | URL, host: string): boolean {
  let name: string;
  try {
    name = new URL(url).hostname.toLowerCase();
  } catch (reason) {
    logIgnored("socket address", reason);
    return false;
  }
  const domain = host.toLowerCase();
  return name === domain || name.endsWith(`.${domain}`);
}

let installed = false;

export function installWebSocketMeter(
  target: { WebSocket: typeof WebSocket } = globalThis,
  counter: NetworkMeter = meter,
  host = SPEECH_HOST,
): void {
  if (installed) return;
  installed = true;
  const Original = target.WebSocket;
  class CountedWebSocket extends Original {
    constructor(url: string | URL, protocols?: string | string[]) {
      super(url, protocols);
      if (!isSpeechHost(url, host)) return;
      this.addEventListener("message", (event) => counter.count("live", 0, messageBytes(event.data)));
      const send = this.send.bind(this);
      this.send = (data) => {
        counter.count("live", messageBytes(data), 0);
        send(data);
      };
    }
  }
  target.WebSocket = CountedWebSocket;
}
