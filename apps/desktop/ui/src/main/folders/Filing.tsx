// The filing controls: "Add to folder" for chosen recordings, the offer to add future ones by itself, and
// making a folder. Names are rendered as text.
import { useState } from "react";
import { Button } from "../ui/kit";
import { useServices } from "../services/context";
import { isRefusalAnswer, refusalText, UNREACHABLE_TITLE } from "../api/refusal";
import { pageLanguage } from "../store/settings";
import { Link, useShell } from "../ui/common";
import { uuidv7 } from "../api/ids";
import type { RecordingInList } from "../api/schemas";
import type { Folder, FolderOffer } from "../api/folder-schemas";
import { autoAdd, file, filingOf, folderFieldsProblem, recordingsCount, type FilingDeps } from "./filing";
import { ordered, useFolders } from "../ui/folder-store";
import { FolderIcon } from "../ui/FolderIcon";

export type AskedOffer = { offer: FolderOffer; question: string };

export function useFilingDeps(askOffer?: (asked: AskedOffer) => void): FilingDeps {
  const { cache, client } = useServices();
  const shell = useShell();
  return {
    client,
    cache,
    note: shell.note,
    language: pageLanguage,
    askOffer: askOffer && ((offer, question) => askOffer({ offer, question })),
  };
}

const fieldClass =
  "h-8 rounded-item bg-field px-2 text-meta text-fg shadow-[inset_0_0_0_1px_var(--quon-line)] outline-none";

/** Files the chosen recordings into one folder. */
export function AddToFolder({
  chosen,
  onFiled,
  onOffer,
}: {
  chosen: RecordingInList[];
  onFiled: () => void;
  onOffer: (asked: AskedOffer) => void;
}) {
  const { folders } = useFolders();
  const deps = useFilingDeps(onOffer);
  const shell = useShell();
  const nameOf = (id: string) => folders.find((f) => f.id === id)?.name ?? "the folder";
  const go = async (folderId: string) => {
    const filing = filingOf(
      chosen.map((r) => r.id),
      [folderId],
      [],
    );
    if (filing === null) return;
    if ("error" in filing) return shell.note("Couldn't change its folders", filing.error);
    const before = Object.fromEntries(chosen.map((r) => [r.id, r.folderIds ?? []]));
    if (await file(deps, filing, before, nameOf)) onFiled();
  };
  return (
    <select
      aria-label="Add to folder"
      value=""
      disabled={chosen.length === 0 || folders.length === 0}
      onChange={(e) => e.target.value && void go(e.target.value)}
      className={fieldClass}
    >
      <option value="">Add to folder</option>
      {ordered(folders).map(({ folder, depth }) => (
        <option key={folder.id} value={folder.id}>{`${depth ? "  " : ""}${folder.name}`}</option>
      ))}
    </select>
  );
}

/** The service's offer to add future recordings like these by itself. */
export function OfferCard({ asked, onDone }: { asked: AskedOffer; onDone: () => void }) {
  const { folders } = useFolders();
  const deps = useFilingDeps();
  const [earlier, setEarlier] = useState(asked.offer.earlier > 0);
  const [busy, setBusy] = useState(false);
  const folder: Pick<Folder, "id" | "name" | "rules"> = folders.find((f) => f.id === asked.offer.folderId) ?? {
    id: asked.offer.folderId,
    name: "The folder",
    rules: [],
  };
  return (
    <div
      role="region"
      aria-label="Auto-add"
      className="flex max-w-md flex-col gap-2 rounded-item bg-card p-4 text-meta shadow-(--quon-fx-card-shadow)"
    >
      <p className="font-medium text-fg">{asked.question}</p>
      {asked.offer.earlier > 0 && (
        <label className="flex items-center gap-2 text-soft">
          <input type="checkbox" checked={earlier} onChange={(e) => setEarlier(e.target.checked)} />
          {`Also add the ${recordingsCount(asked.offer.earlier)} from before`}
        </label>
      )}
      <div className="flex gap-2">
        <Button
          size="sm"
          variant="primary"
          disabled={busy}
          onClick={async () => {
            setBusy(true);
            await autoAdd(deps, folder, asked.offer.rule, earlier);
            setBusy(false);
            onDone();
          }}
        >
          Auto-add
        </Button>
        <Button size="sm" variant="ghost" onClick={onDone}>
          Not now
        </Button>
      </div>
    </div>
  );
}

