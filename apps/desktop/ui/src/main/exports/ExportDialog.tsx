// The export dialog of a recording: format, layout, parts, unbranded and a translation; then the steps
// with a progress that never goes down. Closing it cancels a running export.
import { useEffect, useMemo, useRef, useState } from "react";
import { Button } from "../ui/kit";
import { useServices } from "../services/context";
import { refusalText, type Refusal } from "../api/refusal";
import type { Recording } from "../api/schemas";
import { meter } from "../store/meter";
import { local } from "../store/storage";
import { pageLanguage } from "../store/settings";
import { Dialog } from "../ui/Dialog";
import { useShell } from "../ui/common";
import { browserDownload } from "../services/desktop";
import {
  Cancelled,
  EXPORT_KEY,
  EXPORT_LANGUAGES,
  EXPORT_TEXTS,
  FORMATS,
  LAYOUTS,
  PART_ORDER,
  Progress,
  initialParts,
  partsOf,
  progressAt,
  readChoices,
  realTiming,
  runExport,
  type ExportDeps,
  type Format,
  type Layout,
  type Part,
  type Step,
} from "./export";

const FORMAT_NAMES: Record<Format, string> = {
  pdf: "PDF",
  markdown: "Markdown",
  powerpoint: "Slides",
  csv: "CSV table",
};
const LAYOUT_NAMES: Record<Layout, string> = { report: "Report", editorial: "Editorial", band: "Band" };
const PART_NAMES: Record<Part, string> = {
  summary: "Summary",
  todos: "Action items",
  notes: "Notes",
  transcript: "Transcript",
  yourNotes: "Your notes",
};

async function fetchFile(url: string): Promise<Blob> {
  const response = await fetch(url);
  if (!response.ok) throw new Error(`status ${response.status}`);
  const blob = await response.blob();
  meter.count("files", 0, blob.size);
  return blob;
}

