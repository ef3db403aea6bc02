import { describe, expect, it, vi } from "vitest";
import {
  Cancelled,
  DEFAULT_CHOICES,
  EXPORT_TEXTS,
  Progress,
  gaveUpText,
  initialParts,
  partsOf,
  progressAt,
  readChoices,
  runExport,
  waitForTranslation,
  type ExportDeps,
  type ExportRequest,
  type JobStatus,
  type Timing,
  type TranslationStatus,
} from "../../src/main/exports/export";
import { deliveryView, followDelivery, mailLink, sendDraft, type Delivery } from "../../src/main/exports/follow-up";
import type { Refusal } from "../../src/main/api/refusal";

/** A clock that moves only when the code waits. */
function virtualTiming() {
  let now = 0;
  const sleeps: number[] = [];
  const timing: Timing = {
    now: () => now,
    sleep: async (ms) => {
      sleeps.push(ms);
      now += ms;
    },
  };
  return { timing, sleeps, at: () => now, advance: (ms: number) => (now += ms) };
}

const recording = (over: Record<string, unknown> = {}) => ({
  summaryMarkdown: "A summary",
  actionItems: [] as Array<{ text: string; who: string | null; todoId: string | null }>,
  notesMarkdown: "  ",
  transcript: [] as Array<{ s: number; e: number; sp: number | null; t: string }>,
  liveTranscript: [{ s: 0, e: 1, sp: null, t: "hi" }],
  yourNotes: "",
  ...over,
});

describe("export choices", () => {
  it.each([
    [null, DEFAULT_CHOICES],
    ["not json", DEFAULT_CHOICES],
    [
      '{"format":"docx","layout":"poster","unbranded":"yes","parts":{"pdf":["notes","bogus","summary"],"zip":["notes"]}}',
      { ...DEFAULT_CHOICES, parts: { pdf: ["summary", "notes"] } },
    ],
    [
      '{"format":"csv","layout":"band","unbranded":true,"parts":{}}',
      { format: "csv", layout: "band", unbranded: true, parts: {} },
    ],
  ])("%s", (text, choices) => expect(readChoices(text)).toEqual(choices));

  it("offers only the parts the recording has", () => {
    expect(partsOf(recording())).toEqual(["summary", "transcript"]);
    expect(
      partsOf(
        recording({
          actionItems: [{ text: "x", who: null, todoId: null }],
          notesMarkdown: "n",
          yourNotes: "mine",
          liveTranscript: [],
        }),
      ),
    ).toEqual(["summary", "todos", "notes", "yourNotes"]);
  });

  it("a CSV export of a recording without action items ticks only the transcript", () => {
    expect(initialParts("csv", DEFAULT_CHOICES, partsOf(recording()))).toEqual(["transcript"]);
    expect(initialParts("pdf", DEFAULT_CHOICES, partsOf(recording()))).toEqual(["summary"]);
  });
});

describe("the progress", () => {
  it("never goes down across the steps", () => {
    const progress = new Progress();
    const shown: number[] = [];
    for (const translated of [true, false]) {
      for (let t = 0; t <= 600_000; t += 250) shown.push(progress.next(progressAt("translating", t, translated)));
      for (let t = 0; t <= 120_000; t += 250) shown.push(progress.next(progressAt("making", t, translated)));
      for (let t = 0; t <= 10_000; t += 250) shown.push(progress.next(progressAt("saving", t, translated)));
    }
    for (let i = 1; i < shown.length; i++) expect(shown[i]).toBeGreaterThanOrEqual(shown[i - 1]);
    expect(progressAt("translating", 0, false)).toBeCloseTo(0.03);
    expect(progressAt("making", 0, true)).toBeCloseTo(0.38);
    expect(progressAt("making", 0, false)).toBeCloseTo(0.05);
    expect(progressAt("saving", 0, false)).toBeCloseTo(0.92);
    expect(shown.at(-1)!).toBeLessThan(1);
  });
});

const status = (language: string, s: TranslationStatus["status"], readable = false): TranslationStatus => ({
  language,
  status: s,
  readable,
});

