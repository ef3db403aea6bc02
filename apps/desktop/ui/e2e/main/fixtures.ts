// The main page against the stand-in bridge and a stand-in of the maker's service. Each worker starts its
// own service on a free loopback port and makes a test build whose addresses point at it.
import { test as base, expect, type Page } from "@playwright/test";
import { execFileSync } from "node:child_process";
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { extname, join, normalize } from "node:path";
import type { AddressInfo } from "node:net";
import { installStandIn, type StandInOptions } from "../../test-support/stand-in-bridge.js";
import { StandInService, type ErrorReport, type Scripted } from "../../test-support/service/server";
import { Shell, screenshotDir } from "../fixtures";
import { StandInFolders, UPLOAD_COMMANDS } from "../../test-support/stand-in-folders";

const root = join(import.meta.dirname, "..", "..");
const ERROR_KEY = "0123456789abcdef0123456789abcdef";

const types: Record<string, string> = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".woff2": "font/woff2",
};

/** The test side of the stand-in service. */
export class Service {
  constructor(readonly url: string) {}

  private async post(name: string, body: unknown = {}): Promise<unknown> {
    const response = await fetch(`${this.url}/__stand-in/${name}`, { method: "POST", body: JSON.stringify(body) });
    return response.json();
  }

  reset = () => this.post("reset");
  account = (email: string, options: { password?: string; me?: object; prefs?: object; confirmed?: boolean } = {}) =>
    this.post("account", { email, ...options });
  async session(email: string): Promise<string> {
    return ((await this.post("session", { email })) as { token: string }).token;
  }
  revoke = () => this.post("revoke");
  /** Lets any e-mail address sign in with `password`, as the local test service of scripts/run does. */
  anyEmail = (password: string) => this.post("any-email", { password });
  script = (method: string, answer: Scripted) => this.post("script", { method, answer });
  errors = async () => (await this.post("errors")) as ErrorReport[];
  tokens = async () => (await this.post("tokens")) as string[];
  calls = async () => (await this.post("calls")) as Array<{ path: string; input: unknown }>;
  scriptOnce = (method: string, answers: Scripted[]) => this.post("script-once", { method, answers });
  putStatuses = (statuses: number[]) => this.post("put-statuses", { statuses });
  recording = (id: string, patch: Record<string, unknown>) => this.post("recording", { id, ...patch });
  /** A file the service made, served at <url>/files/<name>. */
  file = (name: string, bytes: Buffer) => this.post("file", { name, base64: bytes.toString("base64") });
  /** How long export jobs started from now on stay queued and running, and how they end. */
  exportTiming = (timing: { queuedMs?: number; runningMs?: number | null; outcome?: "done" | "failed" }) =>
    this.post("export-timing", timing);
  /** What follow-ups sent from now on are delivered as, and after how long. */
  followUpDelivery = (delivery: {
    afterMs?: number;
    state?: "delivered" | "failed";
    reason?: "bounced" | "suppressed" | "failed" | null;
  }) => this.post("follow-up-delivery", delivery);
  /** A recording's share link, open to the accounts of `people`. */
  share = async (recordingId: string, options: { people?: string[]; access?: "private" | "public" } = {}) =>
    (await this.post("share", { recordingId, ...options })) as { id: string; token: string };
  received = async () =>
    (await this.post("received")) as Array<{
      id: string;
      deviceId: string;
      run: number;
      seq: number;
      bytes: string;
      plain: string | null;
      error: string | null;
    }>;
}

/**
 * Builds the pages with the given settings into test-results/<name> (each worker into its own folder, so
 * builds may run side by side) and serves them with the policy the shell sends, letting them reach `service`.
 */
