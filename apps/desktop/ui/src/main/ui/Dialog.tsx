// A modal dialog over the screen; Escape and the backdrop close it.
import { useEffect, type ReactNode } from "react";
import { XIcon } from "../../brand";
import { IconButton } from "./kit";
import { FailureBoundary } from "./boundary";

export function Dialog({
  title,
  name,
  onClose,
  wide,
  children,
}: {
  title: string;
  name: string;
  onClose: () => void;
  wide?: boolean;
  children: ReactNode;
}) {
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => event.key === "Escape" && onClose();
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onClose]);
  return (
    <div
      className="fixed inset-0 z-20 flex items-center justify-center bg-black/30 p-6"
      onMouseDown={(e) => e.target === e.currentTarget && onClose()}
    >
      <div
        role="dialog"
        aria-modal="true"
        aria-label={title}
        className={`flex max-h-full w-full flex-col rounded-dialog bg-card p-6 shadow-(--quon-fx-card-shadow) ${wide ? "h-160 max-w-3xl" : "max-w-md"}`}
      >
        <div className="mb-4 flex shrink-0 items-center justify-between">
          <h2 className="text-summary font-semibold text-fg">{title}</h2>
          <IconButton label="Close" size={32} onClick={onClose}>
            <XIcon />
          </IconButton>
        </div>
        {/* The body takes what is left of the window and scrolls inside, so a small window reaches all of it. */}
        <div className="flex min-h-0 flex-1 flex-col overflow-y-auto">
          <FailureBoundary name={name}>{children}</FailureBoundary>
        </div>
      </div>
    </div>
  );
}
