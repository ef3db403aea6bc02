// The transcript with its speakers, and "Who said this?": moving lines to another voice, to someone
// new or to the user, saved together.
import { useState } from "react";
import { Button } from "../../recorder";
import { useServices } from "../services/context";
import { isRefusal, refusalText, UNREACHABLE_BODY } from "../api/refusal";
import { pageLanguage } from "../store/settings";
import { useShell } from "../ui/common";
import { formatElapsed } from "../../recorder";
import type { Recording, Segment } from "../api/schemas";
import {
  afterSave,
  lineKey,
  moveLines,
  moveToMe,
  moveToSomeoneNew,
  movesSaveBody,
  resolveNullable,
  speakerLabel,
  voiceList,
  withMoves,
  SPEAKER_TEXTS,
} from "./speakers";
import { movesOf, setMoves, useMoves } from "./moves-store";
import { refreshRecording } from "./refresh";
import type { PlayerControl } from "../ui/player-control";

export function Transcript({
  recording,
  shown,
  player,
}: {
  recording: Recording;
  shown: Segment[];
  player: PlayerControl;
}) {
  const { cache, client } = useServices();
  const shell = useShell();
  const pending = useMoves(recording.id);
  const [picked, setPicked] = useState<string[]>([]);
  const [newName, setNewName] = useState("");
  const [saving, setSaving] = useState(false);
  const translated = shown !== recording.transcript;
  const canMove =
    (recording.status === "ready" || recording.status === "failed") && recording.transcript.length > 0 && !translated;
  const known = {
    transcript: recording.transcript,
    merges: recording.merges,
    speakerNames: recording.speakerNames,
    me: recording.me,
  };
  const moved = withMoves(known, pending);
  const lines = translated ? shown : moved.transcript;
  const voices = voiceList(lines, { names: moved.names, merges: recording.merges, me: moved.me });
  const pickedLines = recording.transcript.filter((segment) => picked.includes(lineKey(segment)));
  const unsaved = Object.keys(pending.moves).length > 0;
  if (lines.length === 0) return null;

  const apply = (next: typeof pending) => {
    setMoves(recording.id, next);
    setPicked([]);
  };
  const save = async () => {
    const sent = movesOf(recording.id);
    setSaving(true);
    try {
      const answer = await client.recordings.setSpeakers(movesSaveBody(recording.id, sent));
      if (isRefusal(answer)) {
        if (answer.error === "invalid") {
          refreshRecording(cache, recording.id);
          shell.note(SPEAKER_TEXTS.movesFailed, SPEAKER_TEXTS.wordsChanged);
        } else shell.note(SPEAKER_TEXTS.movesFailed, refusalText(answer, pageLanguage()));
        return;
      }
      setMoves(recording.id, afterSave(sent, movesOf(recording.id)));
      refreshRecording(cache, recording.id);
      const hadNotes = (recording.notesMarkdown ?? "").trim() !== "" || (recording.summaryMarkdown ?? "").trim() !== "";
      shell.note(SPEAKER_TEXTS.movesSaved, hadNotes ? SPEAKER_TEXTS.movesSavedBody : undefined);
    } catch {
      shell.note(SPEAKER_TEXTS.movesFailed, UNREACHABLE_BODY);
    } finally {
      setSaving(false);
    }
  };

  return (
    <section data-section="transcript" className="flex flex-col gap-2">
      <div className="flex items-center justify-between gap-2">
        <h2 className="text-summary font-semibold text-fg">Transcript</h2>
        {unsaved && (
          <div className="flex items-center gap-2">
            <Button size="xs" variant="primary" disabled={saving} onClick={() => void save()}>
              Save who said what
            </Button>
            <Button size="xs" variant="ghost" onClick={() => apply({ moves: {}, added: {} })}>
              Discard
            </Button>
          </div>
        )}
      </div>
      {moved.missing && (
        <p role="alert" className="text-meta text-record">
          {SPEAKER_TEXTS.wordsChanged}
        </p>
      )}
      {canMove && pickedLines.length > 0 && (
        <div data-who-said className="flex flex-wrap items-center gap-2 rounded-control bg-band p-2 text-meta">
          <span className="text-soft">Who said this?</span>
          {voices.map((voice) => (
            <Button
              key={voice.speaker}
              size="xs"
              onClick={() => apply(moveLines(pending, pickedLines, voice.speaker, recording.merges))}
            >
              {voice.label}
            </Button>
          ))}
          {!voices.some((voice) => voice.label === SPEAKER_TEXTS.you) && (
            <Button size="xs" onClick={() => apply(moveToMe(known, pending, pickedLines))}>
              You
            </Button>
          )}
          <input
            aria-label="Name of someone new"
            placeholder="Someone new"
            value={newName}
            maxLength={60}
            onChange={(e) => setNewName(e.target.value)}
            className="rounded-control bg-field px-2 py-1"
          />
          <Button
            size="xs"
            onClick={() => {
              apply(moveToSomeoneNew(known, pending, pickedLines, newName));
              setNewName("");
            }}
          >
            Someone new
          </Button>
        </div>
      )}
      <ol className="flex flex-col gap-1">
        {lines.map((segment, i) => {
          const key = lineKey(recording.transcript[i] ?? segment);
          const speaker = resolveNullable(segment.sp, recording.merges);
          return (
            <li key={`${segment.s}-${i}`} data-line={key} className="flex items-start gap-2">
              {canMove && (
                <input
                  type="checkbox"
                  aria-label={`Line at ${formatElapsed(segment.s)}`}
                  checked={picked.includes(key)}
                  onChange={(e) => setPicked(e.target.checked ? [...picked, key] : picked.filter((p) => p !== key))}
                  className="mt-1"
                />
              )}
              <button
                type="button"
                className="shrink-0 text-meta text-muted tabular-nums"
                onClick={() => player.seek({ fromMs: segment.s })}
              >
                {formatElapsed(segment.s)}
              </button>
              <span data-speaker={speaker ?? ""} className="shrink-0 text-meta font-medium text-soft">
                {speakerLabel(voices, speaker)}
              </span>
              <span dir="auto" className="text-body text-fg">
                {segment.t}
              </span>
            </li>
          );
        })}
      </ol>
    </section>
  );
}
