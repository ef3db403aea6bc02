// The island window's page: a pill that shows the running recording's time and level, pauses and
// resumes it, asks before finishing it, opens it in the main window on a click and drags the window.
import { useEffect, useLayoutEffect, useRef, useState, type PointerEvent } from "react";
import { listen, type Unsubscribe } from "../shell/bridge";
import { invoke } from "../shell/commands";
import {
  Button,
  cardClasses,
  currentWindow,
  formatElapsed,
  IconButton,
  levelToMeter,
  PauseIcon,
  PlayIcon,
  pauseRecording,
  RecordDot,
  recordingStatus,
  StopIcon,
  stopRecording,
  type Level,
  type Started,
} from "../recorder";
import { followTheme } from "../theme";
import { nextElapsed } from "./elapsed";
import { ignoring } from "../shell/ignored";

export const FADE_MS = 180;
export const BAR_COUNT = 5;
export const DRAG_THRESHOLD = 4;
const STILL_SCALE = 0.25;

const prefersReducedMotion = () => window.matchMedia("(prefers-reduced-motion: reduce)").matches;

interface Press {
  x: number;
  y: number;
  dragged: boolean;
}

export function IslandView() {
  const wrapperRef = useRef<HTMLDivElement>(null);
  const barsRef = useRef<Array<HTMLSpanElement | null>>([]);
  const level = useRef(0);
  const press = useRef<Press | null>(null);
  const fadeTimer = useRef<number | null>(null);
  const [recording, setRecording] = useState<Started | null>(null);
  const [paused, setPaused] = useState(false);
  const [elapsed, setElapsed] = useState(0);
  const [confirming, setConfirming] = useState(false);
  const [leaving, setLeaving] = useState(false);

  // Size: once before the first paint, then at every report of the size observer.
  useLayoutEffect(() => {
    const wrapper = wrapperRef.current!;
    const fit = () => {
      const box = wrapper.getBoundingClientRect();
      invoke("island_fit", { width: Math.ceil(box.width), height: Math.ceil(box.height) }).catch(
        ignoring("island fit"),
      );
    };
    fit();
    const observer = new ResizeObserver(fit);
    observer.observe(wrapper);
    return () => observer.disconnect();
  }, []);

  useEffect(() => {
    const stopTheme = followTheme();
    let live = true;
    recordingStatus()
      .then((status) => {
        if (!live || !status) return;
        setRecording(status);
        setPaused(status.paused);
        setElapsed(Math.max(0, Date.now() - status.startedAtMs));
      })
      .catch(ignoring("recording status"));

    const clearFade = () => {
      if (fadeTimer.current !== null) window.clearTimeout(fadeTimer.current);
      fadeTimer.current = null;
    };
    const subscriptions: Promise<Unsubscribe>[] = [
      listen<Started>("recorder:started", ({ payload }) => {
        setRecording(payload);
        setPaused(false);
        setElapsed(0);
        setConfirming(false);
      }),
      listen("recorder:stopped", () => {
        setConfirming(false);
        level.current = 0;
      }),
      listen<boolean>("recorder:paused", ({ payload }) => {
        setPaused(payload);
        level.current = 0;
      }),
      listen<Level>("recorder:level", ({ payload }) => {
        level.current = levelToMeter(Math.max(payload.mic ?? 0, payload.system ?? 0));
        setElapsed((current) => nextElapsed(current, payload.elapsedMs));
      }),
      listen("island:show", () => {
        clearFade();
        setLeaving(false);
      }),
      listen("island:hide", () => {
        setLeaving(true);
        clearFade();
        fadeTimer.current = window.setTimeout(
          () => {
            fadeTimer.current = null;
            invoke("island_faded").catch(ignoring("island faded"));
          },
          prefersReducedMotion() ? 0 : FADE_MS,
        );
      }),
    ];
    return () => {
      live = false;
      stopTheme();
      clearFade();
      Promise.all(subscriptions)
        .then((stops) => stops.forEach((stop) => stop()))
        .catch(ignoring("unsubscribe"));
    };
  }, []);

  const still = paused || recording === null;
  useEffect(() => {
    const bars = barsRef.current;
    const setAll = (scale: (index: number) => number) =>
      bars.forEach((bar, index) => {
        if (bar) bar.style.transform = `scaleY(${scale(index)})`;
      });
    if (still || prefersReducedMotion()) {
      setAll(() => STILL_SCALE);
      return;
    }
    let frame = 0;
    const draw = (time: number) => {
      setAll((n) => {
        const wobble = 0.65 + 0.35 * Math.sin(time / (140 + 37 * n) + 1.7 * n);
        return Math.min(1, Math.max(0.2, level.current * wobble * 1.3));
      });
      frame = requestAnimationFrame(draw);
    };
    frame = requestAnimationFrame(draw);
    return () => cancelAnimationFrame(frame);
  }, [still]);

  const onPointerDown = (event: PointerEvent<HTMLDivElement>) => {
    const onButton = (event.target as Element).closest("button") !== null;
    press.current = event.button === 0 && !onButton ? { x: event.screenX, y: event.screenY, dragged: false } : null;
  };
  const onPointerMove = (event: PointerEvent<HTMLDivElement>) => {
    const current = press.current;
    if (!current || current.dragged) return;
    // A move without the primary button held: the press ended outside the pill, unheard here.
    if ((event.buttons & 1) === 0) {
      press.current = null;
      return;
    }
    if (Math.hypot(event.screenX - current.x, event.screenY - current.y) >= DRAG_THRESHOLD) {
      current.dragged = true;
      currentWindow().startDragging().catch(ignoring("window drag"));
    }
  };
  const onPointerUp = () => {
    const current = press.current;
    press.current = null;
    if (current && !current.dragged) invoke("island_open").catch(ignoring("island open"));
  };

  return (
    <div ref={wrapperRef} className="inline-block p-3">
      <div className="island" data-leaving={leaving ? "true" : "false"}>
        {confirming ? (
          <FinishConfirm
            elapsed={elapsed}
            onKeep={() => setConfirming(false)}
            onFinish={() => {
              setConfirming(false);
              stopRecording().catch(ignoring("stop recording"));
            }}
          />
        ) : (
          <div
            role="group"
            aria-label={paused ? "Recording paused" : "Recording"}
            title="Open the recording"
            className="flex h-11 cursor-pointer items-center gap-2.5 rounded-full bg-card ps-4 pe-1.5 text-fg shadow-(--quon-fx-card-shadow)"
            onPointerDown={onPointerDown}
            onPointerMove={onPointerMove}
            onPointerUp={onPointerUp}
            onPointerCancel={() => {
              press.current = null;
            }}
          >
            <RecordDot
              size={10}
              halo={!paused}
              className={`transition-opacity duration-150 ease-[cubic-bezier(.4,0,.2,1)] ${paused ? "opacity-40" : ""}`}
            />
            <span className="font-mono text-[14px] font-medium tabular-nums" data-testid="elapsed">
              {formatElapsed(elapsed)}
            </span>
            <span aria-hidden="true" className="flex h-4 items-center gap-[3px]">
              {Array.from({ length: BAR_COUNT }, (_, index) => (
                <span
                  key={index}
                  className="island__bar"
                  ref={(element) => {
                    barsRef.current[index] = element;
                  }}
                />
              ))}
            </span>
            <span aria-hidden="true" className="ms-0.5 h-5 w-px bg-line" />
            <IconButton
              label={paused ? "Resume" : "Pause"}
              size={32}
              round
              onClick={() => pauseRecording(!paused).catch(ignoring("pause"))}
            >
              {paused ? <PlayIcon size={15} weight="fill" /> : <PauseIcon size={15} weight="fill" />}
            </IconButton>
            <IconButton
              label="Stop recording"
              size={32}
              round
              variant="primary"
              className="bg-record text-[#fff] hover:opacity-90"
              onClick={() => setConfirming(true)}
            >
              <StopIcon size={14} weight="fill" />
            </IconButton>
          </div>
        )}
      </div>
    </div>
  );
}

function FinishConfirm({ elapsed, onKeep, onFinish }: { elapsed: number; onKeep: () => void; onFinish: () => void }) {
  return (
    <div
      role="alertdialog"
      aria-label="Finish recording?"
      className={cardClasses({ className: "w-72 rounded-[1.25rem] px-5 py-4 text-fg" })}
    >
      <div className="text-[15px] font-semibold tracking-[-0.01em]">Finish recording?</div>
      <p className="mt-1 text-[13px] leading-[18px] text-soft">
        {formatElapsed(elapsed)} so far. Your notes are written next.
      </p>
      <div className="mt-4 grid grid-cols-2 gap-2">
        <Button size="xs" variant="secondary" className="w-full" onClick={onKeep}>
          Keep recording
        </Button>
        <Button size="xs" variant="destructive" className="w-full" onClick={onFinish}>
          Finish
        </Button>
      </div>
    </div>
  );
}
