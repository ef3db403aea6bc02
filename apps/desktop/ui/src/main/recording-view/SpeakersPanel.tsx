// The speakers panel: name the voices, mark the user's own, join and separate voices, play a sample of
// each, ask the service to find names, and save what changed.
import { useEffect, useRef, useState } from "react";
import { Button } from "../../recorder";
import { useServices } from "../services/context";
import { isRefusal, refusalText, UNREACHABLE_BODY } from "../api/refusal";
import { pageLanguage } from "../store/settings";
import { useShell } from "../ui/common";
import { Dialog } from "../ui/Dialog";
import type { Recording } from "../api/schemas";
import {
  FINDING_GIVE_UP_MS,
  FINDING_OWN_MARK_MS,
  FINDING_POLL_MS,
  joinedInto,
  join,
  panelSaveBody,
  separate,
  separateLabel,
  voiceList,
  voiceSample,
  SPEAKER_TEXTS,
  type SpeakerCopy,
} from "./speakers";
import { refreshRecording } from "./refresh";
import type { PlayerControl } from "../ui/player-control";

const savedCopy = (recording: Recording): SpeakerCopy => ({
  names: recording.speakerNames,
  merges: recording.merges,
  me: recording.me,
});

/** Whether the service or the page's own short mark says names are being found. */
function useFinding(recording: Recording): { finding: boolean; mark: (me: boolean) => void; findingMe: boolean } {
  const { cache } = useServices();
  const [own, setOwn] = useState<{ at: number; me: boolean } | null>(null);
  const [started, setStarted] = useState<number | null>(null);
  const [now, setNow] = useState(() => Date.now());
  const reported = recording.speakerFound?.finding === true;
  const ownActive = own !== null && now - own.at < FINDING_OWN_MARK_MS;
  const active = reported || ownActive;
  const gaveUp = started !== null && now - started >= FINDING_GIVE_UP_MS;
  useEffect(() => {
    if (active && started === null) setStarted(Date.now());
    if (!active) setStarted(null);
  }, [active, started]);
  useEffect(() => {
    if (!active || gaveUp) return;
    const timer = setInterval(() => {
      setNow(Date.now());
      cache.invalidate(`recordings.get:${recording.id}`);
    }, FINDING_POLL_MS);
    return () => clearInterval(timer);
  }, [active, gaveUp, recording.id, cache]);
  return {
    finding: active && !gaveUp,
    findingMe: active && !gaveUp && own?.me === true,
    mark: (me) => {
      setNow(Date.now());
      setOwn({ at: Date.now(), me });
    },
  };
}

