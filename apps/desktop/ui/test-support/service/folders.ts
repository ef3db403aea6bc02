// The stand-in's folders: folders per account with their rules, filing recordings into them, an offer to
// file by themselves that a test sets, and deleted folders kept so that they can be restored.
import { FOLDER_LIMITS } from "../../src/main/api/folder-schemas";

export interface StoredFolder {
  id: string;
  owner: string;
  organizationId: string | null;
  parentId: string | null;
  name: string;
  icon: string | null;
  color: string | null;
  description: string;
  rules: Array<Record<string, unknown>>;
  createdAt: Date;
  updatedAt: Date;
  deleted: boolean;
}

export interface StoredOffer {
  folderId: string;
  rule: Record<string, unknown>;
  label: string | null;
  /** The earlier recordings that match; the offer names their count. */
  earlier: string[];
}

export class FoldersWorld {
  readonly folders = new Map<string, StoredFolder>();
  /** Folder ids per recording. */
  readonly filed = new Map<string, Set<string>>();
  /** The offer the next filing into its folder answers with. */
  offer: StoredOffer | null = null;

  put(owner: string, patch: Partial<StoredFolder> & { id: string }): void {
    const now = new Date();
    this.folders.set(patch.id, {
      owner,
      organizationId: null,
      parentId: null,
      name: "Folder",
      icon: null,
      color: null,
      description: "",
      rules: [],
      createdAt: now,
      updatedAt: now,
      deleted: false,
      ...patch,
    });
  }

  fileInto(recordingId: string, folderId: string): boolean {
    const set = this.filed.get(recordingId) ?? new Set<string>();
    this.filed.set(recordingId, set);
    if (set.has(folderId)) return false;
    set.add(folderId);
    return true;
  }

  /** The live folder ids a recording sits in. */
  folderIdsOf(recordingId: string): string[] {
    return [...(this.filed.get(recordingId) ?? [])].filter((id) => this.folders.get(id)?.deleted === false);
  }

  /** Whether the recording sits in the folder or in one inside it. */
  holds(folderId: string, recordingId: string): boolean {
    return this.folderIdsOf(recordingId).some((id) => id === folderId || this.folders.get(id)?.parentId === folderId);
  }

  private count(folderId: string): number {
    let n = 0;
    for (const recordingId of this.filed.keys()) if (this.folderIdsOf(recordingId).includes(folderId)) n++;
    return n;
  }

  private shown(folder: StoredFolder) {
    const { owner: _owner, deleted: _deleted, ...rest } = folder;
    return { ...rest, count: this.count(folder.id) };
  }

  /** Answers a folders.* call of `owner`; undefined for a method it does not know. */
  answer(key: string, input: Record<string, unknown>, owner: string): unknown {
    const gone = { error: "not_found" };
    const mine = this.folders.get(String(input.id ?? ""));
    const found = mine && mine.owner === owner && !mine.deleted ? mine : undefined;
    const live = (id: string) => {
      const folder = this.folders.get(id);
      return folder && folder.owner === owner && !folder.deleted ? folder : undefined;
    };
    switch (key) {
      case "folders.list":
        return [...this.folders.values()]
          .filter((f) => f.owner === owner && !f.deleted && f.organizationId === input.organizationId)
          .map((f) => this.shown(f));
      case "folders.create": {
        const inWorkspace = [...this.folders.values()].filter(
          (f) => f.owner === owner && !f.deleted && f.organizationId === input.organizationId,
        );
        if (inWorkspace.length >= FOLDER_LIMITS.folders)
          return { error: "limit", message: "A workspace holds up to 200 folders" };
        const parentId = (input.parentId as string | null) ?? null;
        if (parentId !== null) {
          const parent = live(parentId);
          if (!parent) return { error: "not_found", message: "no such folder" };
          if (parent.parentId !== null) return { error: "invalid", message: "Folders go only two levels deep" };
        }
        this.put(owner, { ...(input as Partial<StoredFolder>), id: String(input.id), parentId });
        return this.shown(this.folders.get(String(input.id))!);
      }
      case "folders.update":
        if (!found) return gone;
        Object.assign(found, input, { updatedAt: new Date() });
        return this.shown(found);
      case "folders.delete": {
        if (!found) return gone;
        found.deleted = true;
        let folders = 1;
        for (const child of this.folders.values()) {
          if (child.parentId === found.id && !child.deleted) {
            child.deleted = true;
            folders++;
          }
        }
        return { ok: true, folders };
      }
      case "folders.restore": {
        if (!mine || mine.owner !== owner || !mine.deleted) return gone;
        mine.deleted = false;
        for (const child of this.folders.values()) if (child.parentId === mine.id) child.deleted = false;
        return { ok: true };
      }
      case "folders.file": {
        const add = input.add as string[];
        const remove = input.remove as string[];
        const missing = [...add, ...remove].find((id) => !live(id));
        if (missing) return { error: "not_found", message: "no such folder" };
        let changed = 0;
        for (const recordingId of input.recordingIds as string[]) {
          for (const folderId of add) if (this.fileInto(recordingId, folderId)) changed++;
          for (const folderId of remove) if (this.filed.get(recordingId)?.delete(folderId)) changed++;
        }
        const offer = this.offer && add.includes(this.offer.folderId) ? this.offer : null;
        return {
          ok: true,
          changed,
          offer: offer
            ? { folderId: offer.folderId, rule: offer.rule, label: offer.label, earlier: offer.earlier.length }
            : null,
        };
      }
      case "folders.autoAdd": {
        if (!found) return gone;
        if (found.rules.length >= FOLDER_LIMITS.rules)
          return { error: "limit", message: "A folder holds up to 10 rules" };
        found.rules = [...found.rules, input.rule as Record<string, unknown>];
        const added: string[] = [];
        if (input.earlier && this.offer?.folderId === found.id)
          for (const recordingId of this.offer.earlier)
            if (this.fileInto(recordingId, found.id)) added.push(recordingId);
        this.offer = null;
        return { ok: true, added };
      }
      default:
        return undefined;
    }
  }
}
