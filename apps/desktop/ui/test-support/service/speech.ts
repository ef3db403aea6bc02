// A stand-in of the real-time speech-to-text service on the stand-in service's own port: a WebSocket at
// "/transcribe-websocket" that takes only keys the stand-in service handed out (live or dictation) in the
// subprotocol pair, keeps each connection's first message and every byte it receives, plays the results a
// test sends, and on cue drops connections, answers an error or withholds its answer to a finish.
import type { IncomingMessage, Server } from "node:http";
import type { Duplex } from "node:stream";
import { WebSocketServer, type WebSocket } from "ws";

export const SPEECH_PATH = "/transcribe-websocket";
const KEY_PROTOCOL = "soniox-api-key";

export interface SpeechConnection {
  key: string;
  first: unknown;
  texts: string[];
  /** Every binary message in order. */
  chunks: Buffer[];
  /** When each binary message arrived, in milliseconds since the epoch. */
  arrivals: number[];
  finishAsked: boolean;
  closed: boolean;
}

export class StandInSpeech {
  readonly keys = new Set<string>();
  connections: SpeechConnection[] = [];
  /** Tokens answered to a finish request before `finished`. */
  finishTokens: unknown[] = [];
  /** Leaves a finish request unanswered. */
  withhold = false;
  private sockets = new Map<SpeechConnection, WebSocket>();
  private readonly wss = new WebSocketServer({
    noServer: true,
    handleProtocols: (protocols) => (protocols.has(KEY_PROTOCOL) ? KEY_PROTOCOL : false),
  });

  attach(server: Server): void {
    server.on("upgrade", (request: IncomingMessage, socket: Duplex, head: Buffer) =>
      this.upgrade(request, socket, head),
    );
  }

  reset(): void {
    for (const socket of this.sockets.values()) socket.terminate();
    this.sockets.clear();
    this.keys.clear();
    this.connections = [];
    this.finishTokens = [];
    this.withhold = false;
  }

  private upgrade(request: IncomingMessage, socket: Duplex, head: Buffer): void {
    const path = new URL(request.url ?? "/", "http://stand-in").pathname;
    const offered = String(request.headers["sec-websocket-protocol"] ?? "")
      .split(",")
      .map((p) => p.trim());
    const key = offered[0] === KEY_PROTOCOL ? (offered[1] ?? "") : "";
    if (path !== SPEECH_PATH || !this.keys.has(key)) {
      socket.end("HTTP/1.1 401 Unauthorized\r\nConnection: close\r\n\r\n");
      return;
    }
    this.wss.handleUpgrade(request, socket, head, (ws) => this.serve(ws, key));
  }

  private serve(ws: WebSocket, key: string): void {
    const connection: SpeechConnection = {
      key,
      first: null,
      texts: [],
      chunks: [],
      arrivals: [],
      finishAsked: false,
      closed: false,
    };
    this.connections.push(connection);
    this.sockets.set(connection, ws);
    ws.on("message", (data, isBinary) => {
      if (isBinary) {
        connection.chunks.push(Buffer.from(data as Buffer));
        connection.arrivals.push(Date.now());
        return;
      }
      const text = data.toString();
      connection.texts.push(text);
      if (connection.texts.length === 1) {
        try {
          connection.first = JSON.parse(text);
        } catch {
          connection.first = text;
        }
        return;
      }
      if (text === "") {
        connection.finishAsked = true;
        if (this.withhold) return;
        ws.send(JSON.stringify({ tokens: [...this.finishTokens, { text: "<fin>", is_final: true }], finished: true }));
        ws.close();
      }
    });
    ws.on("close", () => {
      connection.closed = true;
      this.sockets.delete(connection);
    });
  }

  /** Sends an answer to every open connection. */
  send(answer: unknown): number {
    for (const ws of this.sockets.values()) ws.send(JSON.stringify(answer));
    return this.sockets.size;
  }

  /** Drops every open connection without a close handshake. */
  drop(): void {
    for (const ws of this.sockets.values()) ws.terminate();
  }

  /** Answers an error to every open connection and closes it. */
  error(code: number, message: string): void {
    for (const ws of this.sockets.values()) {
      ws.send(JSON.stringify({ error_code: code, error_message: message }));
      ws.close();
    }
  }

  /** What the tests read: the connections with their bytes as base64. */
  report() {
    return this.connections.map((c) => ({
      ...c,
      chunks: undefined,
      chunkSizes: c.chunks.map((chunk) => chunk.length),
      bytes: Buffer.concat(c.chunks).toString("base64"),
    }));
  }

  close(): void {
    this.reset();
    this.wss.close();
  }
}
