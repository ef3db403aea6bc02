// The main window's own chrome for a window without a system frame: a strip at the top that moves the
// window, and the minimise, maximise/restore and close buttons. With a system frame nothing is drawn.
import { useEffect, useState } from "react";
import { CopySimpleIcon, MinusIcon, SquareIcon, XIcon } from "@phosphor-icons/react";
import { inShell } from "../../recorder";
import { currentWindow, dragWindowOnPress } from "../../shell/window";
import { report } from "../errors/reporter";

export interface WindowFrame {
  /** Whether the system draws the frame; until the window answers it counts as framed. */
  decorated: boolean;
  maximized: boolean;
  fullscreen: boolean;
}

const FRAMED: WindowFrame = { decorated: true, maximized: false, fullscreen: false };

/** Room the macOS window buttons take at the strip's start. The close button turns #c42b1c on hover. */
export const MAC_BUTTONS_PX = 88;

export const WINDOW_TEXTS = {
  minimize: "Minimize",
  maximize: "Maximize",
  restore: "Restore",
  close: "Close",
} as const;

async function askFrame(): Promise<WindowFrame> {
  const window = currentWindow();
  const [decorated, maximized, fullscreen] = await Promise.all([
    window.isDecorated(),
    window.isMaximized(),
    window.isFullscreen(),
  ]);
  // Only a window that says it has no frame gets the page's own buttons.
  return { decorated: decorated !== false, maximized: maximized === true, fullscreen: fullscreen === true };
}

/** The window's frame, asked at first and again after each resize, at most once per animation frame. */
export function useWindowFrame(): WindowFrame {
  const [frame, setFrame] = useState<WindowFrame>(FRAMED);
  useEffect(() => {
    if (!inShell) return;
    let ended = false;
    let queued: number | null = null;
    const ask = () => {
      queued = null;
      askFrame().then(
        (next) => {
          if (ended) return;
          setFrame((last) =>
            last.decorated === next.decorated &&
            last.maximized === next.maximized &&
            last.fullscreen === next.fullscreen
              ? last
              : next,
          );
        },
        (reason: unknown) => report(reason, { boundary: "window.state" }),
      );
    };
    ask();
    let stop: (() => void) | null = null;
    currentWindow()
      .onResized(() => {
        if (queued === null) queued = requestAnimationFrame(ask);
      })
      .then(
        (unlisten) => (ended ? unlisten() : (stop = unlisten)),
        (reason: unknown) => report(reason, { boundary: "window.state" }),
      );
    return () => {
      ended = true;
      if (queued !== null) cancelAnimationFrame(queued);
      stop?.();
    };
  }, []);
  return frame;
}

const isMac = () => typeof navigator !== "undefined" && navigator.userAgent.includes("Mac");

export function WindowControls({ frame }: { frame: WindowFrame }) {
  const run = (boundary: string, action: () => Promise<void>) => () =>
    void action().catch((reason: unknown) => report(reason, { boundary }));
  const button = "grid h-8 w-11 place-items-center text-soft hover:bg-hover hover:text-fg";
  return (
    <div className="flex shrink-0" onPointerDown={(event) => event.stopPropagation()}>
      <button
        type="button"
        aria-label={WINDOW_TEXTS.minimize}
        title={WINDOW_TEXTS.minimize}
        className={button}
        onClick={run("window.minimize", () => currentWindow().minimize())}
      >
        <MinusIcon size={14} />
      </button>
      <button
        type="button"
        aria-label={frame.maximized ? WINDOW_TEXTS.restore : WINDOW_TEXTS.maximize}
        title={frame.maximized ? WINDOW_TEXTS.restore : WINDOW_TEXTS.maximize}
        className={button}
        onClick={run("window.toggleMaximize", () => currentWindow().toggleMaximize())}
      >
        {frame.maximized ? <CopySimpleIcon size={14} /> : <SquareIcon size={12} />}
      </button>
      <button
        type="button"
        aria-label={WINDOW_TEXTS.close}
        title={WINDOW_TEXTS.close}
        className={`${button} hover:bg-[#c42b1c] hover:text-white`}
        onClick={run("window.close", () => currentWindow().close())}
      >
        <XIcon size={14} />
      </button>
    </div>
  );
}

/** The strip that moves a frameless window, with its buttons (macOS keeps its own, at the start). */
export function WindowStrip({ frame, className = "" }: { frame: WindowFrame; className?: string }) {
  const mac = isMac();
  return (
    <div className={`flex h-8 shrink-0 items-stretch ${className}`}>
      {mac && !frame.fullscreen && <div style={{ width: MAC_BUTTONS_PX }} />}
      <div className="flex-1" data-drag-region onPointerDown={dragWindowOnPress} />
      {!mac && <WindowControls frame={frame} />}
    </div>
  );
}

/** The top of the main window: nothing with a system frame, the strip and buttons without one. */
export function WindowChrome() {
  const frame = useWindowFrame();
  if (frame.decorated) return null;
  return <WindowStrip frame={frame} className="bg-sidebar" />;
}
