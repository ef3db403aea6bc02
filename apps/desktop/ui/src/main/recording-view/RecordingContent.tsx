// What a written recording holds, on its screen: summary, notes, action items, the user's own notes,
// the transcript with its speakers, pictures and clips, and reading it in another language; with the
// corrections the user makes to them.
import { useEffect, useState, type ReactNode } from "react";
import { Button } from "../../recorder";
import { useServices } from "../services/context";
import { isRefusal, refusalText, UNREACHABLE_BODY } from "../api/refusal";
import { pageLanguage } from "../store/settings";
import { useShell } from "../ui/common";
import { Dialog } from "../ui/Dialog";
import { NotesText } from "../notes/NotesText";
import { summaryShapeSchema, type Recording } from "../api/schemas";
import { Translations, useTranslation } from "./Translations";
import { Pictures } from "./Pictures";
import { Transcript } from "./Transcript";
import { SpeakersPanel } from "./SpeakersPanel";
import { refreshRecording } from "./refresh";
import { openRecordingAt, takeWantedMoment, type PlayerControl } from "../ui/player-control";
import { Rating } from "../ui/Rating";

/** Runs a call; answers whether it went through, showing the refusal or failure under `title` otherwise. */
export async function attempt(
  title: string,
  call: () => Promise<unknown>,
  note: (title: string, body?: string) => void,
): Promise<boolean> {
  try {
    const answer = await call();
    if (isRefusal(answer)) {
      note(title, refusalText(answer, pageLanguage()));
      return false;
    }
    return true;
  } catch {
    note(title, UNREACHABLE_BODY);
    return false;
  }
}

function Section({
  title,
  name,
  actions,
  children,
}: {
  title: string;
  name: string;
  actions?: ReactNode;
  children: ReactNode;
}) {
  return (
    <section data-section={name} className="flex flex-col gap-2">
      <div className="flex items-center justify-between gap-2">
        <h2 className="text-summary font-semibold text-fg">{title}</h2>
        <div className="flex items-center gap-2">{actions}</div>
      </div>
      {children}
    </section>
  );
}

function RewriteSummary({ recording, onClose }: { recording: Recording; onClose: () => void }) {
  const { cache, client } = useServices();
  const shell = useShell();
  const [shape, setShape] = useState(recording.summaryShape);
  const [length, setLength] = useState<"" | "shorter" | "longer">("");
  const [focus, setFocus] = useState(recording.summaryFocus ?? "");
  const [busy, setBusy] = useState(false);
  const send = async () => {
    setBusy(true);
    const ok = await attempt(
      "Couldn't rewrite the summary",
      () =>
        client.recordings.rewriteSummary({
          id: recording.id,
          shape,
          length: length || undefined,
          focus: focus.trim() === "" ? null : focus.trim(),
        }),
      shell.note,
    );
    setBusy(false);
    if (ok) {
      refreshRecording(cache, recording.id);
      onClose();
    }
  };
  return (
    <Dialog title="Rewrite the summary" name="rewrite-summary" onClose={onClose}>
      <div className="flex flex-col gap-3 text-meta">
        <label className="flex flex-col gap-1">
          Shape
          <select
            value={shape}
            onChange={(e) => setShape(e.target.value as typeof shape)}
            className="rounded-control bg-field px-2 py-1"
          >
            {summaryShapeSchema.options.map((option) => (
              <option key={option} value={option}>
                {option.replace(/_/g, " ")}
              </option>
            ))}
          </select>
        </label>
        <label className="flex flex-col gap-1">
          Length
          <select
            value={length}
            onChange={(e) => setLength(e.target.value as typeof length)}
            className="rounded-control bg-field px-2 py-1"
          >
            <option value="">As it is</option>
            <option value="shorter">Shorter</option>
            <option value="longer">Longer</option>
          </select>
        </label>
        <label className="flex flex-col gap-1">
          Focus on
          <input
            value={focus}
            maxLength={300}
            onChange={(e) => setFocus(e.target.value)}
            className="rounded-control bg-field px-2 py-1"
          />
        </label>
        <Button variant="primary" disabled={busy} onClick={() => void send()} className="self-end">
          Rewrite
        </Button>
      </div>
    </Dialog>
  );
}

function Versions({ recording }: { recording: Recording }) {
  const { cache, client } = useServices();
  const shell = useShell();
  if (recording.versions < 1) return null;
  const restore = async (index: number) => {
    if (
      await attempt(
        "Couldn't restore that version",
        () => client.recordings.restoreVersion({ id: recording.id, index }),
        shell.note,
      )
    )
      refreshRecording(cache, recording.id);
  };
  return (
    <select
      aria-label="Restore a version"
      value=""
      onChange={(e) => e.target.value !== "" && void restore(Number(e.target.value))}
      className="rounded-control bg-field px-2 py-1 text-meta"
    >
      <option value="">Earlier versions</option>
      {Array.from({ length: recording.versions }, (_, i) => (
        <option key={i} value={i}>
          Version {i + 1}
        </option>
      ))}
    </select>
  );
}

