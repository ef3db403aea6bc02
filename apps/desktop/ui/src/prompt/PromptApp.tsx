// The prompt window's page: renders the card the native prompt holds, fades it in and out, counts an
// automatic close down, turns a press-and-hold into a recording request and reports its height.
import {
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  type CSSProperties,
  type PointerEvent,
  type ReactNode,
} from "react";
import { CircleNotchIcon, QuestionIcon, UsersThreeIcon } from "@phosphor-icons/react";
import { CheckCircleIcon, MicrophoneSlashIcon, PRODUCT_NAME, SpeakerSlashIcon, WarningIcon, XIcon } from "../brand";
import { applyStateAnswer, countdownCommand, countdownOf, INITIAL_STATE, type Card, type PromptState } from "./card";
import {
  appsText,
  appsVerb,
  durationText,
  platformFromUserAgent,
  silentMicText,
  silentSettingsLabel,
  silentSystemText,
  type Platform,
} from "./card-texts";
import { ignoring } from "../shell/ignored";
import type { NativeCommand } from "../shell/commands";
import { MIC_BLOCKED } from "../shell/error-codes";

/** How the page reaches the native prompt: the shell's call operation, or the preview stand-in. */
export type Call = (command: NativeCommand, args?: Record<string, unknown>) => Promise<unknown>;
export type Subscribe = (handler: (state: PromptState) => void) => Promise<() => void>;

export const HOLD_MS = 800;
export const FADE_MS = 180;

const prefersReducedMotion = () => window.matchMedia("(prefers-reduced-motion: reduce)").matches;

export function PromptApp({ call, subscribe }: { call: Call; subscribe: Subscribe | null }) {
  const rootRef = useRef<HTMLDivElement>(null);
  const [held, setHeld] = useState<PromptState>(INITIAL_STATE);
  const [shown, setShown] = useState<PromptState | null>(null);
  const fadeTimer = useRef<number | null>(null);
  const platform = useRef<Platform>(platformFromUserAgent(navigator.userAgent)).current;

  // Height: once at the first layout, then at every report of the size observer.
  useLayoutEffect(() => {
    const root = rootRef.current!;
    const report = () => {
      call("prompt_fit", { height: Math.ceil(root.getBoundingClientRect().height) }).catch(ignoring("prompt fit"));
    };
    report();
    const observer = new ResizeObserver(report);
    observer.observe(root);
    return () => observer.disconnect();
  }, [call]);

  // After the first commit: ask for the current card, then follow the events.
  useEffect(() => {
    let live = true;
    call("prompt_state")
      .then((answer) => {
        if (live && answer) setHeld((current) => applyStateAnswer(current, answer as PromptState));
      })
      .catch(ignoring("prompt state"));
    let unsubscribe: (() => void) | null = null;
    subscribe?.((state) => setHeld(state))
      .then((stop) => {
        if (live) unsubscribe = stop;
        else stop();
      })
      .catch(ignoring("prompt subscription"));
    return () => {
      live = false;
      unsubscribe?.();
    };
  }, [call, subscribe]);

  useEffect(() => {
    if (held.card) {
      if (fadeTimer.current !== null) window.clearTimeout(fadeTimer.current);
      fadeTimer.current = null;
      setShown(held);
      return;
    }
    if (!shown || fadeTimer.current !== null) return;
    fadeTimer.current = window.setTimeout(
      () => {
        fadeTimer.current = null;
        setShown(null);
        call("prompt_faded").catch(ignoring("prompt faded"));
      },
      prefersReducedMotion() ? 0 : FADE_MS,
    );
    // eslint-disable-next-line react-hooks/exhaustive-deps -- only a change of the held state starts or cancels the fade
  }, [held]);

  useEffect(
    () => () => {
      if (fadeTimer.current !== null) window.clearTimeout(fadeTimer.current);
    },
    [],
  );

  const leaving = held.card === null && shown !== null;
  return (
    <div ref={rootRef} className="p-3">
      {shown?.card && <CardView key={shown.seq} card={shown.card} leaving={leaving} call={call} platform={platform} />}
    </div>
  );
}

