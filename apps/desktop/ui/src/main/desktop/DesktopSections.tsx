// The settings sections of the desktop: About (the version and the updates row) and Recording (the
// meeting settings).
import { useEffect, useMemo, useState, useSyncExternalStore, type ReactNode } from "react";
import { Button, inShell, meetingSettings, onMeetingSettings, saveMeetingSettings } from "../../recorder";
import { useServices } from "../services/context";
import { pressUpdateRow, updateRowView, ONLY_DESKTOP, type RowState } from "../services/desktop";
import { MEETING_TEXTS, MeetingsModel, meetingRows, type Switch as SwitchKey } from "./meetings";

export function AboutSection() {
  const { host } = useServices();
  const [state, setState] = useState<RowState>({ kind: "idle" });
  const view = updateRowView(state);
  return (
    <div className="flex flex-col gap-4 text-meta">
      <div data-row="version" className="flex justify-between">
        <span className="text-soft">Version</span>
        <span className="text-fg">{host.about.version}</span>
      </div>
      <div data-row="updates" className="flex items-center justify-between gap-4">
        <div className="flex flex-col gap-0.5">
          <span className="text-fg">Check for updates</span>
          <span aria-live="polite" data-update-state={state.kind} className="text-soft">
            {view.text}
          </span>
        </div>
        <Button
          size="sm"
          variant={state.kind === "ready" ? "primary" : "secondary"}
          disabled={view.disabled}
          onClick={() => void pressUpdateRow(state, setState, host.about.checkForUpdates)}
        >
          {view.button}
        </Button>
      </div>
    </div>
  );
}

function Switch({
  on,
  disabled,
  onToggle,
  labelledBy,
}: {
  on: boolean;
  disabled: boolean;
  onToggle: () => void;
  labelledBy: string;
}) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      aria-labelledby={labelledBy}
      disabled={disabled}
      onClick={onToggle}
      className={`press relative inline-flex h-5.5 w-9 shrink-0 cursor-pointer items-center rounded-pill p-0.5 disabled:cursor-default disabled:opacity-50 ${on ? "bg-primary" : "bg-chip shadow-[inset_0_0_0_1px_var(--quon-line)]"}`}
    >
      <span
        aria-hidden="true"
        className={`size-4.5 rounded-pill bg-card shadow-(--quon-fx-quiet-shadow) transition-transform duration-(--quon-duration-fast) ${on ? "translate-x-3.5" : ""}`}
      />
    </button>
  );
}

function Row({
  id,
  label,
  description,
  children,
}: {
  id: string;
  label: string;
  description: string;
  children: ReactNode;
}) {
  return (
    <div data-row={id} className="flex items-center justify-between gap-4">
      <div className="flex flex-col gap-0.5">
        <span id={`row-${id}`} className="text-fg">
          {label}
        </span>
        <span className="text-soft">{description}</span>
      </div>
      {children}
    </div>
  );
}

export function RecordingSection() {
  if (!inShell) return <p className="text-body text-soft">{ONLY_DESKTOP}</p>;
  return <Meetings />;
}

function Meetings() {
  const model = useMemo(() => new MeetingsModel({ read: meetingSettings, save: saveMeetingSettings }), []);
  const state = useSyncExternalStore(
    (l) => model.subscribe(l),
    () => model.state,
  );
  useEffect(() => {
    let ended = false;
    let stop: (() => void) | null = null;
    void model.load();
    onMeetingSettings((settings) => model.heard(settings)).then(
      (unlisten) => (ended ? unlisten() : (stop = unlisten)),
      (reason) => console.warn("[settings] the meeting settings aren't followed", reason),
    );
    return () => {
      ended = true;
      stop?.();
    };
  }, [model]);
  const toggle = (key: SwitchKey, value: boolean) => void model.change(key, value);
  const rows = state.settings ? meetingRows(state.settings) : null;
  return (
    <div data-meetings className="flex flex-col gap-4 text-meta">
      <h4 className="font-medium text-fg">Meetings</h4>
      <p className="text-soft">{MEETING_TEXTS.description}</p>
      {rows === null ? (
        <>
          <div data-placeholder className="h-9 rounded-control bg-chip" />
          <div data-placeholder className="h-9 rounded-control bg-chip" />
        </>
      ) : (
        <>
          <Row
            id="detect-meetings"
            label="Notice meetings"
            description="Ask to record when your microphone is in use by a call"
          >
            <Switch
              on={rows.detect.checked}
              disabled={false}
              labelledBy="row-detect-meetings"
              onToggle={() => toggle("detectMeetings", !rows.detect.checked)}
            />
          </Row>
          <Row id="respect-focus" label="Quiet during Focus" description="Don't ask while a Focus mode is on">
            <Switch
              on={rows.focus.checked}
              disabled={rows.focus.disabled}
              labelledBy="row-respect-focus"
              onToggle={() => toggle("respectFocus", !rows.focus.checked)}
            />
          </Row>
          <Row id="ignored-apps" label="Never ask for" description="Apps you told it to ignore">
            <span className="text-fg">{rows.ignored}</span>
          </Row>
        </>
      )}
      {state.error && (
        <p role="alert" className="text-record">
          {state.error}
        </p>
      )}
    </div>
  );
}
