// "Import a recording": choose audio or video files, order them, and send them sealed as one new
// recording; and "Add a recording" to an existing one.
import { useEffect, useReducer, useRef, useState } from "react";
import { Button } from "../ui/kit";
import { useServices } from "../services/context";
import { refusalText, type Refusal } from "../api/refusal";
import { meter } from "../store/meter";
import { pageLanguage } from "../store/settings";
import { isRecording } from "../recording/driver";
import { Dialog } from "../ui/Dialog";
import { useShell } from "../ui/common";
import { realTiming } from "../api/timing";
import {
  ADD_TEXTS,
  IMPORT_TEXTS,
  MAX_MS,
  PICKER_ACCEPT,
  addFileTo,
  choose,
  isStopped,
  leftOutNotes,
  newJob,
  progressPercent,
  sendImport,
  stopImport,
  titleFrom,
  type ImportDeps,
  type Job,
  type JobFile,
  type LeftOut,
} from "./import";
import { putWithProgress, readBytes, readMediaLength } from "./media";

const display = (refusal: Refusal) => refusalText(refusal, pageLanguage());
const put: ImportDeps["put"] = (url, headers, body, progress, signal) =>
  putWithProgress(url, headers, body, progress, signal, (n) => meter.count("files", n, 0));
const fileKey = (file: File) => `${file.name}|${file.size}|${file.lastModified}`;

export function ImportButton() {
  const shell = useShell();
  const [open, setOpen] = useState(false);
  const start = () => {
    if (isRecording()) return shell.note(IMPORT_TEXTS.recording);
    setOpen(true);
  };
  return (
    <>
      <Button variant="secondary" onClick={start}>
        Import a recording
      </Button>
      {open && <ImportDialog onClose={() => setOpen(false)} />}
    </>
  );
}

function ImportDialog({ onClose }: { onClose: () => void }) {
  const { cache, client, router } = useServices();
  const shell = useShell();
  const job = useRef<Job>(newJob(shell.workspaceId === "personal" ? null : shell.workspaceId));
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const [leftOut, setLeftOut] = useState<LeftOut[]>([]);
  const [titleEdited, setTitleEdited] = useState(false);
  const [asking, setAsking] = useState(false);
  // Lengths being read from the files' metadata; sending waits for them.
  const [reading, setReading] = useState(0);
  const abort = useRef<AbortController | null>(null);
  const open = useRef(true);
  const current = job.current;
  const sending = current.phase === "sending" || current.phase === "starting";

  useEffect(() => {
    const onLeave = (event: BeforeUnloadEvent) => {
      if (job.current.phase === "sending" || job.current.phase === "starting") event.preventDefault();
    };
    window.addEventListener("beforeunload", onLeave);
    return () => {
      open.current = false;
      window.removeEventListener("beforeunload", onLeave);
    };
  }, []);

  const pick = async (list: FileList | null) => {
    if (!list) return;
    const files = [...list];
    const { added, leftOut: out } = choose(
      current.files,
      files.map((file) => ({
        name: file.name,
        size: file.size,
        lastModified: file.lastModified,
        type: file.type,
        file,
      })),
    );
    const made: JobFile[] = added.map((f) => ({
      key: fileKey(f.file),
      name: f.name,
      size: f.size,
      lastModified: f.lastModified,
      mime: f.mime,
      durationMs: null,
      state: "waiting",
      sent: 0,
      total: 0,
      read: () => readBytes(f.file),
    }));
    current.files.push(...made);
    if (!titleEdited && current.files.length > 0) current.title = titleFrom(current.files[0].name);
    redraw();
    setReading((n) => n + 1);
    const lengths = await Promise.all(added.map((f) => readMediaLength(f.file, f.mime.startsWith("video/"))));
    const tooLong: LeftOut[] = [];
    made.forEach((file, i) => {
      file.durationMs = lengths[i];
      if (lengths[i] !== null && lengths[i]! > MAX_MS) {
        current.files = current.files.filter((f) => f !== file);
        tooLong.push("length");
      }
    });
    setLeftOut([...out, ...tooLong]);
    setReading((n) => n - 1);
    redraw();
  };

  const move = (index: number, by: number) => {
    const files = current.files;
    const [file] = files.splice(index, 1);
    files.splice(index + by, 0, file);
    if (!titleEdited) current.title = titleFrom(files[0].name);
    redraw();
  };

  const send = async () => {
    const controller = new AbortController();
    abort.current = controller;
    const deps: ImportDeps = {
      accountKey: () => client.keys.current() as ReturnType<ImportDeps["accountKey"]>,
      importAudio: (input) => client.recordings.importAudio(input as never) as ReturnType<ImportDeps["importAudio"]>,
      finishImport: (input) => client.recordings.finishImport(input),
      put,
      refusalText: display,
      onChange: redraw,
    };
    try {
      const end = await sendImport(current, deps, realTiming, controller.signal);
      redraw();
      if (end.phase !== "done") return;
      cache.invalidate("recordings.");
      const path = `/app/recordings/${encodeURIComponent(end.recordingId!)}`;
      if (open.current) {
        onClose();
        router.push(path);
      } else {
        shell.note(
          "Transcribing your recording",
          end.title.trim() || end.files[0].name,
          { label: "Open", run: () => router.push(path) },
          true,
        );
      }
    } catch (reason) {
      if (!isStopped(reason)) throw reason;
      // Stopped while sending: a service recording made meanwhile goes too.
      await drop();
    }
  };

  /** Deletes the job's service recording once, when it was made. */
  const dropped = useRef(false);
  const drop = async () => {
    if (dropped.current) return;
    dropped.current = true;
    await stopImport(current, (input) => client.recordings.delete(input));
  };

  const stop = async () => {
    setAsking(false);
    abort.current?.abort();
    if (!sending) await drop();
    onClose();
  };

  const close = () => {
    if (current.made && current.phase !== "done") return setAsking(true);
    abort.current?.abort();
    onClose();
  };

  const count = current.files.length;
  const locked = current.made || sending;
  return (
    <Dialog title="Import a recording" name="import" onClose={close}>
      <div data-import className="flex flex-col gap-3 text-meta">
        {!locked && (
          <label className="flex flex-col gap-1">
            <span className="text-soft">Audio or video files</span>
            <input
              type="file"
              multiple
              accept={PICKER_ACCEPT}
              aria-label="Choose files"
              onChange={(e) => void pick(e.target.files).then(() => (e.target.value = ""))}
            />
          </label>
        )}
        {leftOutNotes(leftOut).map((note) => (
          <div key={note.body} role="status" data-left-out className="flex flex-col">
            <span className="font-medium text-fg">{note.title}</span>
            <span className="text-soft">{note.body}</span>
          </div>
        ))}
        {count > 0 && (
          <label className="flex flex-col gap-1">
            <span className="text-soft">Title</span>
            <input
              value={current.title}
              maxLength={200}
              disabled={sending}
              onChange={(e) => {
                current.title = e.target.value;
                setTitleEdited(true);
                redraw();
              }}
              className="h-8 rounded-control bg-field px-2 text-fg shadow-(--quon-fx-quiet-shadow) outline-none"
            />
          </label>
        )}
        <ol className="flex flex-col gap-1">
          {current.files.map((file, index) => (
            <li key={file.key} data-file={file.state} className="flex items-center justify-between gap-2">
              <span className="truncate text-fg">{file.name}</span>
              <span className="flex shrink-0 items-center gap-1">
                <span className="text-muted">{file.state}</span>
                {!locked && (
                  <>
                    <Button
                      size="xs"
                      variant="secondary"
                      aria-label={`Move ${file.name} up`}
                      disabled={index === 0}
                      onClick={() => move(index, -1)}
                    >
                      ↑
                    </Button>
                    <Button
                      size="xs"
                      variant="secondary"
                      aria-label={`Move ${file.name} down`}
                      disabled={index === count - 1}
                      onClick={() => move(index, 1)}
                    >
                      ↓
                    </Button>
                    <Button
                      size="xs"
                      variant="secondary"
                      aria-label={`Remove ${file.name}`}
                      onClick={() => {
                        current.files.splice(index, 1);
                        redraw();
                      }}
                    >
                      Remove
                    </Button>
                  </>
                )}
              </span>
            </li>
          ))}
        </ol>
        {sending && <p aria-live="polite" className="text-soft">{`Sending · ${progressPercent(current.files)}%`}</p>}
        {current.error && (
          <p role="alert" className="text-record">
            {current.error}
          </p>
        )}
        {asking && (
          <div
            role="alertdialog"
            aria-label={IMPORT_TEXTS.stopTitle}
            className="flex flex-col gap-2 rounded-control p-3 shadow-(--quon-fx-quiet-shadow)"
          >
            <span className="font-medium text-fg">{IMPORT_TEXTS.stopTitle}</span>
            <span className="text-soft">{IMPORT_TEXTS.stopBody}</span>
            <div className="flex gap-2">
              <Button size="sm" variant="destructive" onClick={() => void stop()}>
                Stop import
              </Button>
              <Button size="sm" variant="secondary" onClick={() => setAsking(false)}>
                Keep going
              </Button>
            </div>
          </div>
        )}
        <div className="flex justify-end gap-2">
          <Button size="sm" variant="secondary" onClick={close}>
            {current.made ? "Stop" : "Cancel"}
          </Button>
          <Button
            size="sm"
            variant="primary"
            disabled={count === 0 || sending || reading > 0}
            onClick={() => void send()}
          >
            {count > 1 ? `Transcribe ${count} files` : "Transcribe"}
          </Button>
        </div>
      </div>
    </Dialog>
  );
}