function CardView({ card, leaving, call, platform }: { card: Card; leaving: boolean; call: Call; platform: Platform }) {
  const total = countdownOf(card.kind);
  const [hovered, setHovered] = useState(false);
  const [holding, setHolding] = useState(false);
  const [remaining, setRemaining] = useState(total ?? 0);
  const remainingRef = useRef(total ?? 0);
  const running = total !== null && !hovered && !holding && !leaving && remaining > 0;

  useEffect(() => {
    if (!running) return;
    let last = performance.now();
    let frame = 0;
    const tick = () => {
      const now = performance.now();
      remainingRef.current = Math.max(0, remainingRef.current - (now - last));
      last = now;
      setRemaining(remainingRef.current);
      if (remainingRef.current === 0) {
        call(countdownCommand(card.kind)).catch(ignoring("prompt countdown"));
        return;
      }
      frame = requestAnimationFrame(tick);
    };
    frame = requestAnimationFrame(tick);
    return () => cancelAnimationFrame(frame);
    // eslint-disable-next-line react-hooks/exhaustive-deps -- a view's kind never changes (a new kind comes with a new view)
  }, [running]);

  const content = cardContent(card, platform, call, setHolding);
  return (
    <div
      className="card relative"
      data-leaving={leaving ? "true" : undefined}
      onPointerEnter={() => setHovered(true)}
      onPointerLeave={() => setHovered(false)}
    >
      <div className="flex gap-3 px-4 py-3.5">
        <div className="mt-0.5 grid size-8 shrink-0 place-items-center rounded-[10px] bg-soft-fill text-ink-2">
          {content?.icon}
        </div>
        <div className="min-w-0 flex-1">
          {content && (
            <>
              <div className="text-[14px] leading-5 font-semibold tracking-[-0.01em] wrap-anywhere text-ink">
                {content.title}
              </div>
              <p className="mt-0.5 text-[13px] leading-[18px] wrap-anywhere text-ink-2">{content.body}</p>
              {content.actions}
            </>
          )}
        </div>
        <button
          type="button"
          aria-label="Close"
          className="-mt-1 -mr-1.5 grid size-6 shrink-0 place-items-center rounded-full text-ink-3 hover:bg-soft-fill hover:text-ink"
          onClick={() => call("prompt_dismiss").catch(ignoring("prompt dismiss"))}
        >
          <XIcon size={13} weight="bold" />
        </button>
      </div>
      {total !== null && (
        <div className="absolute inset-x-0 bottom-0 h-0.5" data-testid="countdown">
          <div className="h-full bg-hairline" style={{ width: `${(remaining / total) * 100}%` }} />
        </div>
      )}
    </div>
  );
}

interface Content {
  icon: ReactNode;
  title: ReactNode;
  body: ReactNode;
  actions?: ReactNode;
}

function ActionRow({ children, className = "" }: { children: ReactNode; className?: string }) {
  return <div className={`mt-3 flex gap-2 ${className}`}>{children}</div>;
}

function TextButton({ kind, label, onClick }: { kind: "primary" | "quiet"; label: string; onClick: () => void }) {
  return (
    <button type="button" className={`btn btn--${kind}`} onClick={onClick}>
      {label}
    </button>
  );
}

