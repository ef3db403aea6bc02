// A connection's set-up: the place its notes go (found through the tool's own search), which recordings
// it sends (every one, those in chosen folders, or only those sent by hand), and sending the earlier ones
// after a count of what would go.
import { useEffect, useState } from "react";
import { Button } from "../ui/kit";
import { useServices } from "../services/context";
import { attempt } from "../ui/attempt";
import {
  backfillDone,
  backfillOffer,
  BACKFILL_DAYS,
  RULE_CHOICES,
  RULE_FOLDERS_LIMIT,
  TARGET_KINDS,
  TARGET_QUERY_LIMIT,
  targetQuery,
  toggledFolders,
  type SendRule,
} from "./connectors";
import { FolderIcon } from "../ui/FolderIcon";
import { ordered, useFolders } from "../ui/folder-store";
import type { ConnectorConnection } from "../api/account-schemas";

type Target = NonNullable<ConnectorConnection["place"]>;

const field = "h-8 rounded-control bg-field px-2 text-meta text-fg shadow-(--quon-fx-quiet-shadow) outline-none";

export function ConnectorSetup({ connection }: { connection: ConnectorConnection }) {
  const { cache, client } = useServices();
  const [query, setQuery] = useState("");
  const [targets, setTargets] = useState<Target[] | null>(null);
  const [offer, setOffer] = useState<number | null>(null);
  const [note, setNote] = useState<{ error: boolean; text: string } | null>(null);
  const [busy, setBusy] = useState(false);
  const reload = () => void cache.load("connectors.connections", () => client.connectors.connections(), true);

  const run = async <T,>(call: () => Promise<T>): Promise<Exclude<T, { error: string }> | null> => {
    setBusy(true);
    setNote(null);
    const result = await attempt(call);
    setBusy(false);
    if ("error" in result) {
      setNote({ error: true, text: result.error });
      return null;
    }
    return result.value;
  };

  const find = async (typed: string) => {
    const answer = await run(() => client.connectors.places({ id: connection.id, query: targetQuery(typed) }));
    if (answer) setTargets(answer.items);
  };

  // The tool's places are listed as soon as the set-up opens.
  useEffect(() => {
    void find("");
    // eslint-disable-next-line react-hooks/exhaustive-deps -- listed again only for another connection, not for each new `find`
  }, [connection.id]);

  const choose = async (target: Target) => {
    if (
      await run(() =>
        client.connectors.setConnection({ id: connection.id, place: { id: target.id, kind: target.kind } }),
      )
    )
      reload();
  };

  const setRule = async (rule: SendRule) => {
    if (await run(() => client.connectors.setConnection({ id: connection.id, rule }))) reload();
  };

  const toggleFolder = async (folderId: string) => {
    const folderIds = toggledFolders(connection.folderIds, folderId);
    if (await run(() => client.connectors.setConnection({ id: connection.id, folderIds }))) reload();
  };

  const countEarlier = async () => {
    setOffer(null);
    const answer = await run(() =>
      client.connectors.backfill({ id: connection.id, days: BACKFILL_DAYS, dryRun: true }),
    );
    if (answer) setOffer(answer.count);
  };

  const sendEarlier = async () => {
    const answer = await run(() => client.connectors.backfill({ id: connection.id, days: BACKFILL_DAYS }));
    setOffer(null);
    if (answer) setNote({ error: false, text: backfillDone(answer.count) });
  };

  return (
    <div data-connector-setup className="flex flex-col gap-3 rounded-control p-3 shadow-(--quon-fx-quiet-shadow)">
      <form
        className="flex gap-2"
        onSubmit={(e) => {
          e.preventDefault();
          void find(query);
        }}
      >
        <input
          type="search"
          aria-label="Find a place"
          placeholder="Find a channel, page or record"
          value={query}
          maxLength={TARGET_QUERY_LIMIT}
          onChange={(e) => setQuery(e.target.value)}
          className={`${field} flex-1`}
        />
        <Button size="xs" variant="secondary" type="submit" disabled={busy}>
          Find
        </Button>
      </form>
      {targets &&
        (targets.length === 0 ? (
          <p className="text-soft">Nothing found.</p>
        ) : (
          <ul aria-label="Places" className="flex flex-col gap-0.5">
            {targets.map((t) => {
              const chosen = connection.place?.id === t.id;
              return (
                <li key={`${t.kind}:${t.id}`}>
                  <button
                    type="button"
                    aria-pressed={chosen}
                    disabled={busy}
                    onClick={() => void choose(t)}
                    className={`flex w-full justify-between gap-2 rounded-control px-2 py-1 text-left hover:bg-hover ${chosen ? "bg-chip" : ""}`}
                  >
                    <span className="truncate text-fg">{t.name}</span>
                    <span className="shrink-0 text-muted">{TARGET_KINDS[t.kind] ?? t.kind}</span>
                  </button>
                </li>
              );
            })}
          </ul>
        ))}
      <label className="flex items-center justify-between gap-2">
        <span className="text-soft">Send</span>
        <select
          aria-label="Which recordings"
          value={connection.rule === "unset" ? "" : connection.rule}
          disabled={busy}
          onChange={(e) => void setRule(e.target.value as SendRule)}
          className="bg-transparent text-fg"
        >
          {connection.rule === "unset" && (
            <option value="" disabled>
              Choose
            </option>
          )}
          {RULE_CHOICES.map(([rule, label]) => (
            <option key={rule} value={rule}>
              {label}
            </option>
          ))}
        </select>
      </label>
      {connection.rule === "folders" && (
        <RuleFolders chosen={connection.folderIds} busy={busy} onToggle={(id) => void toggleFolder(id)} />
      )}
      {connection.place && (
        <div className="flex flex-col gap-2">
          {offer === null ? (
            <Button
              size="xs"
              variant="secondary"
              className="self-start"
              disabled={busy}
              onClick={() => void countEarlier()}
            >{`Send the last ${BACKFILL_DAYS} days too…`}</Button>
          ) : (
            <div role="group" aria-label="Earlier recordings" className="flex flex-wrap items-center gap-2">
              <span className="text-fg">{backfillOffer(offer)}</span>
              {offer > 0 && (
                <Button size="xs" variant="primary" disabled={busy} onClick={() => void sendEarlier()}>
                  Send them
                </Button>
              )}
              <Button size="xs" variant="ghost" onClick={() => setOffer(null)}>
                {offer > 0 ? "Not now" : "OK"}
              </Button>
            </div>
          )}
        </div>
      )}
      {note && (
        <p role={note.error ? "alert" : "status"} className={note.error ? "text-record" : "text-fg"}>
          {note.text}
        </p>
      )}
    </div>
  );
}

