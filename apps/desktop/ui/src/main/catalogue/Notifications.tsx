// The sidebar's notifications: the unread count, 30 a page, and marking them read. Titles and bodies are
// shown as text; a link opens in the browser when it leaves the page, or as a route of the page.
import { useState } from "react";
import { Button } from "../ui/kit";
import { useServices, type Services } from "../services/context";
import { useQuery } from "../services/hooks";
import { Loading } from "../ui/common";
import { attempt, isOutsideAddress } from "../ui/attempt";
import type { Notification } from "../api/account-schemas";

export const NOTIFICATIONS_PAGE = 30;

type Page = { items: Notification[]; nextCursor: string | null };

export function openLink({ router, host }: Pick<Services, "router" | "host">, link: string | null): void {
  if (!link) return;
  if (link.startsWith("/app")) router.push(link);
  else if (isOutsideAddress(link)) host.openExternal(link);
}

export function NotificationsButton() {
  const { client } = useServices();
  const [open, setOpen] = useState(false);
  const unread = useQuery("notifications.unreadCount", () => client.notifications.unreadCount());
  const count =
    unread.status === "ready" && typeof (unread.data as { count?: unknown }).count === "number"
      ? (unread.data as { count: number }).count
      : 0;
  return (
    <div className="flex flex-col">
      <button
        type="button"
        aria-expanded={open}
        onClick={() => setOpen(!open)}
        className="flex items-center justify-between rounded-control px-2 py-1.5 text-meta text-soft hover:bg-hover"
      >
        <span>Notifications</span>
        {count > 0 && (
          <span data-unread className="rounded-full bg-chip px-1.5 text-caption text-fg">
            {count}
          </span>
        )}
      </button>
      {open && <NotificationsList />}
    </div>
  );
}

function NotificationsList() {
  const services = useServices();
  const { cache, client } = services;
  const reader = () => client.notifications.list({ limit: NOTIFICATIONS_PAGE, cursor: null });
  const first = useQuery("notifications.list", reader);
  const [more, setMore] = useState<Notification[]>([]);
  const [cursor, setCursor] = useState<string | null | undefined>(undefined);
  const [error, setError] = useState<string | null>(null);

  const markRead = async (input: { ids: string[] } | { all: true }) => {
    const result = await attempt(() => client.notifications.markRead(input));
    if ("error" in result) return setError(result.error);
    const now = new Date();
    const mark = (n: Notification) =>
      "all" in input || input.ids.includes(n.id) ? { ...n, readAt: n.readAt ?? now } : n;
    cache.set<Page>("notifications.list", (page) => ({ ...page, items: page.items.map(mark) }));
    setMore((list) => list.map(mark));
    void cache.load("notifications.unreadCount", () => client.notifications.unreadCount(), true);
  };

  const loadMore = async (from: string) => {
    const result = await attempt(() => client.notifications.list({ limit: NOTIFICATIONS_PAGE, cursor: from }));
    if ("error" in result) return setError(result.error);
    setMore((list) => [...list, ...result.value.items]);
    setCursor(result.value.nextCursor);
  };

  return (
    <div data-notifications className="flex flex-col gap-2 px-2 py-1">
      <Loading state={first} retry={() => void cache.load("notifications.list", reader, true)}>
        {(page) => {
          const items = [...(page as Page).items, ...more];
          const next = cursor === undefined ? (page as Page).nextCursor : cursor;
          if (items.length === 0) return <p className="text-meta text-muted">Nothing new.</p>;
          return (
            <>
              <Button size="xs" variant="secondary" className="self-start" onClick={() => void markRead({ all: true })}>
                Mark all read
              </Button>
              <ul className="flex flex-col gap-1.5">
                {items.map((n) => (
                  <li key={n.id} data-notification={n.readAt ? "read" : "unread"}>
                    <button
                      type="button"
                      className="flex w-full flex-col items-start text-left text-meta"
                      onClick={() => {
                        if (!n.readAt) void markRead({ ids: [n.id] });
                        openLink(services, n.link);
                      }}
                    >
                      <span className={n.readAt ? "text-soft" : "font-medium text-fg"}>{n.title}</span>
                      <span className="line-clamp-2 text-muted">{n.body}</span>
                    </button>
                  </li>
                ))}
              </ul>
              {next && (
                <Button size="xs" variant="ghost" className="self-start" onClick={() => void loadMore(next)}>
                  Show more
                </Button>
              )}
            </>
          );
        }}
      </Loading>
      {error && (
        <p role="alert" className="text-meta text-record">
          {error}
        </p>
      )}
    </div>
  );
}
