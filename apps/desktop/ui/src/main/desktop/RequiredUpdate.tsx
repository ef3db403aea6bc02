// The blocking screen of a required update. It never covers a running recording: it waits for the stop.
// While it shows, the rest of the page is inert and the focus is on its button.
import { useEffect, useReducer, useRef, useState } from "react";
import { createPortal } from "react-dom";
import {
  Button,
  inShell,
  installUpdate,
  listenRecorder,
  onUpdateReady,
  openUrl,
  recordingStatus,
  updateStatus,
} from "../../recorder";
import { downloadAddress, gateShows, gateStep, initialGate, requiredTexts, UPDATE_TEXTS } from "./updates";
import { ignoring } from "../../shell/ignored";
import { errorText } from "../../shell/error-text";
import { dragWindowOnPress } from "../../shell/window";

export function RequiredUpdate() {
  const [gate, dispatch] = useReducer(gateStep, initialGate);
  useEffect(() => {
    if (!inShell) return;
    let ended = false;
    const stops: Array<() => void> = [];
    const keep = (stop: () => void) => (ended ? stop() : stops.push(stop));
    updateStatus().then(
      (info) => dispatch({ kind: "statusAnswer", info }),
      (reason) => console.warn("[updates] no update status", reason),
    );
    recordingStatus().then(
      (started) => dispatch({ kind: "recordingAnswer", running: started !== null }),
      () => dispatch({ kind: "recordingAnswer", running: false }),
    );
    onUpdateReady((info) => dispatch({ kind: "updateReady", info })).then(keep, (reason) =>
      console.warn("[updates] not listening for updates", reason),
    );
    listenRecorder({
      started: () => dispatch({ kind: "started" }),
      stopped: () => dispatch({ kind: "stopped" }),
      level: () => {},
      piece: () => {},
      status: () => {},
    }).then(keep, (reason) => console.warn("[updates] not following the recorder", reason));
    return () => {
      ended = true;
      for (const stop of stops) stop();
    };
  }, []);
  if (!gateShows(gate) || !gate.update) return null;
  return createPortal(<Blocking version={gate.update.version} />, document.body);
}

function Blocking({ version }: { version: string }) {
  const screen = useRef<HTMLDivElement>(null);
  const [installing, setInstalling] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const texts = requiredTexts(version);

  useEffect(() => {
    const own = screen.current;
    const others = [...document.body.children].filter((element) => element !== own && !element.hasAttribute("inert"));
    for (const element of others) element.setAttribute("inert", "");
    return () => {
      for (const element of others) element.removeAttribute("inert");
    };
  }, []);
  useEffect(() => screen.current?.querySelector<HTMLButtonElement>("button")?.focus(), [failure]);

  const install = async () => {
    setInstalling(true);
    try {
      await installUpdate();
    } catch (reason) {
      setFailure(errorText(reason));
    } finally {
      setInstalling(false);
    }
  };

  return (
    <div
      ref={screen}
      role="alertdialog"
      aria-modal="true"
      aria-labelledby="required-update-heading"
      data-required-update
      className="fixed inset-0 z-50 flex items-center justify-center bg-surface p-8"
    >
      {/* It covers the whole window, so the top strip still moves it, as a frameless window needs. */}
      <div className="absolute inset-x-0 top-0 h-10" data-drag-region onPointerDown={dragWindowOnPress} />
      <div className="flex max-w-md flex-col gap-4">
        <h2 id="required-update-heading" className="text-title font-semibold text-fg">
          {failure === null ? texts.heading : texts.failedHeading}
        </h2>
        <p className="text-body text-soft">{failure === null ? texts.body : texts.failedBody}</p>
        {failure !== null && <p className="text-meta text-record select-text">{failure}</p>}
        {failure === null ? (
          <Button variant="primary" className="self-start" disabled={installing} onClick={() => void install()}>
            {installing ? UPDATE_TEXTS.updating : UPDATE_TEXTS.restart}
          </Button>
        ) : (
          <Button
            variant="primary"
            className="self-start"
            onClick={() => void openUrl(downloadAddress()).catch(ignoring("download page"))}
          >
            {texts.download}
          </Button>
        )}
      </div>
    </div>
  );
}
