// One folder: its name, icon and colour, its parent and count, its description, the folders inside it, and
// its recordings by date with a mark for those that sit in one of its folders. Names are rendered as text.
import { useState } from "react";
import { Button, formatElapsed } from "../../recorder";
import { useServices } from "../services/context";
import { useQuery } from "../services/hooks";
import { isRefusalAnswer, refusalText } from "../api/refusal";
import { parseRoute } from "../services/router";
import { pageLanguage } from "../store/settings";
import { Link, Loading } from "../ui/common";
import { Dialog } from "../ui/Dialog";
import { driverText } from "../recording/recording-texts";
import type { RecordingInList } from "../api/schemas";
import type { Folder } from "../api/folder-schemas";
import { deleteFolder, deleteQuestion, recordingsCount } from "./filing";
import { FolderIcon, colourOf } from "../ui/FolderIcon";
import { NewFolder, useFilingDeps } from "./Filing";
import { useFolders } from "../ui/folder-store";

const dayKey = (date: Date) => `${date.getFullYear()}-${date.getMonth()}-${date.getDate()}`;
const LONG = new Intl.DateTimeFormat("en-GB", { weekday: "long", day: "numeric", month: "long", year: "numeric" });

/** The date section a recording falls in: "Today", "Yesterday", else its day. */
export function sectionOf(recordedAt: Date, now: Date): string {
  if (dayKey(recordedAt) === dayKey(now)) return "Today";
  const yesterday = new Date(now);
  yesterday.setDate(now.getDate() - 1);
  if (dayKey(recordedAt) === dayKey(yesterday)) return "Yesterday";
  return LONG.format(recordedAt);
}

/** Recordings newest first, in date sections. */
export function sections(
  recordings: readonly RecordingInList[],
  now: Date,
): Array<{ title: string; items: RecordingInList[] }> {
  const out: Array<{ title: string; items: RecordingInList[] }> = [];
  for (const r of [...recordings].sort((a, b) => +new Date(b.recordedAt) - +new Date(a.recordedAt))) {
    const title = sectionOf(new Date(r.recordedAt), now);
    const last = out.at(-1);
    if (last && last.title === title) last.items.push(r);
    else out.push({ title, items: [r] });
  }
  return out;
}

function DeleteFolder({ folder, inside, onClose }: { folder: Folder; inside: Folder[]; onClose: () => void }) {
  const { router } = useServices();
  const deps = useFilingDeps();
  const [busy, setBusy] = useState(false);
  const question = deleteQuestion(folder, inside.length);
  const leave = () => {
    const route = parseRoute(router.path);
    if (route.screen === "folder" && (route.id === folder.id || inside.some((f) => f.id === route.id)))
      router.push("/app/recordings");
  };
  return (
    <Dialog title={question.title} name="delete-folder" onClose={onClose}>
      <p className="text-body text-soft">{question.body}</p>
      <div className="mt-4 flex justify-end gap-2">
        <Button variant="secondary" onClick={onClose}>
          Cancel
        </Button>
        <Button
          variant="destructive"
          disabled={busy}
          onClick={async () => {
            setBusy(true);
            await deleteFolder(deps, folder, leave);
            setBusy(false);
            onClose();
          }}
        >
          Delete
        </Button>
      </div>
    </Dialog>
  );
}