describe("the translation wait", () => {
  type Case = [string, Array<TranslationStatus[] | Refusal>, Array<TranslationStatus | Refusal>, unknown, number];
  it.each<Case>([
    ["readable at once", [[status("fr", "ready", true)]], [], { ready: true }, 0],
    [
      "missing, asked, then ready",
      [[], [status("fr", "working")], [status("fr", "ready", true)]],
      [status("fr", "queued")],
      { ready: true },
      1,
    ],
    ["the request answers readable", [[status("fr", "failed")]], [status("fr", "ready", true)], { ready: true }, 1],
    ["failed after the request", [[], [status("fr", "failed")]], [status("fr", "queued")], { gaveUp: true }, 1],
    ["missing after the request", [[], []], [status("fr", "queued")], { gaveUp: true }, 1],
    ["the request refused for the day", [[]], [{ error: "rate" }], { refused: { error: "rate" } }, 1],
  ])("%s", async (_, lists, requests, end, asked) => {
    const { timing } = virtualTiming();
    const request = vi.fn(async () => requests.shift()!);
    const waited = await waitForTranslation(
      "fr",
      { list: async () => lists.shift()!, request },
      timing,
      new AbortController().signal,
    );
    expect(waited).toEqual(end);
    expect(request).toHaveBeenCalledTimes(asked);
  });

  it("gives up after ten minutes of work, asking every 2 s", async () => {
    const { timing, sleeps, at } = virtualTiming();
    const waited = await waitForTranslation(
      "fr",
      { list: async () => [status("fr", "working")], request: async () => status("fr", "working") },
      timing,
      new AbortController().signal,
    );
    expect(waited).toEqual({ gaveUp: true });
    expect(at()).toBe(600_000);
    expect(new Set(sleeps)).toEqual(new Set([2_000]));
  });
});

function deps(over: Partial<ExportDeps> = {}) {
  const steps: string[] = [];
  const saved: Array<{ name: string; type: string }> = [];
  const opened: string[] = [];
  const d: ExportDeps = {
    exportText: async () => ({ text: "a,b", filename: "notes.csv" }),
    exportPdf: async () => ({ jobId: "job-1" }),
    exportSlides: async () => ({ jobId: "job-2" }),
    exportStatus: async () => ({ status: "done", url: "https://files.example/x.pdf", filename: "Standup.pdf" }),
    translations: { list: async () => [status("fr", "ready", true)], request: async () => status("fr", "ready", true) },
    download: async () => new Blob(["%PDF"], { type: "application/pdf" }),
    save: async (name, blob) => saved.push({ name, type: blob.type }),
    openExternal: (url) => opened.push(url),
    onStep: (_, text) => steps.push(text),
    refusalText: (r) => `refused ${r.error}`,
    ...over,
  };
  return { d, steps, saved, opened };
}

const request = (over: Partial<ExportRequest> = {}): ExportRequest => ({
  id: "r",
  format: "pdf",
  parts: ["summary"],
  layout: "report",
  unbranded: false,
  language: null,
  ...over,
});

