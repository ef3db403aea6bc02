// The "Support" settings section: the user's requests and a new one, with the diagnostics text when the
// box is ticked; a request opens to its conversation. Subjects and messages are shown as text.
import { useMemo, useRef, useState } from "react";
import { Button } from "../ui/kit";
import { useServices, type Services } from "../services/context";
import { useQuery } from "../services/hooks";
import { hasService } from "../api/config";
import { UI_VERSION } from "../api/config";
import { recentErrors } from "../errors/reporter";
import { pageLanguage } from "../store/settings";
import { uuidv7 } from "../api/ids";
import { Loading } from "../ui/common";
import { supportCategories, type SupportRequest } from "../api/account-schemas";
import { diagnosticsText, SupportDraft, type SupportCategory } from "./diagnostics";
import { SupportThread } from "./SupportThread";
import { statusText } from "./thread";

const CATEGORIES: Record<SupportCategory, string> = {
  billing: "Billing",
  technical: "Technical",
  account: "Account",
  bug: "Something's broken",
  idea: "An idea",
  other: "Other",
};
const field = "rounded-control bg-field px-2 text-meta text-fg shadow-(--quon-fx-quiet-shadow) outline-none";

export function pageDiagnostics(): string {
  return diagnosticsText({
    version: UI_VERSION,
    userAgent: navigator.userAgent,
    language: navigator.language,
    timeZone: Intl.DateTimeFormat().resolvedOptions().timeZone,
    width: window.innerWidth,
    height: window.innerHeight,
    pixelRatio: window.devicePixelRatio,
    errors: recentErrors(),
  });
}

const newDraft = (client: Services["client"]) =>
  new SupportDraft(hasService() ? uuidv7 : null, (input) => client.support.create(input));

export function SupportSection() {
  const { cache, client } = useServices();
  const reader = () => client.support.list({ status: "all" });
  const requests = useQuery("support.list", reader);
  const draft = useRef(newDraft(client));
  const [subject, setSubject] = useState("");
  const [category, setCategory] = useState<SupportCategory>("technical");
  const [body, setBody] = useState("");
  const [attach, setAttach] = useState(false);
  const [note, setNote] = useState<{ error: boolean; text: string } | null>(null);
  const [busy, setBusy] = useState(false);
  const diagnostics = useMemo(() => (attach ? pageDiagnostics() : null), [attach]);
  const [openId, setOpenId] = useState<string | null>(null);

  const send = async () => {
    setBusy(true);
    setNote(null);
    const result = await draft.current.send({ subject, category, body, diagnostics }, pageLanguage());
    setBusy(false);
    if ("error" in result) return setNote({ error: true, text: result.error });
    draft.current = newDraft(client);
    setSubject("");
    setBody("");
    setAttach(false);
    setNote({ error: false, text: `Request ${result.number} sent. We'll answer by e-mail and here.` });
    void cache.load("support.list", reader, true);
  };

  if (openId) return <SupportThread id={openId} onBack={() => setOpenId(null)} />;

  return (
    <div className="flex flex-col gap-4 text-meta">
      <form
        className="flex flex-col gap-2"
        onSubmit={(e) => {
          e.preventDefault();
          void send();
        }}
      >
        <input
          aria-label="Subject"
          placeholder="Subject"
          value={subject}
          onChange={(e) => setSubject(e.target.value)}
          className={`${field} h-8`}
        />
        <select
          aria-label="Category"
          value={category}
          onChange={(e) => setCategory(e.target.value as SupportCategory)}
          className="self-start bg-transparent text-fg"
        >
          {supportCategories.map((c) => (
            <option key={c} value={c}>
              {CATEGORIES[c]}
            </option>
          ))}
        </select>
        <textarea
          aria-label="Message"
          placeholder="What happened?"
          rows={5}
          value={body}
          onChange={(e) => setBody(e.target.value)}
          className={`${field} py-1.5`}
        />
        <label className="flex items-center gap-2 text-soft">
          <input type="checkbox" checked={attach} onChange={(e) => setAttach(e.target.checked)} /> Attach diagnostics
        </label>
        {diagnostics && (
          <pre
            data-diagnostics
            className="max-h-40 overflow-auto rounded-control bg-chip p-2 font-mono text-caption whitespace-pre-wrap text-soft"
          >
            {diagnostics}
          </pre>
        )}
        <Button size="sm" variant="primary" type="submit" className="self-start" disabled={busy}>
          Send
        </Button>
      </form>
      {note && (
        <p role={note.error ? "alert" : "status"} className={note.error ? "text-record" : "text-fg"}>
          {note.text}
        </p>
      )}
      <Loading state={requests} retry={() => void cache.load("support.list", reader, true)}>
        {(list) => {
          const items = (Array.isArray(list) ? list : []) as SupportRequest[];
          if (items.length === 0) return null;
          return (
            <ul data-support-requests className="flex flex-col gap-1">
              {items.map((r) => (
                <li key={r.id}>
                  <button
                    type="button"
                    data-unread={r.unread || undefined}
                    onClick={() => setOpenId(r.id)}
                    className="flex w-full justify-between gap-2 rounded-control px-1 py-0.5 text-left hover:bg-hover"
                  >
                    <span
                      className={`truncate ${r.unread ? "font-medium text-fg" : "text-fg"}`}
                    >{`#${r.number} ${r.subject}`}</span>
                    <span className="shrink-0 text-soft">{statusText(r.status)}</span>
                  </button>
                </li>
              ))}
            </ul>
          );
        }}
      </Loading>
    </div>
  );
}