function ActionItems({ recording, items }: { recording: Recording; items: Recording["actionItems"] }) {
  const { cache, client } = useServices();
  const shell = useShell();
  const [picked, setPicked] = useState<number[]>([]);
  if (items.length === 0) return null;
  const add = async () => {
    if (
      await attempt(
        "Couldn't add them to your to-dos",
        () => client.recordings.addActionItemsToTodos({ id: recording.id, indexes: picked }),
        shell.note,
      )
    ) {
      setPicked([]);
      refreshRecording(cache, recording.id);
      cache.invalidate("todos.");
      shell.note("Added to your to-dos");
    }
  };
  return (
    <Section
      title="Action items"
      name="actions"
      actions={
        <Button size="xs" disabled={picked.length === 0} onClick={() => void add()}>
          Add to to-dos
        </Button>
      }
    >
      <ul className="flex flex-col gap-1">
        {items.map((item, i) => (
          <li key={i} className="flex items-start gap-2">
            <input
              type="checkbox"
              aria-label={item.text}
              disabled={item.todoId !== null}
              checked={item.todoId !== null || picked.includes(i)}
              onChange={(e) => setPicked(e.target.checked ? [...picked, i] : picked.filter((p) => p !== i))}
              className="mt-1"
            />
            <span dir="auto">
              {item.text}
              {item.who && <span className="text-soft"> · {item.who}</span>}
            </span>
          </li>
        ))}
      </ul>
    </Section>
  );
}

function OwnNotes({ recording }: { recording: Recording }) {
  const { cache, client } = useServices();
  const shell = useShell();
  const [text, setText] = useState(recording.yourNotes);
  useEffect(() => setText(recording.yourNotes), [recording.yourNotes]);
  const save = async () => {
    if (
      await attempt(
        "Couldn't save your notes",
        () => client.recordings.update({ id: recording.id, yourNotes: text }),
        shell.note,
      )
    )
      refreshRecording(cache, recording.id);
  };
  return (
    <Section
      title="Your notes"
      name="your-notes"
      actions={
        text !== recording.yourNotes && (
          <Button size="xs" onClick={() => void save()}>
            Save
          </Button>
        )
      }
    >
      <textarea
        dir="auto"
        value={text}
        maxLength={100_000}
        onChange={(e) => setText(e.target.value)}
        rows={4}
        className="rounded-control bg-field p-2 text-body"
      />
    </Section>
  );
}

function Manage({ recording }: { recording: Recording }) {
  const { cache, client, router } = useServices();
  const shell = useShell();
  const [renaming, setRenaming] = useState(false);
  const [title, setTitle] = useState(recording.title);
  const [deleting, setDeleting] = useState(false);
  const [merging, setMerging] = useState(false);
  const rename = async () => {
    if (
      await attempt(
        "Couldn't rename it",
        () => client.recordings.update({ id: recording.id, title: title.trim() }),
        shell.note,
      )
    ) {
      setRenaming(false);
      refreshRecording(cache, recording.id);
    }
  };
  const remove = async () => {
    if (await attempt("Couldn't delete it", () => client.recordings.delete({ id: recording.id }), shell.note)) {
      cache.invalidate("recordings.");
      router.replace("/app/recordings");
    }
  };
  const unmerge = async () => {
    if (await attempt("Couldn't separate them", () => client.recordings.unmerge({ id: recording.id }), shell.note))
      refreshRecording(cache, recording.id);
  };
  return (
    <div className="flex flex-wrap items-center gap-2">
      {renaming ? (
        <>
          <input
            aria-label="Title"
            dir="auto"
            value={title}
            maxLength={200}
            onChange={(e) => setTitle(e.target.value)}
            className="rounded-control bg-field px-2 py-1"
          />
          <Button size="xs" variant="primary" onClick={() => void rename()}>
            Save
          </Button>
          <Button size="xs" variant="ghost" onClick={() => setRenaming(false)}>
            Cancel
          </Button>
        </>
      ) : (
        <Button size="xs" onClick={() => setRenaming(true)}>
          Rename
        </Button>
      )}
      <Button size="xs" onClick={() => setMerging(true)}>
        Merge with…
      </Button>
      {recording.mergedFrom !== undefined && (
        <Button size="xs" onClick={() => void unmerge()}>
          Separate again
        </Button>
      )}
      <Button size="xs" variant="destructive" onClick={() => setDeleting(true)}>
        Delete
      </Button>
      {deleting && (
        <Dialog title="Delete this recording?" name="delete-recording" onClose={() => setDeleting(false)}>
          <p className="text-body text-soft">Its audio, transcript and notes are deleted.</p>
          <div className="mt-4 flex justify-end gap-2">
            <Button variant="ghost" onClick={() => setDeleting(false)}>
              Keep it
            </Button>
            <Button variant="destructive" onClick={() => void remove()}>
              Delete
            </Button>
          </div>
        </Dialog>
      )}
      {merging && <MergeDialog recording={recording} onClose={() => setMerging(false)} />}
    </div>
  );
}

