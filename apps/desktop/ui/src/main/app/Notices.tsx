// The notice corner: how a recording ended ("Saved", "Recording stopped"), what the upload road sent
// ("Uploaded") and a downloaded update. One note at a time, a newer one replaces it; announced politely;
// native texts as sent.
import { useEffect, useState } from "react";
import { useAnimate } from "motion/react-mini";
import { CheckCircleIcon, WarningIcon, XIcon } from "../../brand";
import {
  Button,
  CardView,
  IconButton,
  formatElapsed,
  inShell,
  listenRecorder,
  onUpdateReady,
  revealInFolder,
  updateStatus,
  type Channel,
  type RecorderEvent,
  type Stopped,
  type UpdateInfo,
} from "../../recorder";
import { isRightToLeft } from "../i18n/languages";
import { pageLanguage } from "../store/settings";
import { useServices } from "../services/context";
import { onRecordingStopped } from "../recording/driver";
import { driverText } from "../recording/recording-texts";
import type { Uploader } from "../upload/uploader";
import { UpdateNote } from "../desktop/UpdateNote";
import { ignoring } from "../../shell/ignored";

export type Notice =
  | { kind: "saved"; body: string; dir: string }
  | { kind: "error"; text: string; channel?: Channel }
  | { kind: "uploaded"; id: string }
  | { kind: "update"; ready: UpdateInfo };

/** The note of a stop: saved with its length and pieces, or the failure that ended it. */
export function stopNotice(stopped: Stopped): Notice {
  if (stopped.error) return { kind: "error", text: stopped.error };
  const count = stopped.pieces.length;
  return {
    kind: "saved",
    body: `${formatElapsed(stopped.durationMs)} in ${count} ${count === 1 ? "piece" : "pieces"}, encrypted on this computer.`,
    dir: stopped.dir,
  };
}

/** Whether a recorder status ends a channel's failure: that channel works again (a sound server came back). */
export function failureEnded(failure: { channel?: Channel } | null, status: RecorderEvent): boolean {
  return status.kind === "channelReady" && failure?.channel !== undefined && failure.channel === status.channel;
}

export const showFolderLabel = (userAgent: string): string =>
  userAgent.includes("Mac") ? "Show in Finder" : "Show folder";

export function NoticeCorner({ uploader }: { uploader: Uploader | null }) {
  const [notice, setNotice] = useState<(Notice & { key: number }) | null>(null);
  // Known only from the recorder events: after a reload during a recording the native side refuses the install.
  const [recording, setRecording] = useState(false);

  useEffect(() => {
    if (!inShell) return;
    let key = 0;
    const show = (next: Notice) => setNotice({ ...next, key: ++key });
    const stopStops = onRecordingStopped((stopped) => show(stopNotice(stopped)));
    const stopOutcomes = uploader?.onOutcome((outcome) => {
      if (outcome.result === "uploaded") show({ kind: "uploaded", id: outcome.id });
    });
    let ended = false;
    let stopEvents: (() => void) | null = null;
    // The update offer: the update already waiting, then every new one.
    updateStatus().then(
      (info) => !ended && info && show({ kind: "update", ready: info }),
      (reason) => console.warn("[updates] no update status", reason),
    );
    let stopUpdates: (() => void) | null = null;
    onUpdateReady((info) => show({ kind: "update", ready: info })).then(
      (stop) => (ended ? stop() : (stopUpdates = stop)),
      (reason) => console.warn("[updates] not listening for updates", reason),
    );
    listenRecorder({
      started: () => setRecording(true),
      stopped: () => setRecording(false),
      level: () => {},
      piece: () => {},
      status: (event) => {
        if (event.kind === "channelFailed") show({ kind: "error", text: event.error, channel: event.channel });
        // The recording goes on once the channel works again: its failure note goes.
        if (event.kind === "channelReady")
          setNotice((shown) => (shown?.kind === "error" && failureEnded(shown, event) ? null : shown));
      },
    }).then(
      (stop) => (ended ? stop() : (stopEvents = stop)),
      (reason) => console.warn("[recording] the notice corner isn't listening", reason),
    );
    return () => {
      ended = true;
      stopStops();
      stopOutcomes?.();
      stopEvents?.();
      stopUpdates?.();
    };
  }, [uploader]);

  return (
    <div aria-live="polite" className="fixed end-5 bottom-5 z-30 w-[22rem] max-w-[calc(100vw-2.5rem)]">
      {notice && (
        <Fading
          key={notice.key}
          notice={notice}
          recording={recording}
          onGone={() => setNotice((shown) => (shown?.key === notice.key ? null : shown))}
        />
      )}
    </div>
  );
}