/** Makes a folder in the workspace shown, at the top or inside a top-level folder. */
export function NewFolder({ parent, onDone }: { parent: Folder | null; onDone: () => void }) {
  const { cache, client } = useServices();
  const { folders, organizationId } = useFolders();
  const shell = useShell();
  const [name, setName] = useState("");
  const [problem, setProblem] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  return (
    <form
      className="flex flex-col gap-1"
      aria-label="New folder"
      onSubmit={async (e) => {
        e.preventDefault();
        const wrong = folderFieldsProblem(name, "", folders.length, parent);
        setProblem(wrong);
        if (wrong) return;
        setBusy(true);
        try {
          const answer = await client.folders.create({
            id: uuidv7(),
            organizationId,
            parentId: parent?.id ?? null,
            name: name.trim(),
          });
          if (isRefusalAnswer(answer)) setProblem(refusalText(answer, pageLanguage()));
          else {
            cache.invalidate("folders.list");
            onDone();
          }
        } catch {
          shell.note("Couldn't make the folder", UNREACHABLE_TITLE);
        } finally {
          setBusy(false);
        }
      }}
    >
      <div className="flex gap-1">
        <input
          autoFocus
          aria-label="Folder name"
          placeholder="Folder name"
          value={name}
          onChange={(e) => setName(e.target.value)}
          className={`${fieldClass} min-w-0 flex-1`}
        />
        <Button size="xs" type="submit" variant="primary" disabled={busy}>
          Add
        </Button>
      </div>
      {problem && (
        <span role="alert" className="text-caption text-record">
          {problem}
        </span>
      )}
    </form>
  );
}

export function SidebarFolders({ current }: { current: string }) {
  const { folders } = useFolders();
  const [adding, setAdding] = useState(false);
  return (
    <div className="flex flex-col gap-1" data-sidebar-folders>
      <div className="flex items-center justify-between px-2">
        <span className="text-caption font-medium text-muted">Folders</span>
        <button
          type="button"
          aria-label="New folder"
          className="text-meta text-soft hover:text-fg"
          onClick={() => setAdding((on) => !on)}
        >
          +
        </button>
      </div>
      {adding && (
        <div className="px-2">
          <NewFolder parent={null} onDone={() => setAdding(false)} />
        </div>
      )}
      <nav aria-label="Folders" className="flex flex-col">
        {ordered(folders).map(({ folder, depth }) => {
          const path = `/app/folders/${encodeURIComponent(folder.id)}`;
          return (
            <Link
              key={folder.id}
              to={path}
              className={`flex items-center gap-2 truncate rounded-control py-1 pe-2 text-meta hover:bg-hover ${depth ? "ps-6" : "ps-2"} ${current === path ? "bg-chip text-fg" : "text-soft"}`}
            >
              <FolderIcon folder={folder} />
              <span className="truncate">{folder.name}</span>
            </Link>
          );
        })}
      </nav>
    </div>
  );
}

/** A recording's own folders: choosing a folder puts it in, or takes it out when it is in already. */
export function RecordingFolders({ recording }: { recording: Pick<RecordingInList, "id" | "folderIds"> }) {
  const { folders } = useFolders();
  const deps = useFilingDeps();
  if (folders.length === 0) return null;
  const inside = recording.folderIds ?? [];
  const nameOf = (id: string) => folders.find((f) => f.id === id)?.name ?? "the folder";
  const toggle = (folderId: string) => {
    const filing = filingOf(
      [recording.id],
      inside.includes(folderId) ? [] : [folderId],
      inside.includes(folderId) ? [folderId] : [],
    );
    if (filing && !("error" in filing)) void file(deps, filing, { [recording.id]: inside }, nameOf);
  };
  return (
    <select
      aria-label="Folders"
      value=""
      onChange={(e) => e.target.value && toggle(e.target.value)}
      className={fieldClass}
    >
      <option value="">{inside.length === 0 ? "Add to folder" : `In ${inside.map(nameOf).join(", ")}`}</option>
      {ordered(folders).map(({ folder, depth }) => (
        <option
          key={folder.id}
          value={folder.id}
        >{`${inside.includes(folder.id) ? "✓ " : ""}${depth ? "  " : ""}${folder.name}`}</option>
      ))}
    </select>
  );
}
