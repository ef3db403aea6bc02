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
  type FileType,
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

/** A chosen file as the job sends it; its length is read afterwards. */
const jobFile = (f: { file: File; name: string; size: number; lastModified: number; mime: FileType }): JobFile => ({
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
});

/** What the dialog shows beside the job itself, which the sending changes in place. */
interface DialogState {
  /** Grows when the job changed, to show it again. */
  version: number;
  leftOut: LeftOut[];
  titleEdited: boolean;
  /** The question whether to stop an import that made its recording. */
  asking: boolean;
  /** Lengths being read from the files' metadata; sending waits for them. */
  reading: number;
}

type DialogAction =
  | { type: "jobChanged" }
  | { type: "readingStarted" }
  | { type: "readingEnded"; leftOut: LeftOut[] }
  | { type: "titleEdited" }
  | { type: "asking"; asking: boolean };

const FIRST_STATE: DialogState = { version: 0, leftOut: [], titleEdited: false, asking: false, reading: 0 };

function dialogReducer(state: DialogState, action: DialogAction): DialogState {
  switch (action.type) {
    case "jobChanged":
      return { ...state, version: state.version + 1 };
    case "readingStarted":
      return { ...state, version: state.version + 1, reading: state.reading + 1 };
    case "readingEnded":
      return { ...state, version: state.version + 1, reading: state.reading - 1, leftOut: action.leftOut };
    case "titleEdited":
      return { ...state, version: state.version + 1, titleEdited: true };
    case "asking":
      return { ...state, asking: action.asking };
  }
}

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
  const [{ leftOut, titleEdited, asking, reading }, dispatch] = useReducer(dialogReducer, FIRST_STATE);
  const redraw = () => dispatch({ type: "jobChanged" });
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
    const made = added.map(jobFile);
    current.files.push(...made);
    if (!titleEdited && current.files.length > 0) current.title = titleFrom(current.files[0].name);
    dispatch({ type: "readingStarted" });
    const lengths = await Promise.all(added.map((f) => readMediaLength(f.file, f.mime.startsWith("video/"))));
    const tooLong: LeftOut[] = [];
    made.forEach((file, i) => {
      file.durationMs = lengths[i];
      if (lengths[i] !== null && lengths[i]! > MAX_MS) {
        current.files = current.files.filter((f) => f !== file);
        tooLong.push("length");
      }
    });
    dispatch({ type: "readingEnded", leftOut: [...out, ...tooLong] });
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
    dispatch({ type: "asking", asking: false });
    abort.current?.abort();
    if (!sending) await drop();
    onClose();
  };

  const close = () => {
    if (current.made && current.phase !== "done") return dispatch({ type: "asking", asking: true });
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
        <LeftOutNotes leftOut={leftOut} />
        {count > 0 && (
          <label className="flex flex-col gap-1">
            <span className="text-soft">Title</span>
            <input
              value={current.title}
              maxLength={200}
              disabled={sending}
              onChange={(e) => {
                current.title = e.target.value;
                dispatch({ type: "titleEdited" });
              }}
              className="h-8 rounded-control bg-field px-2 text-fg shadow-(--quon-fx-quiet-shadow) outline-none"
            />
          </label>
        )}
        <FileRows
          files={current.files}
          locked={locked}
          move={move}
          remove={(index) => {
            current.files.splice(index, 1);
            redraw();
          }}
        />
        {sending && <p aria-live="polite" className="text-soft">{`Sending · ${progressPercent(current.files)}%`}</p>}
        {current.error && (
          <p role="alert" className="text-record">
            {current.error}
          </p>
        )}
        {asking && (
          <StopQuestion stop={() => void stop()} keepGoing={() => dispatch({ type: "asking", asking: false })} />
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

/** Why chosen files were left out. */
function LeftOutNotes({ leftOut }: { leftOut: LeftOut[] }) {
  return leftOutNotes(leftOut).map((note) => (
    <div key={note.body} role="status" data-left-out className="flex flex-col">
      <span className="font-medium text-fg">{note.title}</span>
      <span className="text-soft">{note.body}</span>
    </div>
  ));
}

/** The chosen files in their order, moved and removed until the import made its recording. */
function FileRows({
  files,
  locked,
  move,
  remove,
}: {
  files: JobFile[];
  locked: boolean;
  move: (index: number, by: number) => void;
  remove: (index: number) => void;
}) {
  return (
    <ol className="flex flex-col gap-1">
      {files.map((file, index) => (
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
                  disabled={index === files.length - 1}
                  onClick={() => move(index, 1)}
                >
                  ↓
                </Button>
                <Button size="xs" variant="secondary" aria-label={`Remove ${file.name}`} onClick={() => remove(index)}>
                  Remove
                </Button>
              </>
            )}
          </span>
        </li>
      ))}
    </ol>
  );
}

/** Asks whether to stop an import whose recording the service already made. */
function StopQuestion({ stop, keepGoing }: { stop: () => void; keepGoing: () => void }) {
  return (
    <div
      role="alertdialog"
      aria-label={IMPORT_TEXTS.stopTitle}
      className="flex flex-col gap-2 rounded-control p-3 shadow-(--quon-fx-quiet-shadow)"
    >
      <span className="font-medium text-fg">{IMPORT_TEXTS.stopTitle}</span>
      <span className="text-soft">{IMPORT_TEXTS.stopBody}</span>
      <div className="flex gap-2">
        <Button size="sm" variant="destructive" onClick={stop}>
          Stop import
        </Button>
        <Button size="sm" variant="secondary" onClick={keepGoing}>
          Keep going
        </Button>
      </div>
    </div>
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