const reducedMotion = () => typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;

/** A note that fades in over 0.2 s and out over 0.18 s when closed (at once under reduced motion). */
function Fading({ notice, recording, onGone }: { notice: Notice; recording: boolean; onGone: () => void }) {
  const [scope, animate] = useAnimate<HTMLDivElement>();
  useEffect(() => {
    if (scope.current)
      void animate(
        scope.current,
        { opacity: [0, 1], transform: ["translateY(6px)", "translateY(0)"] },
        { duration: reducedMotion() ? 0 : 0.2 },
      );
  }, [animate, scope]);
  const close = async () => {
    if (scope.current) await animate(scope.current, { opacity: 0 }, { duration: reducedMotion() ? 0 : 0.18 });
    onGone();
  };
  return (
    <div
      ref={scope}
      data-notice={notice.kind}
      data-notice-id={notice.kind === "update" ? `update-${notice.ready.version}` : undefined}
    >
      <NoticeCard notice={notice} recording={recording} onClose={() => void close()} />
    </div>
  );
}

function NoticeCard({ notice, recording, onClose }: { notice: Notice; recording: boolean; onClose: () => void }) {
  const { router } = useServices();
  const language = pageLanguage();
  const rtl = notice.kind === "uploaded" && isRightToLeft(language);
  return (
    <CardView
      role="status"
      className="relative flex gap-3 pe-10 shadow-(--quon-fx-card-shadow)"
      dir={rtl ? "rtl" : undefined}
    >
      {!(notice.kind === "update" && notice.ready.required) && (
        <div className="absolute end-1.5 top-1.5">
          <IconButton label="Close" size={30} onClick={onClose}>
            <XIcon />
          </IconButton>
        </div>
      )}
      {notice.kind === "update" && <UpdateNote ready={notice.ready} recording={recording} />}
      {notice.kind === "saved" && (
        <>
          <CheckCircleIcon weight="fill" className="mt-0.5 size-5 shrink-0 text-primary" aria-hidden="true" />
          <div className="flex flex-col gap-1.5">
            <span className="font-medium text-fg">Saved</span>
            <span className="text-meta text-soft">{notice.body}</span>
            <Button
              size="xs"
              variant="secondary"
              className="self-start"
              onClick={() => void revealInFolder(notice.dir).catch(ignoring("show folder"))}
            >
              {showFolderLabel(navigator.userAgent)}
            </Button>
          </div>
        </>
      )}
      {notice.kind === "error" && (
        <>
          <WarningIcon className="mt-0.5 size-5 shrink-0 text-record" aria-hidden="true" />
          <div className="flex flex-col gap-1.5">
            <span className="font-medium text-fg">Recording stopped</span>
            <span className="text-meta text-soft select-text">{notice.text}</span>
          </div>
        </>
      )}
      {notice.kind === "uploaded" && (
        <>
          <CheckCircleIcon weight="fill" className="mt-0.5 size-5 shrink-0 text-primary" aria-hidden="true" />
          <div className="flex flex-col gap-1.5">
            <span className="font-medium text-fg">{driverText("upload.uploadedTitle", language)}</span>
            <span className="text-meta text-soft">{driverText("upload.uploadedBody", language)}</span>
            <Button
              size="xs"
              variant="secondary"
              className="self-start"
              onClick={() => {
                onClose();
                router.push(`/app/recordings/${encodeURIComponent(notice.id)}`);
              }}
            >
              {driverText("upload.open", language)}
            </Button>
          </div>
        </>
      )}
    </CardView>
  );
}