async function serveBuild(
  name: string,
  settings: Record<string, string>,
  service: string | null,
): Promise<{ url: string; close: () => Promise<unknown> }> {
  const outDir = join(root, "test-results", name);
  execFileSync(
    process.execPath,
    [
      join(root, "node_modules", "vite", "bin", "vite.js"),
      "build",
      "--bypass-lock",
      "--logLevel",
      "error",
      "--outDir",
      outDir,
      "--emptyOutDir",
    ],
    {
      cwd: root,
      env: { ...process.env, ...settings },
      stdio: "inherit",
    },
  );
  const policy = [
    "default-src 'self'",
    // The speech stand-in answers WebSockets on the service's port.
    service ? `connect-src 'self' ${service} ${service.replace(/^http/, "ws")}` : "connect-src 'self'",
    "script-src 'self'",
    "style-src 'self' 'unsafe-inline'",
    "font-src 'self' data:",
    "img-src 'self' data:",
    "media-src 'self' blob:",
    "frame-src 'none'",
    "object-src 'none'",
    "base-uri 'self'",
  ].join("; ");
  const server = createServer(async (request, response) => {
    const path = normalize(decodeURIComponent(new URL(request.url ?? "/", "http://x").pathname));
    try {
      const body = await readFile(join(outDir, path));
      const headers: Record<string, string> = { "Content-Type": types[extname(path)] ?? "application/octet-stream" };
      if (path.endsWith(".html")) headers["Content-Security-Policy"] = policy;
      response.writeHead(200, headers).end(body);
    } catch {
      response.writeHead(404).end();
    }
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${(server.address() as AddressInfo).port}`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

interface WorkerFixtures {
  service: Service;
  mainUrl: string;
  offlineUrl: string;
}

export interface TestFixtures {
  /** The native side's recording folders; the upload commands reach them when `openMain` gets `folders`. */
  folders: StandInFolders;
  openMain: (options?: StandInOptions & { token?: string | null; path?: string; folders?: boolean }) => Promise<Shell>;
  openOffline: (options?: StandInOptions) => Promise<Shell>;
}

export const test = base.extend<TestFixtures, WorkerFixtures>({
  service: [
    async ({}, use) => {
      const service = new StandInService();
      await use(new Service(await service.start()));
      await service.stop();
    },
    { scope: "worker" },
  ],
  mainUrl: [
    async ({ service }, use, workerInfo) => {
      const origin = new URL(service.url);
      const served = await serveBuild(
        `main-build-${workerInfo.workerIndex}`,
        {
          VITE_QUON_API_BASE: service.url,
          VITE_QUON_WEBSITE: service.url,
          VITE_QUON_ERRORS_DSN: `http://${ERROR_KEY}@${origin.host}/3`,
          VITE_QUON_SPEECH_HOST: origin.hostname,
          VITE_QUON_SPEECH_URL: `ws://${origin.host}`,
        },
        service.url,
      );
      await use(served.url);
      await served.close();
    },
    { scope: "worker" },
  ],
  offlineUrl: [
    async ({}, use, workerInfo) => {
      // The build `scripts/run` makes by default: no service base, so the page runs on its offline client.
      const served = await serveBuild(`offline-build-${workerInfo.workerIndex}`, { VITE_QUON_API_BASE: "" }, null);
      await use(served.url);
      await served.close();
    },
    { scope: "worker" },
  ],
  folders: async ({}, use) => {
    const folders = new StandInFolders();
    await use(folders);
    folders.dispose();
  },
  openMain: async ({ page, mainUrl, service, folders }, use) => {
    await service.reset();
    let exposed = false;
    let opened: Shell | null = null;
    await use(async ({ token = null, path = "/index.html", folders: withFolders = false, ...options } = {}) => {
      if (withFolders) {
        options.delegate = [...(options.delegate ?? []), ...UPLOAD_COMMANDS];
        if (!exposed)
          await page.exposeFunction("__standInDelegate", (cmd: string, args: Record<string, unknown>) =>
            folders.handle(cmd, args),
          );
        exposed = true;
      }
      const answers = {
        "plugin:credentials|get_password": { json: token },
        recording_status: { json: null },
        upload_waiting: { json: [] },
        ...(options.answers ?? {}),
      };
      await page.addInitScript({
        content: `(${installStandIn.toString()})(window, ${JSON.stringify({ ...options, answers })});`,
      });
      // A signed-in user of these tests went through the welcome flow before.
      if (token) await page.addInitScript(() => localStorage.setItem("quon:onboarded", "1"));
      await page.goto(`${mainUrl}${path}`);
      const shell = new Shell(page);
      // The prompt and island pages have contracts of their own.
      opened = path === "/index.html" ? shell : null;
      return shell;
    });
    // Over every page test: the page sends only the commands of its contract with the native half.
    if (opened && !page.isClosed())
      expect(strayCommands(await (opened as Shell).commands().catch(() => []))).toEqual([]);
  },
  openOffline: async ({ page, offlineUrl }, use) => {
    await use(async (options = {}) => {
      const answers = { recording_status: { json: null }, upload_waiting: { json: [] }, ...(options.answers ?? {}) };
      await page.addInitScript({
        content: `(${installStandIn.toString()})(window, ${JSON.stringify({ ...options, answers })});`,
      });
      await page.goto(`${offlineUrl}/index.html`);
      return new Shell(page);
    });
  },
});

