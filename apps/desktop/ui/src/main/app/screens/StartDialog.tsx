// The start dialog: where the recording goes and whether the computer's sound is recorded too.
import { useState } from "react";
import { Button } from "../../../recorder";
import { useServices } from "../../services/context";
import { useQuery } from "../../services/hooks";
import { isRefusal } from "../../api/refusal";
import { recordMeeting, setRecordMeeting } from "../../store/settings";
import { live } from "../../recording/live-adapter";
import { Dialog } from "../../ui/Dialog";
import { useShell } from "../../ui/common";
import type { Workspace } from "../../api/schemas";

export const START_TEXTS = {
  title: "Start recording?",
  meeting: "Record the meeting's sound too",
  meetingOn:
    "For an online meeting in any app, or anything the computer plays: it's recorded with your voice, headphones or not.",
  meetingOff: "For a meeting in the room.",
  failed: "Couldn't start recording",
  failedBody: "Try again in a moment.",
} as const;

function Switch({ on, onToggle, labelledBy }: { on: boolean; onToggle: () => void; labelledBy: string }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      aria-labelledby={labelledBy}
      onClick={onToggle}
      className={`press relative inline-flex h-5.5 w-9 shrink-0 cursor-pointer items-center rounded-pill p-0.5 ${on ? "bg-primary" : "bg-chip shadow-[inset_0_0_0_1px_var(--quon-line)]"}`}
    >
      <span
        aria-hidden="true"
        className={`size-4.5 rounded-pill bg-card shadow-(--quon-fx-quiet-shadow) transition-transform duration-(--quon-duration-fast) ${on ? "translate-x-3.5" : ""}`}
      />
    </button>
  );
}

export function StartDialog({ onClose }: { onClose: () => void }) {
  const { client, host, router } = useServices();
  const shell = useShell();
  const [meeting, setMeeting] = useState(() => recordMeeting(host.offersComputerSound));
  const [failure, setFailure] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const workspaces = useQuery("workspaces.list", () => client.workspaces.list());
  const list: Workspace[] = workspaces.status === "ready" && !isRefusal(workspaces.data) ? workspaces.data : [];
  const current = list.find((w) => (w.organizationId ?? "personal") === shell.workspaceId);

  const toggle = () => {
    setMeeting(!meeting);
    setRecordMeeting(!meeting);
  };

  const go = async () => {
    setBusy(true);
    setFailure(null);
    try {
      await live.start({ meeting, organizationId: shell.workspaceId === "personal" ? null : shell.workspaceId });
      onClose();
      router.push("/app/record");
    } catch (reason) {
      setFailure(reason instanceof Error && reason.message ? reason.message : START_TEXTS.failedBody);
    } finally {
      setBusy(false);
    }
  };

  return (
    <Dialog title={START_TEXTS.title} onClose={onClose} name="start">
      <div className="flex flex-col gap-4">
        <div className="flex justify-between text-meta">
          <span className="text-soft">Workspace</span>
          <span className="text-fg">{current?.name ?? "Personal"}</span>
        </div>
        <div className="flex justify-between text-meta">
          <span className="text-soft">Place</span>
          <span className="text-fg">Not set</span>
        </div>
        {host.offersComputerSound && (
          <div className="flex flex-col gap-1">
            <span className="flex items-center justify-between gap-4 text-body text-fg">
              <span id="start-meeting-sound">{START_TEXTS.meeting}</span>
              <Switch on={meeting} onToggle={toggle} labelledBy="start-meeting-sound" />
            </span>
            <span className="text-meta text-soft">{meeting ? START_TEXTS.meetingOn : START_TEXTS.meetingOff}</span>
          </div>
        )}
        {failure && (
          <div role="alert" className="flex flex-col text-meta">
            <span className="font-medium text-record">{START_TEXTS.failed}</span>
            <span className="text-soft">{failure}</span>
          </div>
        )}
        <div className="flex justify-end gap-2">
          <Button variant="ghost" onClick={onClose}>
            Cancel
          </Button>
          <Button variant="primary" onClick={go} disabled={busy}>
            Start
          </Button>
        </div>
      </div>
    </Dialog>
  );
}