export function SpeakersPanel({ recording, player }: { recording: Recording; player: PlayerControl }) {
  const { cache, client } = useServices();
  const shell = useShell();
  const [open, setOpen] = useState(false);
  const [copy, setCopy] = useState<SpeakerCopy | null>(null);
  const [asking, setAsking] = useState(false);
  const [saving, setSaving] = useState(false);
  const [meFailed, setMeFailed] = useState(false);
  const finding = useFinding(recording);
  const wasFindingMe = useRef(false);
  const saved = savedCopy(recording);
  const working = copy ?? saved;
  const dirty = copy !== null && Object.keys(panelSaveBody(recording.id, saved, copy)).length > 1;
  const voices = voiceList(recording.transcript, working);
  const ready = recording.status === "ready";

  useEffect(() => {
    if (wasFindingMe.current && !finding.findingMe && recording.me === null) setMeFailed(true);
    wasFindingMe.current = finding.findingMe;
  }, [finding.findingMe, recording.me]);

  const edit = (next: SpeakerCopy) => setCopy(next);
  const close = () => (dirty ? setAsking(true) : setOpen(false));
  const discard = () => {
    setCopy(null);
    setAsking(false);
    setOpen(false);
  };
  const save = async () => {
    if (!copy) return;
    setSaving(true);
    try {
      const answer = await client.recordings.setSpeakers(panelSaveBody(recording.id, saved, copy));
      if (isRefusal(answer)) return shell.note(SPEAKER_TEXTS.saveFailed, refusalText(answer, pageLanguage()));
      setCopy(null);
      refreshRecording(cache, recording.id);
      shell.note(SPEAKER_TEXTS.saved, SPEAKER_TEXTS.savedBody);
    } catch {
      shell.note(SPEAKER_TEXTS.saveFailed, UNREACHABLE_BODY);
    } finally {
      setSaving(false);
    }
  };
  const find = async (me: boolean) => {
    setMeFailed(false);
    try {
      const answer = await client.recordings.findSpeakers(me ? { id: recording.id, me: true } : { id: recording.id });
      if (isRefusal(answer)) return shell.note("Couldn't find names", refusalText(answer, pageLanguage()));
      finding.mark(me);
      cache.invalidate(`recordings.get:${recording.id}`);
    } catch {
      shell.note("Couldn't find names", UNREACHABLE_BODY);
    }
  };

  const found = recording.speakerFound;
  const offersFind =
    ready && voices.length >= 2 && (!found || found.finding || found.failed || Object.keys(found.names).length === 0);
  const offersFindMe = ready && recording.source === "mic_and_system" && (working.me === null || finding.findingMe);

  if (!open) {
    return (
      <Button size="sm" className="self-start" onClick={() => setOpen(true)}>
        Speakers ({voices.length})
      </Button>
    );
  }
  return (
    <section data-section="speakers" className="flex flex-col gap-3 rounded-card bg-band p-4">
      <div className="flex items-center justify-between gap-2">
        <h2 className="text-summary font-semibold text-fg">Speakers</h2>
        <div className="flex items-center gap-2">
          {offersFind && (
            <Button size="xs" disabled={finding.finding} onClick={() => void find(false)}>
              Find names
            </Button>
          )}
          {offersFindMe && (
            <Button size="xs" disabled={finding.finding} onClick={() => void find(true)}>
              Find me
            </Button>
          )}
          <Button size="xs" variant="primary" disabled={!dirty || saving} onClick={() => void save()}>
            Save
          </Button>
          <Button size="xs" variant="ghost" onClick={close}>
            Close
          </Button>
        </div>
      </div>
      {finding.finding && (
        <p data-finding className="text-meta text-soft">
          {SPEAKER_TEXTS.finding}
        </p>
      )}
      {meFailed && <p className="text-meta text-record">{SPEAKER_TEXTS.findMeFailed}</p>}
      <ul className="flex flex-col gap-3">
        {voices.map((voice) => {
          const sample = voiceSample(recording.transcript, working.merges, voice.speaker);
          const joined = joinedInto(working.merges, voice.speaker);
          return (
            <li key={voice.speaker} data-voice={voice.speaker} className="flex flex-col gap-1">
              <div className="flex flex-wrap items-center gap-2">
                <input
                  aria-label={`Name of ${voice.label}`}
                  dir="auto"
                  value={working.names[String(voice.speaker)] ?? ""}
                  placeholder={voice.label}
                  maxLength={60}
                  onChange={(e) =>
                    edit({ ...working, names: { ...working.names, [String(voice.speaker)]: e.target.value } })
                  }
                  className="rounded-control bg-field px-2 py-1"
                />
                <span className="text-meta text-muted">{Math.round(voice.share * 100)}%</span>
                <label className="flex items-center gap-1 text-meta">
                  <input
                    type="radio"
                    name={`me-${recording.id}`}
                    checked={voice.label === SPEAKER_TEXTS.you}
                    onChange={() => edit({ ...working, me: voice.speaker })}
                  />
                  This is me
                </label>
                <select
                  aria-label={`Same person as… (${voice.label})`}
                  value=""
                  onChange={(e) => e.target.value !== "" && edit(join(working, voice.speaker, Number(e.target.value)))}
                  className="rounded-control bg-field px-2 py-1 text-meta"
                >
                  <option value="">Same person as…</option>
                  {voices
                    .filter((other) => other.speaker !== voice.speaker)
                    .map((other) => (
                      <option key={other.speaker} value={other.speaker}>
                        {other.label}
                      </option>
                    ))}
                </select>
                {joined.length > 0 && (
                  <>
                    <span className="text-meta text-soft">
                      {joined.length === 1 ? "1 voice joined" : `${joined.length} voices joined`}
                    </span>
                    {joined.map((from) => (
                      <Button key={from} size="xs" variant="ghost" onClick={() => edit(separate(working, from))}>
                        Separate {separateLabel(recording.transcript, working, from)}
                      </Button>
                    ))}
                  </>
                )}
                {sample && (
                  <Button
                    size="xs"
                    variant="ghost"
                    onClick={() => player.seek({ fromMs: sample.fromMs, forMs: sample.forMs })}
                  >
                    Play 10 seconds of {voice.label}
                  </Button>
                )}
              </div>
              {voice.also && <span className="text-meta text-muted">{voice.also}</span>}
              {voice.samples.map((line, i) => (
                <q key={i} dir="auto" className="text-meta text-soft">
                  {line}
                </q>
              ))}
            </li>
          );
        })}
      </ul>
      {asking && (
        <Dialog title={SPEAKER_TEXTS.leave} name="speakers-leave" onClose={() => setAsking(false)}>
          <p className="text-body text-soft">{SPEAKER_TEXTS.leaveBody}</p>
          <div className="mt-4 flex justify-end gap-2">
            <Button variant="ghost" onClick={() => setAsking(false)}>
              {SPEAKER_TEXTS.keepEditing}
            </Button>
            <Button variant="destructive" onClick={discard}>
              {SPEAKER_TEXTS.discard}
            </Button>
          </div>
        </Dialog>
      )}
    </section>
  );
}
