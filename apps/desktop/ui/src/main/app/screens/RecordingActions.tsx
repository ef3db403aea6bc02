// A recording's ways out (export a file, share a link, draft a follow-up e-mail, send the notes to an outside
// tool) and in (add a file).
import { useState } from "react";
import { Button } from "../../../recorder";
import type { Recording } from "../../api/schemas";
import { ExportDialog } from "../../exports/ExportDialog";
import { FollowUpDialog } from "../../exports/FollowUpDialog";
import { ShareDialog } from "../../exports/ShareDialog";
import { AddFileButton } from "../../imports/ImportDialog";
import { SendToDialog } from "../../catalogue/SendToDialog";

export function RecordingActions({ recording }: { recording: Recording }) {
  const [open, setOpen] = useState<"export" | "share" | "followUp" | "sendTo" | null>(null);
  const close = () => setOpen(null);
  return (
    <>
      <Button size="sm" variant="secondary" onClick={() => setOpen("export")}>
        Export
      </Button>
      <Button size="sm" variant="secondary" onClick={() => setOpen("share")}>
        Share
      </Button>
      <Button size="sm" variant="secondary" onClick={() => setOpen("followUp")}>
        Follow-up e-mail
      </Button>
      <Button size="sm" variant="secondary" onClick={() => setOpen("sendTo")}>
        Send to…
      </Button>
      <AddFileButton id={recording.id} />
      {open === "export" && <ExportDialog recording={recording} onClose={close} />}
      {open === "share" && <ShareDialog recordingId={recording.id} onClose={close} />}
      {open === "followUp" && <FollowUpDialog recording={recording} onClose={close} />}
      {open === "sendTo" && <SendToDialog recordingId={recording.id} onClose={close} />}
    </>
  );
}
