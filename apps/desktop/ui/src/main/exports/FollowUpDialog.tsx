// The follow-up e-mail dialog: the service's draft, edited here, copied, opened in the mail app or sent
// to the user's own address, with its delivery shown.
import { useEffect, useRef, useState } from "react";
import { Button } from "../ui/kit";
import { useServices } from "../services/context";
import { isRefusal } from "../api/refusal";
import type { Recording } from "../api/schemas";
import { Dialog } from "../ui/Dialog";
import { realTiming } from "./export";
import {
  COPIED_MS,
  FOLLOW_UP_TEXTS,
  clipboardText,
  deliveryView,
  draftRefusalText,
  fingerprint,
  followDelivery,
  mailLink,
  sendDraft,
  sendsToText,
  type Delivery,
} from "./follow-up";

interface Draft {
  subject: string;
  body: string;
  dir: "ltr" | "rtl";
  sendsTo: string;
}

type Loaded =
  | { kind: "loading" }
  | { kind: "refused"; text: string }
  | { kind: "failed" }
  | { kind: "ready"; draft: Draft; print: string };

const copy = (text: string) => navigator.clipboard.writeText(text);

export function FollowUpDialog({ recording, onClose }: { recording: Recording; onClose: () => void }) {
  const { client, host } = useServices();
  const [loaded, setLoaded] = useState<Loaded>({ kind: "loading" });
  const [subject, setSubject] = useState("");
  const [body, setBody] = useState("");
  const [line, setLine] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const [sending, setSending] = useState(false);
  const [sendError, setSendError] = useState<{ text: string; body?: string } | null>(null);
  const [delivery, setDelivery] = useState<Delivery | "asking" | null>(null);
  const [asking, setAsking] = useState(false);
  const asked = useRef(0);
  const abort = useRef(new AbortController());
  useEffect(() => () => abort.current.abort(), []);

  const draft = async () => {
    const ask = ++asked.current;
    setLoaded({ kind: "loading" });
    const print = fingerprint(recording);
    try {
      const answer = await client.recordings.followUp({ id: recording.id });
      if (ask !== asked.current) return;
      if (isRefusal(answer)) return setLoaded({ kind: "refused", text: draftRefusalText(answer) });
      setSubject(answer.subject);
      setBody(answer.body);
      setLoaded({
        kind: "ready",
        draft: { subject: answer.subject, body: answer.body, dir: answer.dir, sendsTo: answer.sendsTo },
        print,
      });
    } catch (reason) {
      console.warn("[follow-up] no draft", reason);
      if (ask === asked.current) setLoaded({ kind: "failed" });
    }
  };
  // eslint-disable-next-line react-hooks/exhaustive-deps -- drafted once on opening; "Draft again" asks anew
  useEffect(() => void draft(), []);

  const ready = loaded.kind === "ready" ? loaded : null;
  const edited = ready !== null && (subject !== ready.draft.subject || body !== ready.draft.body);

  const doCopy = async () => {
    setLine(null);
    try {
      await copy(clipboardText(subject, body));
      setCopied(true);
      setTimeout(() => setCopied(false), COPIED_MS);
    } catch {
      setLine(FOLLOW_UP_TEXTS.copyFailed);
    }
  };

  const openMail = async () => {
    setLine(null);
    const { url, copyBody } = mailLink(subject, body);
    if (copyBody) {
      try {
        await copy(body);
        setLine(FOLLOW_UP_TEXTS.longDraft);
      } catch {
        setLine(FOLLOW_UP_TEXTS.copyFailed);
      }
    }
    host.openExternal(url);
  };

  const send = async () => {
    if (!ready) return;
    setSendError(null);
    setSending(true);
    const end = await sendDraft(
      subject,
      body,
      (s, b) =>
        client.recordings.sendFollowUp({ id: recording.id, subject: s, body: b }) as ReturnType<
          Parameters<typeof sendDraft>[2]
        >,
    );
    setSending(false);
    if ("error" in end) return setSendError({ text: end.error, body: end.body });
    if (end.sent === null) return setDelivery({ state: "pending", reason: null });
    const sendId = end.sent;
    setDelivery("asking");
    const settled = await followDelivery(
      () =>
        client.recordings.followUpDelivery({ id: recording.id, sendId }) as ReturnType<
          Parameters<typeof followDelivery>[0]
        >,
      realTiming,
      abort.current.signal,
    );
    if (!abort.current.signal.aborted) setDelivery(settled);
  };

  const leave = () => (edited ? setAsking(true) : onClose());

  return (
    <Dialog title="Follow-up e-mail" name="follow-up" onClose={leave}>
      <div data-follow-up className="flex flex-col gap-3 text-meta">
        {loaded.kind === "loading" && <p className="text-soft">Writing the draft…</p>}
        {loaded.kind === "refused" && <p className="text-soft">{loaded.text}</p>}
        {loaded.kind === "failed" && (
          <div role="alert" className="flex flex-col items-start gap-2">
            <span className="text-record">{FOLLOW_UP_TEXTS.draftFailed}</span>
            <Button size="sm" variant="secondary" onClick={() => void draft()}>
              Try again
            </Button>
          </div>
        )}
        {ready && (
          <>
            {recording.status === "writing" ? (
              <p className="text-soft">{FOLLOW_UP_TEXTS.rewriting}</p>
            ) : (
              fingerprint(recording) !== ready.print && <p className="text-soft">{FOLLOW_UP_TEXTS.changed}</p>
            )}
            <label className="flex flex-col gap-1">
              <span className="text-soft">Subject</span>
              <input
                value={subject}
                dir={ready.draft.dir}
                onChange={(e) => setSubject(e.target.value)}
                className="h-8 rounded-control bg-field px-2 text-fg shadow-(--quon-fx-quiet-shadow) outline-none"
              />
            </label>
            <label className="flex flex-col gap-1">
              <span className="text-soft">Email</span>
              <textarea
                value={body}
                dir={ready.draft.dir}
                rows={10}
                onChange={(e) => setBody(e.target.value)}
                className="rounded-control bg-field p-2 text-fg shadow-(--quon-fx-quiet-shadow) outline-none"
              />
            </label>
            <div className="flex flex-wrap gap-2">
              <Button size="sm" variant="secondary" onClick={() => void doCopy()}>
                {copied ? FOLLOW_UP_TEXTS.copied : "Copy"}
              </Button>
              <Button size="sm" variant="secondary" onClick={() => void openMail()}>
                Open in mail app
              </Button>
              <Button size="sm" variant="secondary" onClick={() => void draft()}>
                Draft again
              </Button>
              <Button
                size="sm"
                variant="primary"
                disabled={sending || delivery === "asking"}
                onClick={() => void send()}
              >
                Send to me
              </Button>
            </div>
            <p className="text-muted">{sendsToText(ready.draft.sendsTo)}</p>
            {line && (
              <p role="status" className="text-soft">
                {line}
              </p>
            )}
            {sendError && (
              <div role="alert" className="flex flex-col gap-0.5">
                <span className="text-record">{sendError.text}</span>
                {sendError.body && <span className="text-soft">{sendError.body}</span>}
              </div>
            )}
            {delivery !== null && (
              <DeliveryNote
                delivery={delivery === "asking" ? { state: "pending", reason: null } : delivery}
                address={ready.draft.sendsTo}
              />
            )}
          </>
        )}
        {asking && (
          <div
            role="alertdialog"
            aria-label={FOLLOW_UP_TEXTS.discardTitle}
            className="flex flex-col gap-2 rounded-control p-3 shadow-(--quon-fx-quiet-shadow)"
          >
            <span className="font-medium text-fg">{FOLLOW_UP_TEXTS.discardTitle}</span>
            <span className="text-soft">{FOLLOW_UP_TEXTS.discardBody}</span>
            <div className="flex gap-2">
              <Button size="sm" variant="destructive" onClick={onClose}>
                Discard
              </Button>
              <Button size="sm" variant="secondary" onClick={() => setAsking(false)}>
                Keep editing
              </Button>
            </div>
          </div>
        )}
      </div>
    </Dialog>
  );
}

function DeliveryNote({ delivery, address }: { delivery: Delivery; address: string }) {
  const view = deliveryView(delivery, address);
  return (
    <div data-delivery={delivery.state} role="status" className="flex flex-col gap-0.5">
      <span className="font-medium text-fg">{view.title}</span>
      {view.lines.map((l) => (
        <span key={l} className="text-soft">
          {l}
        </span>
      ))}
    </div>
  );
}