describe("running an export", () => {
  it("a PDF job: polled every 1.2 s, downloaded and saved", async () => {
    const answers: JobStatus[] = [
      { status: "queued", url: null },
      { status: "running", url: null },
      { status: "done", url: "https://files.example/x.pdf", filename: "Standup.pdf" },
    ];
    const exportPdf = vi.fn(async () => ({ jobId: "job-1" }));
    const { d, steps, saved } = deps({ exportPdf, exportStatus: async () => answers.shift()! });
    const { timing, sleeps } = virtualTiming();
    await expect(runExport(request({ unbranded: true }), d, timing, new AbortController().signal)).resolves.toEqual({
      saved: "Standup.pdf",
    });
    expect(exportPdf).toHaveBeenCalledWith({ id: "r", parts: ["summary"], layout: "report", unbranded: true });
    expect(sleeps).toEqual([1_200, 1_200]);
    expect(steps).toEqual([EXPORT_TEXTS.pdf, EXPORT_TEXTS.saving]);
    expect(saved).toEqual([{ name: "Standup.pdf", type: "application/pdf" }]);
  });

  it("a PDF job still running after 120 s is slow", async () => {
    const { d } = deps({ exportStatus: async () => ({ status: "running", url: null }) });
    const { timing, at } = virtualTiming();
    await expect(runExport(request(), d, timing, new AbortController().signal)).resolves.toEqual({
      failed: EXPORT_TEXTS.failed,
      body: "It's taking longer than usual. Try again in a moment.",
    });
    expect(at()).toBe(120_000);
  });

  it.each<[string, Partial<ExportDeps>, ExportRequest, unknown]>([
    [
      "a failed job",
      { exportStatus: async () => ({ status: "failed", url: null }) },
      request(),
      { failed: EXPORT_TEXTS.failed, body: "Try again in a moment." },
    ],
    [
      "nothing to export",
      { exportSlides: async () => ({ error: "invalid", message: "nothing to export" }) },
      request({ format: "powerpoint" }),
      { failed: EXPORT_TEXTS.failed, body: "Tick something that's written already." },
    ],
    [
      "another refusal",
      { exportPdf: async () => ({ error: "forbidden" }) },
      request(),
      { failed: EXPORT_TEXTS.failed, body: "refused forbidden" },
    ],
    [
      "no connection",
      { exportPdf: () => Promise.reject(new Error("network")) },
      request(),
      { failed: EXPORT_TEXTS.failed, body: EXPORT_TEXTS.unreachable },
    ],
    [
      "a job without a name",
      { exportStatus: async () => ({ status: "done", url: "https://f/x" }) },
      request({ format: "powerpoint" }),
      { saved: "recording.pptx" },
    ],
    [
      "a translation refused for the day",
      { translations: { list: async () => [], request: async () => ({ error: "rate" }) } },
      request({ language: "fr" }),
      { failed: EXPORT_TEXTS.failed, body: EXPORT_TEXTS.rate },
    ],
    [
      "a translation over the limit",
      { translations: { list: async () => [], request: async () => ({ error: "limit" }) } },
      request({ language: "fr" }),
      { failed: EXPORT_TEXTS.failed, body: EXPORT_TEXTS.limit },
    ],
    [
      "a translation before the notes",
      { translations: { list: async () => [], request: async () => ({ error: "invalid" }) } },
      request({ language: "fr" }),
      { failed: EXPORT_TEXTS.failed, body: EXPORT_TEXTS.invalid },
    ],
    [
      "a translation given up",
      { translations: { list: async () => [], request: async () => status("fr", "failed") } },
      request({ language: "fr" }),
      { failed: EXPORT_TEXTS.failed, body: "Couldn't translate into French." },
    ],
    [
      "a translation into Chinese given up",
      { translations: { list: async () => [], request: async () => status("zh-CN", "failed") } },
      request({ language: "zh-CN" }),
      { failed: EXPORT_TEXTS.failed, body: "Couldn't translate into Chinese." },
    ],
  ])("%s", async (_, over, req, end) => {
    const { d } = deps(over);
    await expect(runExport(req, d, virtualTiming().timing, new AbortController().signal)).resolves.toEqual(end);
  });

  it.each([
    ["fr", "French"],
    // The name the dialog offered, not the browser's "Chinese (China)".
    ["zh-CN", "Chinese"],
    ["ja", "Japanese"],
    ["not a language", "not a language"],
  ])("the give-up names %s as %s", (code, name) => {
    expect(gaveUpText(code)).toBe(`Couldn't translate into ${name}.`);
  });

  it("a CSV export sends its parts and saves the text with its type", async () => {
    const exportText = vi.fn(async () => ({ text: "a,b", filename: "notes.csv" }));
    const { d, saved, steps } = deps({ exportText });
    await expect(
      runExport(
        request({ format: "csv", parts: ["transcript"], language: "fr" }),
        d,
        virtualTiming().timing,
        new AbortController().signal,
      ),
    ).resolves.toEqual({ saved: "notes.csv" });
    expect(exportText).toHaveBeenCalledWith({ id: "r", format: "csv", parts: ["transcript"], language: "fr" });
    expect(saved).toEqual([{ name: "notes.csv", type: "text/csv;charset=utf-8" }]);
    expect(steps).toEqual([EXPORT_TEXTS.translating, EXPORT_TEXTS.file, EXPORT_TEXTS.saving]);
  });

  it("a text export that can't be saved says so", async () => {
    const { d } = deps({ save: () => Promise.reject("Disk full.") });
    await expect(
      runExport(request({ format: "markdown" }), d, virtualTiming().timing, new AbortController().signal),
    ).resolves.toEqual({ failed: EXPORT_TEXTS.failed, body: EXPORT_TEXTS.unreachable });
  });

  it("a service file that can't be fetched opens its address instead", async () => {
    const { d, opened, saved } = deps({ download: () => Promise.reject(new Error("404")) });
    await expect(runExport(request(), d, virtualTiming().timing, new AbortController().signal)).resolves.toEqual({
      saved: "Standup.pdf",
      opened: true,
    });
    expect(opened).toEqual(["https://files.example/x.pdf"]);
    expect(saved).toEqual([]);
  });

  it("closing the dialog cancels everything after it", async () => {
    const abort = new AbortController();
    const { d, saved, opened } = deps({
      exportStatus: async () => (abort.abort(), { status: "done", url: "https://f/x", filename: "x.pdf" }),
    });
    await expect(runExport(request(), d, virtualTiming().timing, abort.signal)).rejects.toBeInstanceOf(Cancelled);
    expect(saved).toEqual([]);
    expect(opened).toEqual([]);
  });
});

