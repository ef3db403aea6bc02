// Serves the production build and opens its pages with the stand-in of the native bridge.
import { test as base, expect, type Page } from "@playwright/test";
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { mkdirSync } from "node:fs";
import { extname, join, normalize } from "node:path";
import type { AddressInfo } from "node:net";
import {
  installStandIn,
  type StandInAnswer,
  type StandInCall,
  type StandInOptions,
} from "../test-support/stand-in-bridge.js";

const dist = join(import.meta.dirname, "..", "dist");
export const screenshotDir = join(import.meta.dirname, "..", "test-results", "screenshots");
mkdirSync(screenshotDir, { recursive: true });

const types: Record<string, string> = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".woff2": "font/woff2",
};

/** The page side of a test: what the page sent, and events to send to it. */
export class Shell {
  constructor(private readonly page: Page) {}

  calls(): Promise<StandInCall[]> {
    return this.page.evaluate(() => window.__standIn.calls);
  }
  async commands(): Promise<string[]> {
    return (await this.calls()).map((call) => call.cmd);
  }
  async argsOf(command: string): Promise<Array<Record<string, unknown>>> {
    return (await this.calls()).filter((call) => call.cmd === command).map((call) => call.args);
  }
  async count(command: string): Promise<number> {
    return (await this.argsOf(command)).length;
  }
  emit(event: string, payload: unknown = null): Promise<void> {
    return this.page.evaluate(([name, value]) => window.__standIn.emit(name as string, value), [
      event,
      payload,
    ] as const);
  }
  release(command: string): Promise<void> {
    return this.page.evaluate((name) => window.__standIn.stopHolding(name), command);
  }
  answer(command: string, answer: StandInAnswer): Promise<void> {
    return this.page.evaluate(([name, value]) => window.__standIn.answer(name as string, value as StandInAnswer), [
      command,
      answer,
    ] as const);
  }
  /**
   * Lets the page's framework finish the work an event scheduled (its scheduler runs on message-channel
   * tasks, which the fake clock leaves alone): one more such task runs after everything queued before it.
   */
  settle(): Promise<void> {
    return this.page.evaluate(
      () =>
        new Promise<void>((resolve) => {
          const channel = new MessageChannel();
          channel.port1.onmessage = () => resolve();
          channel.port2.postMessage(null);
        }),
    );
  }
  /** Sends an event and lets the page finish handling it. */
  async send(event: string, payload: unknown = null): Promise<void> {
    await this.emit(event, payload);
    await this.settle();
    await this.settle();
  }
  /** Waits until the page listens to `event` (its subscriptions are made after the first paint). */
  async listening(...events: string[]): Promise<void> {
    await expect
      .poll(() => this.page.evaluate(() => window.__standIn.listening()))
      .toEqual(expect.arrayContaining(events));
  }
}

declare global {
  interface Window {
    __standIn: import("../test-support/stand-in-bridge.js").StandIn;
  }
}

export const test = base.extend<
  { open: (path: string, options?: StandInOptions) => Promise<Shell> },
  { baseUrl: string }
>({
  baseUrl: [
    async ({}, use) => {
      const server = createServer(async (request, response) => {
        const path = normalize(decodeURIComponent(new URL(request.url ?? "/", "http://x").pathname));
        try {
          const body = await readFile(join(dist, path));
          response.writeHead(200, { "Content-Type": types[extname(path)] ?? "application/octet-stream" });
          response.end(body);
        } catch {
          response.writeHead(404).end();
        }
      });
      await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
      await use(`http://127.0.0.1:${(server.address() as AddressInfo).port}`);
      await new Promise((resolve) => server.close(resolve));
    },
    { scope: "worker" },
  ],
  open: async ({ page, baseUrl }, use) => {
    await use(async (path, options = {}) => {
      await page.addInitScript({ content: `(${installStandIn.toString()})(window, ${JSON.stringify(options)});` });
      await page.goto(`${baseUrl}${path}`);
      return new Shell(page);
    });
  },
});

export { expect };

const START = new Date("2025-03-03T09:00:00Z").getTime();

/** Fake time for the page: install before the page loads, then `stop()` once it has, to move time only by hand. */
export async function fakeClock(page: Page) {
  await page.clock.install({ time: START });
  return {
    stop: async () => {
      try {
        await page.clock.pauseAt(START + 1_000);
      } catch {
        // The page took longer than the clock's first second to load (a busy machine): stop a little ahead of
        // where the clock is, then set the time the tests count from.
        for (let attempt = 0; ; attempt++) {
          const now = await page.evaluate(() => Date.now());
          try {
            await page.clock.pauseAt(now + 1_000);
            break;
          } catch (error) {
            if (attempt === 10) throw error;
          }
        }
        await page.clock.setSystemTime(START + 1_000);
      }
    },
  };
}
