// Home's ask box, with dictation.
import { useState } from "react";
import { DictateButton, useDictation } from "./Dictate";

export function AskBox() {
  const [text, setText] = useState("");
  const { dictation, shown, toggle } = useDictation(text, setText);
  return (
    <div className="flex w-full max-w-lg flex-col gap-1">
      <div className="flex items-end gap-2 rounded-control bg-field p-2 shadow-[inset_0_0_0_1px_var(--quon-line)]">
        <textarea
          aria-label="Ask about your recordings"
          placeholder="Ask about your recordings"
          rows={2}
          value={shown}
          readOnly={dictation.state !== "idle"}
          onChange={(event) => setText(event.target.value)}
          className="min-h-12 flex-1 resize-none bg-transparent text-body text-fg outline-none"
        />
        <DictateButton state={dictation.state} toggle={toggle} />
      </div>
      {dictation.message && (
        <p role="status" className="text-meta text-soft">
          {dictation.message}
        </p>
      )}
    </div>
  );
}
