// Filing recordings into folders: the limits checked before sending, the call, its message, and the undo
// that reverses only what this filing changed; the offers to file by themselves, and deleting a folder.
import { isRefusalAnswer, refusalText, UNREACHABLE_TITLE } from "../api/refusal";
import type { QueryCache } from "../api/cache";
import type { RecordingInList, ServiceClient } from "../api/schemas";
import { FOLDER_LIMITS, type Folder, type FolderOffer, type FolderRule } from "../api/folder-schemas";
import type { PageLanguage } from "../i18n/languages";
import { logIgnored } from "../../shell/ignored";

export interface Filing {
  recordingIds: string[];
  add: string[];
  remove: string[];
}

const distinct = (list: readonly string[]) => [...new Set(list)];

export const LIMIT_TEXTS = {
  recordings: `Up to ${FOLDER_LIMITS.recordingsPerFiling} recordings at a time`,
  folders: `Up to ${FOLDER_LIMITS.foldersPerFiling} folders at a time`,
  name: `A name of 1 to ${FOLDER_LIMITS.name} characters`,
  description: `Up to ${FOLDER_LIMITS.description} characters`,
  count: `A workspace holds up to ${FOLDER_LIMITS.folders} folders`,
  depth: "Folders go only two levels deep",
} as const;

/** The filing to send (each list without repeats), null when there is nothing to send, or the limit it breaks. */
export function filingOf(
  recordingIds: readonly string[],
  add: readonly string[],
  remove: readonly string[],
): Filing | null | { error: string } {
  const filing = { recordingIds: distinct(recordingIds), add: distinct(add), remove: distinct(remove) };
  if (filing.recordingIds.length === 0 || filing.add.length + filing.remove.length === 0) return null;
  if (filing.recordingIds.length > FOLDER_LIMITS.recordingsPerFiling) return { error: LIMIT_TEXTS.recordings };
  if (filing.add.length > FOLDER_LIMITS.foldersPerFiling || filing.remove.length > FOLDER_LIMITS.foldersPerFiling)
    return { error: LIMIT_TEXTS.folders };
  return filing;
}

/** A new folder's name and description, or the limit they break. */
export function folderFieldsProblem(
  name: string,
  description: string,
  existing: number,
  parent: Pick<Folder, "parentId"> | null,
): string | null {
  const trimmed = name.trim();
  if (trimmed.length < 1 || trimmed.length > FOLDER_LIMITS.name) return LIMIT_TEXTS.name;
  if (description.length > FOLDER_LIMITS.description) return LIMIT_TEXTS.description;
  if (existing >= FOLDER_LIMITS.folders) return LIMIT_TEXTS.count;
  if (parent && parent.parentId !== null) return LIMIT_TEXTS.depth;
  return null;
}

/** A recording's folders after the filing: removed ones out, added ones in, no repeats. */
export const filedFolders = (folderIds: readonly string[], filing: Pick<Filing, "add" | "remove">): string[] =>
  distinct([...folderIds.filter((id) => !filing.remove.includes(id)), ...filing.add]);

/** The filings that undo `filing`, given each recording's folders before it: only what it changed. */
export function undoOf(filing: Filing, before: Readonly<Record<string, readonly string[]>>): Filing[] {
  const byRecordings = new Map<string, Filing>();
  const put = (recordingIds: string[], side: "add" | "remove", folderId: string) => {
    if (recordingIds.length === 0) return;
    const key = recordingIds.join(",");
    const entry = byRecordings.get(key) ?? { recordingIds, add: [], remove: [] };
    entry[side].push(folderId);
    byRecordings.set(key, entry);
  };
  for (const folderId of filing.add)
    put(
      filing.recordingIds.filter((r) => !(before[r] ?? []).includes(folderId)),
      "remove",
      folderId,
    );
  for (const folderId of filing.remove)
    put(
      filing.recordingIds.filter((r) => (before[r] ?? []).includes(folderId)),
      "add",
      folderId,
    );
  return [...byRecordings.values()];
}

export const recordingsCount = (n: number): string => `${n} ${n === 1 ? "recording" : "recordings"}`;

/** The message of a filing. */
export function filingMessage(filing: Filing, nameOf: (folderId: string) => string): string {
  const n = filing.recordingIds.length;
  if (filing.add.length === 1 && filing.remove.length === 0) {
    const name = nameOf(filing.add[0]);
    return n === 1 ? `Added to ${name}` : `Added ${recordingsCount(n)} to ${name}`;
  }
  if (filing.remove.length === 1 && filing.add.length === 0) {
    const name = nameOf(filing.remove[0]);
    return n === 1 ? `Taken out of ${name}` : `Took ${recordingsCount(n)} out of ${name}`;
  }
  return "Folders changed";
}

/** The question an offer asks. */
export function offerText(offer: Pick<FolderOffer, "rule" | "label">, placeName?: string): string {
  const rule = offer.rule;
  if (rule.type === "place") return `Add future recordings from ${placeName ?? rule.name ?? "this place"} here?`;
  if (rule.type === "series") return `Add future “${offer.label ?? rule.title}” meetings here?`;
  return "Add the files you import from now on here?";
}

export function deleteQuestion(folder: Pick<Folder, "name">, inside: number): { title: string; body: string } {
  const stays = "Its recordings stay in Recordings, and in any other folder they're in.";
  const goes =
    inside === 0 ? "" : inside === 1 ? " The folder inside it goes too." : ` The ${inside} folders inside it go too.`;
  return { title: `Delete ${folder.name}?`, body: stays + goes };
}

// The calls.

export type Note = (title: string, body?: string, action?: { label: string; run: () => void }) => void;