/** "Add a recording" on a recording's screen: one file, sealed with the recording's own key. */
export function AddFileButton({ id }: { id: string }) {
  const { cache, client } = useServices();
  const shell = useShell();
  const input = useRef<HTMLInputElement>(null);
  const [busy, setBusy] = useState(false);
  const add = async (file: File | undefined) => {
    if (!file) return;
    setBusy(true);
    const end = await addFileTo(
      id,
      {
        name: file.name,
        size: file.size,
        lastModified: file.lastModified,
        type: file.type,
        read: () => readBytes(file),
      },
      {
        playbackKey: (i) =>
          client.recordings.playbackKey(i) as ReturnType<Parameters<typeof addFileTo>[2]["playbackKey"]>,
        addFile: (i) => client.recordings.addFile(i as never) as ReturnType<Parameters<typeof addFileTo>[2]["addFile"]>,
        finishAddFile: (i) => client.recordings.finishAddFile(i),
        put,
        readLength: () => readMediaLength(file, file.type.startsWith("video/")),
        refusalText: display,
        onAdding: () => shell.note(ADD_TEXTS.adding, file.name),
      },
      new AbortController().signal,
    );
    setBusy(false);
    if ("added" in end) {
      cache.invalidate("recordings.");
      shell.note(ADD_TEXTS.added);
    } else shell.note(end.title, end.body, undefined, true);
  };
  return (
    <>
      <input
        ref={input}
        type="file"
        accept={PICKER_ACCEPT}
        className="hidden"
        aria-label="Choose a file to add"
        onChange={(e) => void add(e.target.files?.[0]).then(() => (e.target.value = ""))}
      />
      <Button size="sm" variant="secondary" disabled={busy} onClick={() => input.current?.click()}>
        Add a recording
      </Button>
    </>
  );
}