export function ExportDialog({ recording, onClose }: { recording: Recording; onClose: () => void }) {
  const { client, host } = useServices();
  const shell = useShell();
  const offered = useMemo(() => partsOf(recording), [recording]);
  const stored = useMemo(() => readChoices(local.get(EXPORT_KEY)), []);
  const [format, setFormat] = useState<Format>("pdf");
  const [layout, setLayout] = useState<Layout>(stored.layout);
  const [unbranded, setUnbranded] = useState(stored.unbranded);
  const [partsByFormat, setPartsByFormat] = useState(stored.parts);
  const [language, setLanguage] = useState("");
  const [running, setRunning] = useState<{ text: string; value: number } | null>(null);
  const [failure, setFailure] = useState<{ title: string; body: string } | null>(null);
  const abort = useRef<AbortController | null>(null);
  const parts = partsByFormat[format]
    ? PART_ORDER.filter((p) => partsByFormat[format]!.includes(p) && offered.includes(p))
    : initialParts(format, stored, offered);

  useEffect(() => () => abort.current?.abort(), []);

  const toggle = (part: Part) =>
    setPartsByFormat((all) => ({
      ...all,
      [format]: parts.includes(part)
        ? parts.filter((p) => p !== part)
        : PART_ORDER.filter((p) => p === part || parts.includes(p)),
    }));

  const start = async () => {
    setFailure(null);
    if (typeof navigator !== "undefined" && navigator.onLine === false)
      return setFailure({ title: EXPORT_TEXTS.failed, body: EXPORT_TEXTS.offline });
    local.set(EXPORT_KEY, JSON.stringify({ format, layout, parts: { ...partsByFormat, [format]: parts }, unbranded }));
    const controller = new AbortController();
    abort.current = controller;
    const progress = new Progress();
    let step: Step = "making";
    let since = Date.now();
    let translated = false;
    let text = "";
    const tick = () => setRunning({ text, value: progress.next(progressAt(step, Date.now() - since, translated)) });
    const timer = setInterval(tick, 250);
    const deps: ExportDeps = {
      exportText: (input) => client.recordings.exportText(input) as ReturnType<ExportDeps["exportText"]>,
      exportPdf: (input) => client.recordings.exportPdf(input) as ReturnType<ExportDeps["exportPdf"]>,
      exportSlides: (input) => client.recordings.exportSlides(input) as ReturnType<ExportDeps["exportSlides"]>,
      exportStatus: (input) => client.recordings.exportStatus(input) as ReturnType<ExportDeps["exportStatus"]>,
      translations: {
        list: () =>
          client.translations.list({ recordingId: recording.id }) as ReturnType<ExportDeps["translations"]["list"]>,
        request: () =>
          client.translations.request({ recordingId: recording.id, language }) as ReturnType<
            ExportDeps["translations"]["request"]
          >,
      },
      download: (url) =>
        host.saveFile ? fetchFile(url) : Promise.reject(new Error("outside the desktop the browser downloads it")),
      save: (name, blob) => (host.saveFile ? host.saveFile(name, blob) : Promise.resolve(browserDownload(name, blob))),
      openExternal: host.openExternal,
      onStep: (next, stepText) => {
        if (step === "translating" && next !== "translating") translated = true;
        step = next;
        since = Date.now();
        text = stepText;
        tick();
      },
      refusalText: (refusal: Refusal) => refusalText(refusal, pageLanguage()),
    };
    try {
      const end = await runExport(
        { id: recording.id, format, parts, layout, unbranded, language: language || null },
        deps,
        realTiming,
        controller.signal,
      );
      if ("failed" in end) {
        setFailure({ title: end.failed, body: end.body });
        return;
      }
      if (end.opened) shell.note(EXPORT_TEXTS.opened(end.saved), EXPORT_TEXTS.openedBody);
      else shell.note(host.saveFile ? EXPORT_TEXTS.saved(end.saved) : "Downloaded");
      onClose();
    } catch (reason) {
      if (!(reason instanceof Cancelled)) throw reason;
    } finally {
      clearInterval(timer);
      if (!controller.signal.aborted) setRunning(null);
    }
  };

  const close = () => {
    abort.current?.abort();
    onClose();
  };

  const busy = running !== null;
  return (
    <Dialog title="Export" name="export" onClose={close}>
      <div data-export className="flex flex-col gap-4 text-meta">
        <fieldset className="flex flex-wrap gap-2" disabled={busy}>
          <legend className="mb-1 text-soft">Format</legend>
          {FORMATS.map((f) => (
            <label
              key={f}
              className={`cursor-pointer rounded-control px-2.5 py-1 ${f === format ? "bg-chip text-fg" : "text-soft hover:bg-hover"}`}
            >
              <input
                type="radio"
                name="format"
                className="sr-only"
                checked={f === format}
                onChange={() => setFormat(f)}
              />
              {FORMAT_NAMES[f]}
            </label>
          ))}
        </fieldset>
        {format === "pdf" && (
          <label className="flex justify-between">
            <span className="text-soft">Layout</span>
            <select
              value={layout}
              disabled={busy}
              onChange={(e) => setLayout(e.target.value as Layout)}
              className="bg-transparent text-fg"
            >
              {LAYOUTS.map((l) => (
                <option key={l} value={l}>
                  {LAYOUT_NAMES[l]}
                </option>
              ))}
            </select>
          </label>
        )}
        <fieldset className="flex flex-col gap-1.5" disabled={busy}>
          <legend className="mb-1 text-soft">What goes in</legend>
          {offered.length === 0 && <p className="text-muted">Nothing is written yet.</p>}
          {offered.map((part) => (
            <label key={part} className="flex items-center gap-2 text-fg">
              <input type="checkbox" checked={parts.includes(part)} onChange={() => toggle(part)} />
              {PART_NAMES[part]}
            </label>
          ))}
        </fieldset>
        {(format === "pdf" || format === "powerpoint") && (
          <label className="flex items-center gap-2 text-fg">
            <input
              type="checkbox"
              checked={unbranded}
              disabled={busy}
              onChange={(e) => setUnbranded(e.target.checked)}
            />
            Without the logo and watermark
          </label>
        )}
        <label className="flex justify-between">
          <span className="text-soft">Language</span>
          <select
            value={language}
            disabled={busy}
            onChange={(e) => setLanguage(e.target.value)}
            className="bg-transparent text-fg"
          >
            <option value="">As written</option>
            {EXPORT_LANGUAGES.map(([code, name]) => (
              <option key={code} value={code}>
                {name}
              </option>
            ))}
          </select>
        </label>
        {running && (
          <div className="flex flex-col gap-1.5" data-export-progress>
            <span className="text-soft" aria-live="polite">
              {running.text}
            </span>
            <div
              role="progressbar"
              aria-label="Export progress"
              aria-valuemin={0}
              aria-valuemax={1}
              aria-valuenow={Number(running.value.toFixed(3))}
              className="h-1.5 overflow-hidden rounded-pill bg-chip"
            >
              <div
                className="h-full rounded-pill bg-primary"
                style={{ width: `${Math.round(running.value * 100)}%` }}
              />
            </div>
          </div>
        )}
        {failure && (
          <div role="alert" className="flex flex-col gap-0.5">
            <span className="font-medium text-record">{failure.title}</span>
            <span className="text-soft">{failure.body}</span>
          </div>
        )}
        <div className="flex justify-end gap-2">
          <Button size="sm" variant="secondary" onClick={close}>
            Cancel
          </Button>
          <Button size="sm" variant="primary" disabled={busy || parts.length === 0} onClick={() => void start()}>
            Export
          </Button>
        </div>
      </div>
    </Dialog>
  );
}