function cardContent(
  card: Card,
  platform: Platform,
  call: Call,
  setHolding: (holding: boolean) => void,
): Content | null {
  const send = (command: NativeCommand, args?: Record<string, unknown>) => () =>
    void call(command, args).catch(ignoring(command));
  const openApp = (kind: "primary" | "quiet") => (
    <ActionRow>
      <TextButton kind={kind} label={`Open ${PRODUCT_NAME}`} onClick={send("prompt_open_app")} />
    </ActionRow>
  );
  switch (card.kind) {
    case "ask":
      return {
        icon: <UsersThreeIcon size={18} />,
        title: "Are you in a meeting?",
        body: `${appsText(card.apps)} ${appsVerb(card.apps)} using the microphone.`,
        actions: (
          <>
            <ActionRow className="items-center">
              <HoldButton onHolding={setHolding} onFire={send("prompt_record")} />
              <TextButton kind="quiet" label="Not now" onClick={send("prompt_dismiss")} />
            </ActionRow>
            <div className="mt-2.5 flex flex-wrap gap-x-3 gap-y-1">
              {card.apps.map((app, index) => (
                <button
                  key={`${app.id}-${index}`}
                  type="button"
                  className="max-w-full text-start text-[12px] wrap-anywhere text-ink-3 underline-offset-2 hover:text-ink hover:underline"
                  onClick={send("prompt_ignore_app", { id: app.id })}
                >
                  Don't ask for {app.name}
                </button>
              ))}
            </div>
          </>
        ),
      };
    case "starting":
      return {
        icon: <CircleNotchIcon size={18} className="animate-spin" />,
        title: "Starting\u2026",
        body: "Microphone and computer sound",
      };
    case "recording":
      return {
        icon: <CheckCircleIcon size={18} weight="fill" />,
        title: (
          <span className="inline-flex items-center gap-2">
            <span aria-hidden="true" className="size-2 rounded-full bg-rec" />
            Recording
          </span>
        ),
        body: `${appsText(card.apps)}: microphone and computer sound. ${PRODUCT_NAME} keeps going from the menu bar.`,
        actions: openApp("quiet"),
      };
    case "failed":
      if (card.error === MIC_BLOCKED) {
        return {
          icon: <WarningIcon size={18} />,
          title: "Windows is blocking the microphone",
          body: 'Turn on "Let desktop apps access your microphone" in Settings \u203a Privacy & security \u203a Microphone, then start again.',
          actions: (
            <ActionRow>
              <TextButton
                kind="primary"
                label="Open Windows Settings"
                onClick={send("prompt_open_privacy", { channel: "mic" })}
              />
            </ActionRow>
          ),
        };
      }
      return {
        icon: <WarningIcon size={18} />,
        title: "Couldn't start recording",
        body: <span className="select-text">{card.error}</span>,
        actions: openApp("primary"),
      };
    case "silent": {
      const label = silentSettingsLabel(platform);
      const mic = card.channel === "mic";
      return {
        icon: mic ? <MicrophoneSlashIcon size={18} /> : <SpeakerSlashIcon size={18} />,
        title: mic ? `${PRODUCT_NAME} can't hear your microphone` : `${PRODUCT_NAME} can't hear the call`,
        body: `${mic ? silentMicText(platform, PRODUCT_NAME) : silentSystemText(PRODUCT_NAME)} the recording keeps going.`,
        actions: label && (
          <ActionRow>
            <TextButton kind="primary" label={label} onClick={send("prompt_open_privacy", { channel: card.channel })} />
          </ActionRow>
        ),
      };
    }
    case "ended":
      return {
        icon: <QuestionIcon size={18} />,
        title: "Did the call end?",
        body: `${appsText(card.apps)} stopped using the microphone.`,
        actions: (
          <ActionRow>
            <TextButton kind="primary" label="Stop recording" onClick={send("prompt_stop")} />
            <TextButton kind="quiet" label="Keep recording" onClick={send("prompt_dismiss")} />
          </ActionRow>
        ),
      };
    case "saved":
      return {
        icon: <CheckCircleIcon size={18} weight="fill" />,
        title: "Saved",
        body: `${durationText(card.durationMs)} recorded, kept on this computer.`,
        actions: openApp("quiet"),
      };
    default:
      return null;
  }
}

/** Press and hold for HOLD_MS to fire once; an earlier release fires nothing. */
function HoldButton({ onHolding, onFire }: { onHolding: (holding: boolean) => void; onFire: () => void }) {
  const [holding, setHolding] = useState(false);
  const fired = useRef(false);
  const timer = useRef<number | null>(null);

  useEffect(
    () => () => {
      if (timer.current !== null) window.clearTimeout(timer.current);
    },
    [],
  );

  const press = (event: PointerEvent<HTMLButtonElement>) => {
    if (event.button !== 0 || fired.current) return;
    event.currentTarget.setPointerCapture(event.pointerId);
    setHolding(true);
    onHolding(true);
    timer.current = window.setTimeout(() => {
      timer.current = null;
      fired.current = true;
      onFire();
    }, HOLD_MS);
  };
  const release = () => {
    if (timer.current !== null) window.clearTimeout(timer.current);
    timer.current = null;
    setHolding(false);
    onHolding(false);
  };

  return (
    <button
      type="button"
      className="hold btn btn--primary flex-1"
      aria-label="Hold to record"
      data-holding={holding ? "true" : undefined}
      style={{ "--hold-ms": `${HOLD_MS}ms` } as CSSProperties}
      onPointerDown={press}
      onPointerUp={release}
      onPointerCancel={release}
      onLostPointerCapture={() => {
        if (!fired.current) release();
      }}
    >
      <span className="hold__fill" aria-hidden="true" />
      <span aria-hidden="true" className="relative size-2 rounded-full bg-rec" />
      <span className="relative">{holding ? "Keep holding\u2026" : "Hold to record"}</span>
    </button>
  );
}
