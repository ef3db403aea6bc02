// A WebSocket the test plays the speech service on: it records what the page sends and lets the test
// open it, answer with text messages and close it as the service would.
export class SpeechSocket extends EventTarget {
  static readonly CONNECTING = 0;
  static readonly OPEN = 1;
  static readonly CLOSING = 2;
  static readonly CLOSED = 3;
  static readonly opened: SpeechSocket[] = [];
  readonly CONNECTING = 0;
  readonly OPEN = 1;
  readonly CLOSING = 2;
  readonly CLOSED = 3;
  readyState = SpeechSocket.CONNECTING;
  binaryType = "blob";
  readonly sent: unknown[] = [];

  constructor(
    readonly url: string,
    readonly protocols: string[],
  ) {
    super();
    SpeechSocket.opened.push(this);
  }

  send(data: unknown): void {
    this.sent.push(data);
  }

  close(): void {
    if (this.readyState === SpeechSocket.CLOSED) return;
    this.readyState = SpeechSocket.CLOSED;
    queueMicrotask(() => this.dispatchEvent(new Event("close")));
  }

  /** The service accepts the connection. */
  accept(): void {
    this.readyState = SpeechSocket.OPEN;
    this.dispatchEvent(new Event("open"));
  }

  /** The service answers with a text message. */
  answer(value: unknown): void {
    this.dispatchEvent(new MessageEvent("message", { data: JSON.stringify(value) }));
  }

  /** The service closes the connection from its side. */
  hangUp(): void {
    this.readyState = SpeechSocket.CLOSED;
    this.dispatchEvent(new Event("close"));
  }
}
