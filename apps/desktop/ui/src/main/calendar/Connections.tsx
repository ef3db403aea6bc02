// Connected calendars: connecting Google Calendar or Outlook in the system browser, and each connection's
// calendars with which to show, which workspace they belong to, and where new events are written.
import { useState } from "react";
import { Button } from "../ui/kit";
import { useServices } from "../services/context";
import { useQuery } from "../services/hooks";
import { isRefusal, isRefusalAnswer, refusalText, UNREACHABLE_TITLE } from "../api/refusal";
import { pageLanguage } from "../store/settings";
import { Dialog } from "../ui/Dialog";
import { Loading, useShell } from "../ui/common";
import type { CalendarConnection } from "../api/calendar-schemas";
import type { Workspace } from "../api/schemas";
import { fieldClass } from "./EventDecisions";

const KEY = "calendar.connections";
const PROVIDERS = [
  ["google", "Google Calendar"],
  ["microsoft", "Outlook"],
] as const;

export function Connections({ onClose }: { onClose: () => void }) {
  const { cache, client, host } = useServices();
  const shell = useShell();
  const reader = () => client.calendar.connections();
  const entry = useQuery(KEY, reader);
  const workspaces = useQuery("workspaces.list", () => client.workspaces.list());
  const spaces: Workspace[] = workspaces.status === "ready" && !isRefusal(workspaces.data) ? workspaces.data : [];
  const [waiting, setWaiting] = useState<string | null>(null);

  const call = async (run: () => Promise<unknown>, failed: string) => {
    try {
      const answer = await run();
      if (isRefusalAnswer(answer)) shell.note(failed, refusalText(answer, pageLanguage()));
      cache.invalidate(KEY);
      cache.invalidate("calendar.list");
    } catch {
      shell.note(failed, UNREACHABLE_TITLE);
    }
  };
  const connect = async (provider: "google" | "microsoft", name: string) => {
    try {
      const answer = await client.calendar.connect({ provider, from: "app" });
      if (isRefusalAnswer(answer)) return shell.note(`Couldn't connect ${name}`, refusalText(answer, pageLanguage()));
      host.openExternal(answer.url);
      setWaiting(name);
    } catch {
      shell.note(`Couldn't connect ${name}`, UNREACHABLE_TITLE);
    }
  };

  return (
    <Dialog title="Connected calendars" name="calendar-connections" onClose={onClose}>
      <div className="flex flex-col gap-4 text-meta">
        <div className="flex flex-wrap gap-2">
          {PROVIDERS.map(([provider, name]) => (
            <Button
              key={provider}
              size="sm"
              variant="secondary"
              onClick={() => void connect(provider, name)}
            >{`Connect ${name}`}</Button>
          ))}
        </div>
        {waiting && (
          <p role="status" className="text-soft">
            {`Finish connecting ${waiting} in your browser, then come back here.`}{" "}
            <button type="button" className="text-fg underline" onClick={() => void cache.load(KEY, reader, true)}>
              Check again
            </button>
          </p>
        )}
        <Loading state={entry} retry={() => void cache.load(KEY, reader, true)}>
          {(list) => {
            if (isRefusalAnswer(list)) return <p className="text-soft">{refusalText(list, pageLanguage())}</p>;
            const connections = list as CalendarConnection[];
            if (connections.length === 0) return <p className="text-soft">No calendars connected yet.</p>;
            return (
              <ul className="flex flex-col gap-4">
                {connections.map((c) => (
                  <li key={c.id} data-connection className="flex flex-col gap-2">
                    <div className="flex items-center justify-between gap-2">
                      <span className="font-medium text-fg">
                        {c.provider === "google" ? "Google Calendar" : "Outlook"} · {c.email}
                      </span>
                      {c.status === "broken" && <span className="text-record">Needs connecting again</span>}
                    </div>
                    <label className="flex items-center gap-2 text-soft">
                      Workspace
                      <select
                        className={fieldClass}
                        value={c.organizationId ?? "personal"}
                        onChange={(e) =>
                          void call(
                            () =>
                              client.calendar.setConnection({
                                id: c.id,
                                organizationId: e.target.value === "personal" ? null : e.target.value,
                              }),
                            "Couldn't change the connection",
                          )
                        }
                      >
                        {(spaces.length > 0 ? spaces : [{ organizationId: null, name: "Personal" }]).map((w) => (
                          <option key={w.organizationId ?? "personal"} value={w.organizationId ?? "personal"}>
                            {w.name}
                          </option>
                        ))}
                      </select>
                    </label>
                    <ul className="flex flex-col gap-1">
                      {c.calendars
                        .filter((k) => !k.gone)
                        .map((k) => (
                          <li key={k.id} className="flex items-center gap-3">
                            <label className="flex flex-1 items-center gap-2 text-fg">
                              <input
                                type="checkbox"
                                checked={k.selected}
                                onChange={(e) => {
                                  const chosen = c.calendars
                                    .filter((x) => (x.id === k.id ? e.target.checked : x.selected))
                                    .map((x) => x.id);
                                  void call(
                                    () => client.calendar.setConnection({ id: c.id, calendars: chosen }),
                                    "Couldn't change the connection",
                                  );
                                }}
                              />
                              <span
                                className="size-2.5 rounded-pill"
                                style={{ background: k.color ?? "var(--quon-line)" }}
                                aria-hidden
                              />
                              {k.name}
                            </label>
                            {k.writable && (
                              <label className="flex items-center gap-1 text-soft">
                                <input
                                  type="radio"
                                  name="write-to"
                                  checked={k.writeTarget}
                                  onChange={() =>
                                    void call(
                                      () => client.calendar.writeTo({ calendarId: k.id }),
                                      "Couldn't change where new events go",
                                    )
                                  }
                                />
                                New events go here
                              </label>
                            )}
                          </li>
                        ))}
                    </ul>
                    <Button
                      size="xs"
                      variant="ghost"
                      className="self-start"
                      onClick={() => void call(() => client.calendar.disconnect({ id: c.id }), "Couldn't disconnect")}
                    >
                      Disconnect
                    </Button>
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