describe("the follow-up e-mail", () => {
  it("opens the mail app with CR LF line ends", () => {
    const { url, copyBody } = mailLink("Next steps", "Hi all,\nthanks.\n");
    expect(copyBody).toBe(false);
    expect(url).toBe("mailto:?subject=Next%20steps&body=Hi%20all%2C%0D%0Athanks.%0D%0A");
  });

  it("a draft of 2,000 characters opens with the subject only and copies the body", () => {
    const { url, copyBody } = mailLink("Next & steps", "x".repeat(2_000));
    expect(copyBody).toBe(true);
    expect(url).toBe("mailto:?subject=Next%20%26%20steps");
  });

  it.each<[string, string, { ok: true; sendId: string | null } | Refusal | Error, unknown]>([
    ["  Hi ", " body ", { ok: true, sendId: "s1" }, { sent: "s1" }],
    [" ", "body", { ok: true, sendId: "s1" }, { error: "Write a subject and the email first." }],
    ["Hi", "body", { error: "rate" }, { error: "You've sent a few already. Try again later." }],
    ["Hi", "body", { error: "not_found" }, { error: "This recording isn't here any more." }],
    ["Hi", "body", { error: "invalid" }, { error: "Write a subject and the email first." }],
    ["Hi", "body", { error: "unavailable" }, { error: "Couldn't send it", body: "Try again, or copy it." }],
    ["Hi", "body", new Error("offline"), { error: "Couldn't send it", body: "Try again, or copy it." }],
  ])("sending %j %j", async (subject, body, answer, end) => {
    const send = vi.fn(async () => {
      if (answer instanceof Error) throw answer;
      return answer;
    });
    await expect(sendDraft(subject, body, send)).resolves.toEqual(end);
    if ("sent" in (end as object)) expect(send).toHaveBeenCalledWith("Hi", "body");
  });

  it("delivery pending at 4 s and delivered at 12 s", async () => {
    const { timing, at } = virtualTiming();
    const answers: Delivery[] = [
      { state: "pending", reason: null },
      { state: "delivered", reason: null },
    ];
    const asked: number[] = [];
    const delivery = await followDelivery(
      async () => (asked.push(at()), answers.shift()!),
      timing,
      new AbortController().signal,
    );
    expect(asked).toEqual([4_000, 12_000]);
    expect(deliveryView(delivery, "ada@example.com")).toEqual({
      title: "Delivered to ada@example.com",
      lines: ["Forward it from your inbox to send it on."],
    });
  });

  it("asks at 4, 12 and 30 s and stays on its way; an ask that never answers is given 8 s", async () => {
    const { timing, at } = virtualTiming();
    const asked: number[] = [];
    const never = () => (asked.push(at()), new Promise<Delivery>(() => {}));
    const delivery = await followDelivery(never, timing, new AbortController().signal);
    expect(asked).toEqual([4_000, 12_000, 30_000]);
    expect(delivery.state).toBe("pending");
    expect(deliveryView(delivery, "a@b.c").title).toBe("On its way to a@b.c");
  });

  it.each([
    ["bounced", "Your mail server turned it away."],
    ["suppressed", "Our mail service stopped sending to this address after an earlier bounce or spam report."],
    ["failed", "Our mail service couldn't send it."],
  ] as const)("a failed delivery, %s", (reason, line) => {
    expect(deliveryView({ state: "failed", reason }, "a@b.c")).toEqual({
      title: "It didn't reach a@b.c",
      lines: [line, "Copy it, or open it in your mail app."],
    });
  });
});