export interface FilingDeps {
  client: ServiceClient;
  cache: QueryCache;
  note: Note;
  language: () => PageLanguage;
  /** Asks whether to take an offer; answers the choice or null when declined. */
  askOffer?: (offer: FolderOffer, question: string) => void;
}

type ListPage = { items: RecordingInList[]; nextCursor: string | null };

function applyLocally(cache: QueryCache, filing: Pick<Filing, "recordingIds" | "add" | "remove">): void {
  const change = (r: RecordingInList) =>
    filing.recordingIds.includes(r.id) ? { ...r, folderIds: filedFolders(r.folderIds ?? [], filing) } : r;
  cache.setAll<ListPage>("recordings.list", (page) =>
    page && Array.isArray(page.items) ? { ...page, items: page.items.map(change) } : page,
  );
  for (const id of filing.recordingIds)
    cache.set<RecordingInList>(`recordings.get:${id}`, (r) => (r && r.id === id ? change(r) : r));
}

function readAgain(cache: QueryCache): void {
  cache.invalidate("folders.list");
  cache.invalidate("recordings.list");
}

export const FILING_FAILED = "Couldn't change its folders";
export const FOLDER_GONE = "That folder was deleted. Your folders are shown as they are now.";

/** Sends a filing; its message carries the undo. Answers whether it was filed. */
export async function file(
  deps: FilingDeps,
  filing: Filing,
  before: Readonly<Record<string, readonly string[]>>,
  nameOf: (folderId: string) => string,
  undoing = false,
): Promise<boolean> {
  try {
    const answer = await deps.client.folders.file(filing);
    if (isRefusalAnswer(answer)) {
      if (answer.error === "not_found" && /folder/i.test(answer.message ?? "")) {
        deps.cache.invalidate("folders.list");
        deps.note(FILING_FAILED, FOLDER_GONE);
      } else deps.note(FILING_FAILED, refusalText(answer, deps.language()));
      return false;
    }
    applyLocally(deps.cache, filing);
    readAgain(deps.cache);
    if (undoing) return true;
    const after = Object.fromEntries(filing.recordingIds.map((id) => [id, filedFolders(before[id] ?? [], filing)]));
    const undo = undoOf(filing, before);
    deps.note(
      filingMessage(filing, nameOf),
      undefined,
      undo.length > 0 ? { label: "Undo", run: () => void undoAll(deps, undo, after, nameOf) } : undefined,
    );
    if (answer.offer && deps.askOffer) deps.askOffer(answer.offer, offerText(answer.offer));
    return true;
  } catch {
    deps.note(FILING_FAILED, UNREACHABLE_TITLE);
    return false;
  }
}

async function undoAll(
  deps: FilingDeps,
  filings: Filing[],
  before: Record<string, readonly string[]>,
  nameOf: (folderId: string) => string,
): Promise<void> {
  for (const filing of filings) if (!(await file(deps, filing, before, nameOf, true))) return;
}

/** Turns auto-add on (optionally filing the earlier matches); its message undoes both. */
export async function autoAdd(
  deps: FilingDeps,
  folder: Pick<Folder, "id" | "name" | "rules">,
  rule: FolderRule,
  earlier: boolean,
): Promise<boolean> {
  const previous = folder.rules;
  try {
    const answer = await deps.client.folders.autoAdd({ id: folder.id, rule, earlier });
    if (isRefusalAnswer(answer)) {
      deps.note("Couldn't turn auto-add on", refusalText(answer, deps.language()));
      return false;
    }
    if (answer.added.length > 0) applyLocally(deps.cache, { recordingIds: answer.added, add: [folder.id], remove: [] });
    readAgain(deps.cache);
    const undo = async () => {
      try {
        await deps.client.folders.update({ id: folder.id, rules: previous });
        if (answer.added.length > 0)
          await deps.client.folders.file({ recordingIds: answer.added, add: [], remove: [folder.id] });
        applyLocally(deps.cache, { recordingIds: answer.added, add: [], remove: [folder.id] });
      } catch (reason) {
        // The lists read again show what stands.
        logIgnored("auto-add undo", reason);
      }
      readAgain(deps.cache);
    };
    deps.note(
      `${folder.name} adds them by itself now`,
      answer.added.length > 0 ? `${recordingsCount(answer.added.length)} added.` : undefined,
      { label: "Undo", run: () => void undo() },
    );
    return true;
  } catch {
    deps.note("Couldn't turn auto-add on", UNREACHABLE_TITLE);
    return false;
  }
}

/** Deletes a folder (after the user confirmed); its message restores it. Answers whether it went. */
export async function deleteFolder(
  deps: Omit<FilingDeps, "askOffer">,
  folder: Pick<Folder, "id" | "name">,
  leave: () => void,
): Promise<boolean> {
  try {
    const answer = await deps.client.folders.delete({ id: folder.id });
    if (isRefusalAnswer(answer)) {
      deps.note("Couldn't delete the folder", refusalText(answer, deps.language()));
      return false;
    }
    leave();
    readAgain(deps.cache);
    const restore = async () => {
      try {
        const back = await deps.client.folders.restore({ id: folder.id });
        if (isRefusalAnswer(back))
          return deps.note("Couldn't bring the folder back", refusalText(back, deps.language()));
        readAgain(deps.cache);
      } catch {
        deps.note("Couldn't bring the folder back", UNREACHABLE_TITLE);
      }
    };
    deps.note(`Deleted ${folder.name}`, undefined, { label: "Undo", run: () => void restore() });
    return true;
  } catch {
    deps.note("Couldn't delete the folder", UNREACHABLE_TITLE);
    return false;
  }
}
