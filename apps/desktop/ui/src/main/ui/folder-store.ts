// The folders of the workspace shown, read once per workspace and shared by the sidebar and the screens.
import { useServices } from "../services/context";
import { useQuery } from "../services/hooks";
import { isRefusal, isRefusalAnswer } from "../api/refusal";
import type { Workspace } from "../api/schemas";
import type { Folder } from "../api/folder-schemas";
import type { EntryState } from "../api/cache";

export function useActiveWorkspace(): string | null {
  const { client } = useServices();
  const workspaces = useQuery("workspaces.list", () => client.workspaces.list());
  const active =
    workspaces.status === "ready" && !isRefusal(workspaces.data)
      ? (workspaces.data as Workspace[]).find((w) => w.active)
      : undefined;
  return active?.organizationId ?? null;
}

export const foldersKey = (organizationId: string | null) => `folders.list:${organizationId ?? "personal"}`;

export function useFolders(): {
  key: string;
  entry: EntryState<unknown>;
  folders: Folder[];
  organizationId: string | null;
  reader: () => Promise<unknown>;
} {
  const { client } = useServices();
  const organizationId = useActiveWorkspace();
  const key = foldersKey(organizationId);
  const reader = () => client.folders.list({ organizationId });
  const entry = useQuery(key, reader);
  const folders =
    entry.status === "ready" && !isRefusalAnswer(entry.data) && Array.isArray(entry.data)
      ? (entry.data as Folder[])
      : [];
  return { key, entry, folders, organizationId, reader };
}

/** Top-level folders first, each followed by the folders inside it, by name. */
export function ordered(folders: readonly Folder[]): Array<{ folder: Folder; depth: 0 | 1 }> {
  const byName = (a: Folder, b: Folder) => a.name.localeCompare(b.name);
  const top = folders.filter((f) => f.parentId === null || !folders.some((p) => p.id === f.parentId)).sort(byName);
  return top.flatMap((f) => [
    { folder: f, depth: 0 as const },
    ...folders
      .filter((c) => c.parentId === f.id)
      .sort(byName)
      .map((c) => ({ folder: c, depth: 1 as const })),
  ]);
}
