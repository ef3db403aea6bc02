// The corner note of a downloaded update: install it, or, when the install fails, go to the website.
import { useState } from "react";
import { CheckCircleIcon, WarningIcon } from "../../brand";
import { Button, installUpdate, openUrl, type UpdateInfo } from "../../recorder";
import { downloadAddress, updateNoteView } from "./updates";
import { ignoring } from "../../shell/ignored";
import { errorText } from "../../shell/error-text";

export function UpdateNote({ ready, recording }: { ready: UpdateInfo; recording: boolean }) {
  const [failure, setFailure] = useState<string | null>(null);
  const [installing, setInstalling] = useState(false);
  const view = updateNoteView(ready, recording, failure);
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
    <>
      {view.failed ? (
        <WarningIcon className="mt-0.5 size-5 shrink-0 text-record" aria-hidden="true" />
      ) : (
        <CheckCircleIcon weight="fill" className="mt-0.5 size-5 shrink-0 text-primary" aria-hidden="true" />
      )}
      <div className="flex flex-col gap-1.5">
        <span className="font-medium text-fg">{view.title}</span>
        <span className={`text-meta text-soft ${view.failed ? "select-text" : ""}`}>{view.body}</span>
        {view.failed ? (
          <Button
            size="xs"
            variant="secondary"
            className="self-start"
            onClick={() => void openUrl(downloadAddress()).catch(ignoring("download page"))}
          >
            {view.button}
          </Button>
        ) : (
          <Button
            size="xs"
            variant="primary"
            className="self-start"
            disabled={view.disabled || installing}
            onClick={() => void install()}
          >
            {view.button}
          </Button>
        )}
      </div>
    </>
  );
}
