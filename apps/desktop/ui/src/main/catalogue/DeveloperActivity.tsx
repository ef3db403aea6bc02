// The developer area's request log and a webhook's deliveries: the first page from the cache, later pages
// on "Show more".
import { useEffect, useState, type ReactNode } from "react";
import { Button } from "../ui/kit";
import { useServices } from "../services/context";
import { useQuery } from "../services/hooks";
import { Loading } from "../ui/common";
import { attempt } from "../ui/attempt";
import {
  appendPage,
  DELIVERY_PAGE,
  deliveryLine,
  LOG_FILTERS,
  LOG_PAGE,
  logKey,
  logStatusGroup,
  type LogStatus,
} from "./developer";
import { developerApi, type ApiKey } from "../api/account-schemas";
import type { z } from "zod";

type LogEntry = z.output<typeof developerApi.logs.answer>["items"][number];
type Delivery = z.output<typeof developerApi.deliveries.answer>["items"][number];
type Paged<T> = { items: T[]; nextCursor: string | null };

const when = (at: Date) => at.toLocaleString(undefined, { dateStyle: "short", timeStyle: "medium" });

/** A paged list: the first page is the cache entry `key`, "Show more" appends the next ones. */
function PagedList<T>({
  cacheKey,
  read,
  id,
  label,
  empty,
  row,
}: {
  cacheKey: string;
  read: (cursor: string | null) => Promise<unknown>;
  id: (item: T) => string;
  label: string;
  empty: string;
  row: (item: T) => ReactNode;
}) {
  const { cache } = useServices();
  const first = useQuery(cacheKey, () => read(null));
  const [more, setMore] = useState<T[]>([]);
  const [cursor, setCursor] = useState<string | null | undefined>(undefined);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  // Activity goes on while the list is away: a first page kept from before is read again when shown.
  useEffect(() => {
    if (cache.get(cacheKey).status === "ready") void cache.load(cacheKey, () => read(null), true);
    // eslint-disable-next-line react-hooks/exhaustive-deps -- only a newly shown list is read again; the reader may be a new function each render
  }, [cacheKey]);

  // Another filter or a reload starts the list again from its first page.
  useEffect(() => {
    setMore([]);
    setCursor(undefined);
    setError(null);
  }, [cacheKey, first]);

  const loadMore = async (from: string) => {
    setBusy(true);
    const result = await attempt(() => read(from) as Promise<Paged<T>>);
    setBusy(false);
    if ("error" in result) return setError(result.error);
    setError(null);
    setMore((shown) => appendPage(shown, result.value.items, id));
    setCursor(result.value.nextCursor);
  };

  return (
    <>
      <Loading state={first} retry={() => void cache.load(cacheKey, () => read(null), true)}>
        {(data) => {
          const page = data as Paged<T>;
          const items = appendPage(page.items, more, id);
          const next = cursor === undefined ? page.nextCursor : cursor;
          if (items.length === 0) return <p className="text-soft">{empty}</p>;
          return (
            <>
              <ul aria-label={label} className="flex flex-col gap-1">
                {items.map((item) => (
                  <li key={id(item)}>{row(item)}</li>
                ))}
              </ul>
              {next && (
                <Button
                  size="xs"
                  variant="ghost"
                  className="self-start"
                  disabled={busy}
                  onClick={() => void loadMore(next)}
                >
                  Show more
                </Button>
              )}
            </>
          );
        }}
      </Loading>
      {error && (
        <p role="alert" className="text-record">
          {error}
        </p>
      )}
    </>
  );
}

const STATUS_TONE: Record<LogStatus, string> = { ok: "text-soft", client: "text-fg", server: "text-record" };

export function RequestLog({
  workspaceId,
  organizationId,
  keys,
}: {
  workspaceId: string;
  organizationId: string | null;
  keys: ApiKey[];
}) {
  const { client } = useServices();
  const [keyId, setKeyId] = useState("");
  const [status, setStatus] = useState<LogStatus | "">("");
  const read = (cursor: string | null) =>
    client.developer.logs({
      organizationId,
      cursor,
      limit: LOG_PAGE,
      ...(keyId ? { keyId } : {}),
      ...(status ? { status } : {}),
    });

  return (
    <div data-request-log className="flex flex-col gap-2">
      <div className="flex flex-wrap gap-3">
        <select
          aria-label="Key"
          value={keyId}
          onChange={(e) => setKeyId(e.target.value)}
          className="bg-transparent text-fg"
        >
          <option value="">All keys</option>
          {keys.map((k) => (
            <option key={k.id} value={k.id}>{`${k.name} …${k.last4}`}</option>
          ))}
        </select>
        <select
          aria-label="Outcome"
          value={status}
          onChange={(e) => setStatus(e.target.value as LogStatus | "")}
          className="bg-transparent text-fg"
        >
          {LOG_FILTERS.map(([value, label]) => (
            <option key={value} value={value}>
              {label}
            </option>
          ))}
        </select>
      </div>
      <PagedList<LogEntry>
        cacheKey={logKey(workspaceId, keyId, status)}
        read={read}
        id={(entry) => entry.requestId}
        label="Requests"
        empty="No requests yet."
        row={(entry) => (
          <div
            data-log={logStatusGroup(entry.status)}
            className="grid grid-cols-[auto_1fr_auto] items-baseline gap-x-3 font-mono text-caption"
          >
            <time dateTime={entry.at.toISOString()} className="text-muted">
              {when(entry.at)}
            </time>
            <span className="truncate text-fg">{`${entry.method} ${entry.route}`}</span>
            <span
              className={STATUS_TONE[logStatusGroup(entry.status)]}
            >{`${entry.status} · ${Math.round(entry.ms)} ms`}</span>
            <span />
            <span className="truncate text-muted">{`${entry.keyName} …${entry.keyLast4}${entry.livemode ? "" : " · test"}${entry.errorCode ? ` · ${entry.errorCode}` : ""}`}</span>
            <span className="text-muted">{entry.requestId}</span>
          </div>
        )}
      />
    </div>
  );
}

export function EndpointDeliveries({ endpointId }: { endpointId: string }) {
  const { client } = useServices();
  const read = (cursor: string | null) => client.developer.deliveries({ id: endpointId, cursor, limit: DELIVERY_PAGE });
  return (
    <div data-deliveries className="flex flex-col gap-2 pl-3">
      <PagedList<Delivery>
        cacheKey={`developer.deliveries:${endpointId}`}
        read={read}
        id={(d) => d.id}
        label="Deliveries"
        empty="Nothing was sent to this address yet."
        row={(d) => (
          <div data-delivery={d.status} className="flex flex-col gap-0.5">
            <span className="flex justify-between gap-2">
              <span className="truncate text-fg">{`${d.eventType} · ${d.eventId}`}</span>
              <time dateTime={d.createdAt.toISOString()} className="shrink-0 text-muted">
                {when(d.createdAt)}
              </time>
            </span>
            <span className={d.status === "failed" ? "text-record" : "text-soft"}>{deliveryLine(d, when)}</span>
            {d.responseBody && (
              <details>
                <summary className="cursor-pointer text-muted">Answer</summary>
                <pre className="max-h-32 overflow-auto rounded-control bg-chip p-2 font-mono text-caption whitespace-pre-wrap break-all text-soft">
                  {d.responseBody}
                </pre>
              </details>
            )}
          </div>
        )}
      />
    </div>
  );
}
