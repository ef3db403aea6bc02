// The start dialog: where the recording goes and whether the computer's sound is recorded too.
import { useState } from "react";
import { Button, primaryFill } from "../../recorder";
import { client, host, router } from "../host";
import { useQuery } from "../hooks";
import { isRefusal } from "../api/refusal";
import { recordMeeting, setRecordMeeting } from "../store/settings";
import { start } from "../recording/driver";
import { Dialog } from "./Dialog";
import { useShell } from "./common";
import type { Workspace } from "../api/schemas";

export const START_TEXTS = {
  title: "Start recording?",
  meeting: "Record the meeting's sound too",
  meetingOn: "For an online meeting in any app, or anything the computer plays: it's recorded with your voice, headphones or not.",
  meetingOff: "For a meeting in the room.",
  failed: "Couldn't start recording",
  failedBody: "Try again in a moment.",
} as const;

export function StartDialog({ onClose }: { onClose: () => void }) {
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
      await start({ meeting, organizationId: shell.workspaceId === "personal" ? null : shell.workspaceId });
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
          <span className="text-muted">Workspace</span>
          <span className="text-fg">{current?.name ?? "Personal"}</span>
        </div>
        <div className="flex justify-between text-meta">
          <span className="text-muted">Place</span>
          <span className="text-fg">Not set</span>
        </div>
        {host.offersComputerSound && (
          <label className="flex flex-col gap-1">
            <span className="flex items-center justify-between gap-4 text-fg">
              {START_TEXTS.meeting}
              <input type="checkbox" role="switch" checked={meeting} onChange={toggle} className="size-4" />
            </span>
            <span className="text-meta text-soft">{meeting ? START_TEXTS.meetingOn : START_TEXTS.meetingOff}</span>
          </label>
        )}
        {failure && (
          <div role="alert" className="flex flex-col text-meta">
            <span className="font-medium text-record">{START_TEXTS.failed}</span>
            <span className="text-soft">{failure}</span>
          </div>
        )}
        <div className="flex justify-end gap-2">
          <Button variant="ghost" onClick={onClose}>Cancel</Button>
          <Button variant="primary" className={primaryFill} onClick={go} disabled={busy}>Start</Button>
        </div>
      </div>
    </Dialog>
  );
}