function MergeDialog({ recording, onClose }: { recording: Recording; onClose: () => void }) {
  const { cache, client } = useServices();
  const shell = useShell();
  const [others, setOthers] = useState<{ id: string; title: string }[]>([]);
  const [picked, setPicked] = useState<string[]>([]);
  useEffect(() => {
    client.recordings
      .list({ organizationId: recording.organizationId, limit: 100 })
      .then(
        (answer) =>
          !isRefusal(answer) && setOthers(answer.items.filter((r) => r.id !== recording.id && r.status === "ready")),
      )
      .catch((error: unknown) => console.warn("recordings not read for merging:", error));
  }, [recording.id, recording.organizationId, client]);
  const merge = async () => {
    if (
      await attempt(
        "Couldn't merge them",
        () => client.recordings.merge({ id: recording.id, ids: [recording.id, ...picked] }),
        shell.note,
      )
    ) {
      cache.invalidate("recordings.");
      onClose();
    }
  };
  return (
    <Dialog title="Merge recordings" name="merge" onClose={onClose}>
      <ul className="flex flex-col gap-1 text-meta">
        {others.map((other) => (
          <li key={other.id}>
            <label className="flex items-center gap-2">
              <input
                type="checkbox"
                checked={picked.includes(other.id)}
                disabled={!picked.includes(other.id) && picked.length >= 9}
                onChange={(e) =>
                  setPicked(e.target.checked ? [...picked, other.id] : picked.filter((p) => p !== other.id))
                }
              />
              <span dir="auto">{other.title || "Untitled"}</span>
            </label>
          </li>
        ))}
      </ul>
      <Button variant="primary" className="mt-4 self-end" disabled={picked.length === 0} onClick={() => void merge()}>
        Merge
      </Button>
    </Dialog>
  );
}

/** `ask` is the question box about this recording, which the chats own. */
export function RecordingContent({
  recording: own,
  player,
  ask,
}: {
  recording: Recording;
  player: PlayerControl;
  ask: ReactNode;
}) {
  const { router } = useServices();
  const [rewriting, setRewriting] = useState(false);
  const translation = useTranslation(own.id);
  const recording = translation.view(own);
  const cite = ({ recordingId, fromMs }: { recordingId: string; fromMs: number }) => {
    if (recordingId === own.id) player.seek({ fromMs });
    else openRecordingAt(recordingId, fromMs, (path) => router.push(path));
  };
  useEffect(() => {
    const wanted = takeWantedMoment(own.id);
    if (wanted !== null) player.seek({ fromMs: wanted });
  }, [own.id, player]);
  const written = own.status === "ready" || own.status === "failed";
  return (
    <div data-recording-content className="flex flex-col gap-6 pb-10">
      <Manage recording={own} />
      {ask}
      <Translations recordingId={own.id} state={translation} />
      {recording.summaryMarkdown !== null && recording.summaryMarkdown.trim() !== "" && (
        <Section
          title="Summary"
          name="summary"
          actions={
            <>
              <Rating kind="summary" targetId={own.id} />
              <Versions recording={own} />
              {written && (
                <Button size="xs" onClick={() => setRewriting(true)}>
                  Rewrite
                </Button>
              )}
            </>
          }
        >
          <NotesText text={recording.summaryMarkdown} onCite={cite} />
        </Section>
      )}
      {rewriting && <RewriteSummary recording={own} onClose={() => setRewriting(false)} />}
      <ActionItems recording={own} items={recording.actionItems} />
      {recording.notesMarkdown !== null && recording.notesMarkdown.trim() !== "" && (
        <Section title="Notes" name="notes">
          <NotesText text={recording.notesMarkdown} onCite={cite} />
        </Section>
      )}
      <OwnNotes recording={own} />
      <Pictures recording={own} player={player} />
      {own.transcript.length > 0 && <SpeakersPanel recording={own} player={player} />}
      <Transcript recording={own} shown={recording.transcript} player={player} />
    </div>
  );
}
