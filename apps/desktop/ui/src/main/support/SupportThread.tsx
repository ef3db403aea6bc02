// One support request: its messages as text, the sources support pointed to (opened in the system
// browser), a reply and closing the request.
import { useState } from "react";
import { Button } from "../ui/kit";
import { useServices } from "../services/context";
import { useQuery } from "../services/hooks";
import { Loading } from "../ui/common";
import { attempt } from "../ui/attempt";
import { supportApi } from "../api/account-schemas";
import { checkReply, isOpenRequest, messageAuthor, openableSources, REPLY_TEXTS, statusText } from "./thread";
import type { z } from "zod";

type Thread = z.output<typeof supportApi.get.answer>;

const field = "rounded-control bg-field px-2 text-meta text-fg shadow-(--quon-fx-quiet-shadow) outline-none";
const when = (at: Date) => at.toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" });

export function SupportThread({ id, onBack }: { id: string; onBack: () => void }) {
  const { cache, client, host } = useServices();
  const key = `support.get:${id}`;
  const reader = () => client.support.get({ id });
  const thread = useQuery(key, reader);
  const [reply, setReply] = useState("");
  const [note, setNote] = useState<{ error: boolean; text: string } | null>(null);
  const [busy, setBusy] = useState(false);

  const change = async (call: () => Promise<unknown>, done: string | null): Promise<boolean> => {
    setBusy(true);
    setNote(null);
    const result = await attempt(call);
    setBusy(false);
    if ("error" in result) {
      setNote({ error: true, text: result.error });
      return false;
    }
    if (done) setNote({ error: false, text: done });
    void cache.load(key, reader, true);
    void cache.load("support.list", () => client.support.list({ status: "all" }), true);
    return true;
  };

  const send = async () => {
    const problem = checkReply(reply);
    if (problem) return setNote({ error: true, text: problem });
    if (await change(() => client.support.reply({ id, body: reply.trim() }), REPLY_TEXTS.sent)) setReply("");
  };

  return (
    <div data-support-thread className="flex flex-col gap-3 text-meta">
      <Button size="xs" variant="ghost" className="self-start" onClick={onBack}>
        All requests
      </Button>
      <Loading state={thread} retry={() => void cache.load(key, reader, true)}>
        {(data) => {
          const request = data as Thread;
          const open = isOpenRequest(request.status);
          return (
            <>
              <div className="flex items-baseline justify-between gap-2">
                <h4 className="min-w-0 truncate font-medium text-fg">{`#${request.number} ${request.subject}`}</h4>
                <span data-status className="shrink-0 text-soft">
                  {statusText(request.status)}
                </span>
              </div>
              <ol aria-label="Messages" className="flex flex-col gap-2">
                {request.messages.map((m) => (
                  <li
                    key={m.id}
                    data-from={m.from}
                    className={`flex flex-col gap-1 rounded-control p-2 ${m.from === "you" ? "bg-chip" : "shadow-(--quon-fx-quiet-shadow)"}`}
                  >
                    <span className="flex justify-between gap-2 text-caption text-muted">
                      <span>{messageAuthor(m)}</span>
                      <time dateTime={m.at.toISOString()}>{when(m.at)}</time>
                    </span>
                    <p className="whitespace-pre-wrap break-words text-fg">{m.body}</p>
                    {openableSources(m).length > 0 && (
                      <ul className="flex flex-col gap-0.5">
                        {openableSources(m).map((source) => (
                          <li key={source.url}>
                            <button
                              type="button"
                              className="text-left text-accent underline"
                              onClick={() => host.openExternal(source.url)}
                            >
                              {source.title || source.url}
                            </button>
                          </li>
                        ))}
                      </ul>
                    )}
                  </li>
                ))}
              </ol>
              {request.assistant === "writing" && (
                <p role="status" className="text-soft">
                  {REPLY_TEXTS.writing}
                </p>
              )}
              {open ? (
                <form
                  className="flex flex-col gap-2"
                  onSubmit={(e) => {
                    e.preventDefault();
                    void send();
                  }}
                >
                  <textarea
                    aria-label="Reply"
                    placeholder="Write a reply"
                    rows={3}
                    value={reply}
                    onChange={(e) => setReply(e.target.value)}
                    className={`${field} py-1.5`}
                  />
                  <div className="flex gap-2">
                    <Button size="sm" variant="primary" type="submit" disabled={busy}>
                      Send reply
                    </Button>
                    <Button
                      size="sm"
                      variant="ghost"
                      disabled={busy}
                      onClick={() => void change(() => client.support.close({ id }), null)}
                    >
                      Close request
                    </Button>
                  </div>
                </form>
              ) : (
                <p className="text-soft">{REPLY_TEXTS.closed}</p>
              )}
            </>
          );
        }}
      </Loading>
      {note && (
        <p role={note.error ? "alert" : "status"} className={note.error ? "text-record" : "text-fg"}>
          {note.text}
        </p>
      )}
    </div>
  );
}