/** The workspace's folders, ticked when the connection sends the recordings filed in them. */
function RuleFolders({
  chosen,
  busy,
  onToggle,
}: {
  chosen: readonly string[];
  busy: boolean;
  onToggle: (folderId: string) => void;
}) {
  const { entry, folders } = useFolders();
  if (entry.status === "loading") return null;
  if (entry.status !== "ready")
    return (
      <p role="alert" className="text-record">
        {entry.status === "refused" ? entry.text : "Couldn't reach the server"}
      </p>
    );
  if (folders.length === 0) return <p className="text-soft">No folders yet.</p>;
  const full = chosen.length >= RULE_FOLDERS_LIMIT;
  return (
    <ul aria-label="Folders it sends" className="flex flex-col gap-0.5">
      {ordered(folders).map(({ folder, depth }) => {
        const ticked = chosen.includes(folder.id);
        return (
          <li key={folder.id}>
            <label
              className={`flex items-center gap-2 rounded-control px-2 py-1 hover:bg-hover ${depth === 1 ? "ps-7" : ""}`}
            >
              <input
                type="checkbox"
                checked={ticked}
                disabled={busy || (full && !ticked)}
                onChange={() => onToggle(folder.id)}
              />
              <FolderIcon folder={folder} />
              <span className="truncate text-fg">{folder.name}</span>
            </label>
          </li>
        );
      })}
    </ul>
  );
}
