// Sending one recording's notes through a connection, and where they went before. Place names and
// problems are shown as text; a sent item's address opens in the system browser.
import { useState } from "react";
import { Button } from "../ui/kit";
import { useServices } from "../services/context";
import { useQuery } from "../services/hooks";
import { Dialog } from "../ui/Dialog";
import { Loading } from "../ui/common";
import { attempt } from "../ui/attempt";
import { sendable, sentLine } from "./connectors";
import { connectorsApi, type ConnectorConnection } from "../api/account-schemas";
import type { z } from "zod";

type Delivery = z.output<typeof connectorsApi.deliveries.answer>[number];

const PROVIDERS: Record<string, string> = { slack: "Slack", notion: "Notion", hubspot: "HubSpot" };

export function SendToDialog({ recordingId, onClose }: { recordingId: string; onClose: () => void }) {
  const { cache, client, host } = useServices();
  const connectionsReader = () => client.connectors.connections();
  const connections = useQuery("connectors.connections", connectionsReader);
  const deliveriesKey = `connectors.deliveries:${recordingId}`;
  const deliveriesReader = () => client.connectors.deliveries({ recordingId });
  const deliveries = useQuery(deliveriesKey, deliveriesReader);
  const [note, setNote] = useState<{ error: boolean; text: string } | null>(null);
  const [busy, setBusy] = useState(false);

  const send = async (connection: ConnectorConnection) => {
    setBusy(true);
    setNote(null);
    const result = await attempt(() => client.connectors.send({ recordingId, connectionId: connection.id }));
    setBusy(false);
    if ("error" in result) return setNote({ error: true, text: result.error });
    setNote({ error: false, text: `Sending to ${connection.place?.name ?? PROVIDERS[connection.provider]}.` });
    void cache.load(deliveriesKey, deliveriesReader, true);
  };

  return (
    <Dialog title="Send to" name="send-to" onClose={onClose}>
      <div className="flex flex-col gap-4 text-meta">
        <Loading state={connections} retry={() => void cache.load("connectors.connections", connectionsReader, true)}>
          {(list) => {
            const items = sendable((Array.isArray(list) ? list : []) as ConnectorConnection[]);
            if (items.length === 0)
              return (
                <p className="text-soft">
                  Connect Slack, Notion or HubSpot and choose where notes go in Settings, Connectors.
                </p>
              );
            return (
              <ul aria-label="Connections" className="flex flex-col gap-1">
                {items.map((c) => (
                  <li key={c.id} className="flex items-center justify-between gap-2">
                    <span className="min-w-0 truncate text-fg">{`${c.place?.name} · ${PROVIDERS[c.provider]} ${c.accountName}`}</span>
                    <Button size="xs" variant="secondary" disabled={busy} onClick={() => void send(c)}>
                      Send
                    </Button>
                  </li>
                ))}
              </ul>
            );
          }}
        </Loading>
        {note && (
          <p role={note.error ? "alert" : "status"} className={note.error ? "text-record" : "text-fg"}>
            {note.text}
          </p>
        )}
        <Loading state={deliveries} retry={() => void cache.load(deliveriesKey, deliveriesReader, true)}>
          {(list) => {
            const items = (Array.isArray(list) ? list : []) as Delivery[];
            if (items.length === 0) return null;
            return (
              <ul data-sent className="flex flex-col gap-1">
                {items.map((d, i) => (
                  <li
                    key={`${d.connectionId}:${i}`}
                    data-sent-status={d.status}
                    className="flex items-center justify-between gap-2"
                  >
                    <span className={`min-w-0 truncate ${d.status === "failed" ? "text-record" : "text-soft"}`}>
                      {sentLine(d)}
                    </span>
                    {d.url && d.status === "sent" && (
                      <Button size="xs" variant="ghost" onClick={() => host.openExternal(d.url!)}>
                        Open
                      </Button>
                    )}
                  </li>
                ))}
              </ul>
            );
          }}
        </Loading>
      </div>
    </Dialog>
  );
}