export { expect, screenshotDir };

// The commands of the page's contract with the native half, and the shell's plug-ins it uses.
const CONTRACT = new Set([
  "start_recording",
  "stop_recording",
  "pause_recording",
  "recording_status",
  "device_id",
  "seal_recording_key",
  "upload_waiting",
  "upload_kept",
  "upload_forget",
  "upload_mark",
  "upload_piece",
  "save_download",
  "update_status",
  "update_install",
  "meeting_settings",
  "set_meeting_settings",
  "permission_status",
  "permission_request",
  "permission_settings",
  "location_now",
]);
const PLUGINS =
  /^plugin:(event\|(listen|unlisten)|credentials\|(get|set|delete)_password|opener\|(open_url|reveal_item_in_dir)|window\|(is_decorated|is_maximized|is_fullscreen|minimize|toggle_maximize|close|set_focus|start_dragging))$/;

/** The commands sent that are neither in the page's contract nor one of its plug-in calls. */
export const strayCommands = (commands: string[]): string[] =>
  commands.filter((command) => !CONTRACT.has(command) && !PLUGINS.test(command));

export async function shoot(page: Page, name: string): Promise<void> {
  for (const scheme of ["light", "dark"] as const) {
    await page.emulateMedia({ colorScheme: scheme });
    // The theme's colours change over a transition; the shot waits for it to end.
    await page.waitForFunction(() => document.getAnimations().every((animation) => animation.playState !== "running"));
    await page.screenshot({ path: join(screenshotDir, `main-${name}-${scheme}.png`), animations: "disabled" });
  }
  await page.emulateMedia({ colorScheme: "light" });
}

export { startedOf } from "../../test-support/recording-started";

/** The page's console lines and uncaught errors from now on. */
export function consoleLines(page: Page): string[] {
  const lines: string[] = [];
  page.on("console", (message) => lines.push(message.text()));
  page.on("pageerror", (error) => lines.push(`${error.name}: ${error.message}\n${error.stack ?? ""}`));
  return lines;
}

/** Fails when one of `secrets` is in a console line, an error report the stand-in received, or the page's storage. */
export async function expectKeptSecret(
  page: Page,
  service: Service,
  lines: string[],
  secrets: string[],
): Promise<void> {
  expect(secrets.length).toBeGreaterThan(0);
  const reports = (await service.errors()).map((report) => JSON.stringify(report));
  const storage = await page.evaluate(() => [
    JSON.stringify({ ...localStorage }),
    JSON.stringify({ ...sessionStorage }),
  ]);
  for (const secret of secrets) {
    expect(secret.length).toBeGreaterThan(8);
    expect(lines.filter((line) => line.includes(secret))).toEqual([]);
    expect(reports.filter((report) => report.includes(secret))).toEqual([]);
    expect(storage.filter((kept) => kept.includes(secret))).toEqual([]);
  }
}