export function FolderScreen({ id }: { id: string }) {
  const { cache, client } = useServices();
  const { entry, folders, key, reader } = useFolders();
  const recordingsKey = `recordings.list:folder:${id}`;
  const readRecordings = () => client.recordings.list({ organizationId: "all", folderId: id, limit: 100 });
  const recordings = useQuery(recordingsKey, readRecordings);
  const [deleting, setDeleting] = useState(false);
  const [adding, setAdding] = useState(false);
  return (
    <section data-screen="folder" className="flex flex-1 flex-col gap-5 px-10 pt-10 pb-10">
      <Loading state={entry} retry={() => void cache.load(key, reader, true)}>
        {(list) => {
          if (isRefusalAnswer(list)) return <p className="text-meta text-soft">{refusalText(list, pageLanguage())}</p>;
          const folder = folders.find((f) => f.id === id);
          if (!folder) return <p className="text-meta text-soft">It isn't there any more</p>;
          const parent = folders.find((f) => f.id === folder.parentId) ?? null;
          const inside = folders.filter((f) => f.parentId === folder.id);
          return (
            <>
              <header className="flex flex-col gap-1">
                {parent && (
                  <Link
                    to={`/app/folders/${encodeURIComponent(parent.id)}`}
                    className="text-meta text-soft hover:text-fg"
                  >
                    {parent.name}
                  </Link>
                )}
                <div className="flex items-center justify-between gap-3">
                  <h1
                    className="flex items-center gap-2 text-title font-semibold text-fg"
                    style={{ color: folder.color ? colourOf(folder.color) : undefined }}
                  >
                    <FolderIcon folder={folder} size={26} />
                    <span className="text-fg">{folder.name}</span>
                  </h1>
                  <Button size="sm" variant="secondary" onClick={() => setDeleting(true)}>
                    Delete folder
                  </Button>
                </div>
                <span className="text-meta text-soft" data-count>
                  {recordingsCount(folder.count)}
                </span>
                {folder.description && <p className="text-body text-soft whitespace-pre-wrap">{folder.description}</p>}
              </header>
              {(folder.parentId === null || inside.length > 0) && (
                <section aria-label="Folders inside" className="flex flex-col gap-2">
                  <div className="flex items-center gap-3">
                    <h2 className="text-meta font-medium text-fg">Folders</h2>
                    {folder.parentId === null && (
                      <Button size="xs" variant="ghost" onClick={() => setAdding((on) => !on)}>
                        New folder inside
                      </Button>
                    )}
                  </div>
                  {adding && (
                    <div className="max-w-xs">
                      <NewFolder parent={folder} onDone={() => setAdding(false)} />
                    </div>
                  )}
                  {inside.length === 0 ? (
                    <p className="text-meta text-muted">No folders inside yet.</p>
                  ) : (
                    <ul className="flex flex-wrap gap-2">
                      {inside.map((f) => (
                        <li key={f.id}>
                          <Link
                            to={`/app/folders/${encodeURIComponent(f.id)}`}
                            className="flex items-center gap-2 rounded-item bg-chip px-3 py-2 text-meta text-fg"
                          >
                            <FolderIcon folder={f} /> {f.name}
                          </Link>
                        </li>
                      ))}
                    </ul>
                  )}
                </section>
              )}
              <Loading state={recordings} retry={() => void cache.load(recordingsKey, readRecordings, true)}>
                {(page) => {
                  if (isRefusalAnswer(page))
                    return <p className="text-meta text-soft">Couldn't load your recordings</p>;
                  const items = (page as { items: RecordingInList[] }).items;
                  if (items.length === 0)
                    return <p className="text-meta text-muted">No recordings in this folder yet.</p>;
                  return (
                    <div className="flex flex-col gap-4">
                      {sections(items, new Date()).map((s) => (
                        <section key={s.title} aria-label={s.title} className="flex flex-col gap-1">
                          <h2 className="text-caption font-medium text-muted">{s.title}</h2>
                          <ul className="flex flex-col gap-1">
                            {s.items.map((r) => {
                              const within = inside.filter((f) => r.folderIds?.includes(f.id));
                              return (
                                <li key={r.id}>
                                  <Link
                                    to={`/app/recordings/${encodeURIComponent(r.id)}`}
                                    className="flex items-center justify-between gap-3 rounded-control px-2 py-1.5 text-body text-fg hover:bg-hover"
                                  >
                                    <span className="truncate">{r.title || driverText("shared.untitled")}</span>
                                    <span className="flex items-center gap-2 text-meta text-soft">
                                      {within.map((f) => (
                                        <span
                                          key={f.id}
                                          data-in
                                          className="rounded-pill bg-chip px-2 py-0.5"
                                        >{`In ${f.name}`}</span>
                                      ))}
                                      {formatElapsed(r.durationMs)}
                                    </span>
                                  </Link>
                                </li>
                              );
                            })}
                          </ul>
                        </section>
                      ))}
                    </div>
                  );
                }}
              </Loading>
              {deleting && <DeleteFolder folder={folder} inside={inside} onClose={() => setDeleting(false)} />}
            </>
          );
        }}
      </Loading>
    </section>
  );
}
