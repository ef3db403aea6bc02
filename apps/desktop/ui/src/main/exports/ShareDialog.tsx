// The share link of a recording: made on request, copied, open to people added or to anyone with the
// link, and stopped after a confirmation. Every change reads the share again.
import { useEffect, useState } from "react";
import { Button } from "../ui/kit";
import { useServices } from "../services/context";
import { useQuery } from "../services/hooks";
import { isRefusal, refusalText, UNREACHABLE_TITLE } from "../api/refusal";
import type { Share, SharedWithMe } from "../api/schemas";
import { pageLanguage } from "../store/settings";
import { Dialog } from "../ui/Dialog";
import { Loading } from "../ui/common";
import { COPIED_MS } from "./follow-up";

export const SHARE_TEXTS = {
  private: "Only people you add",
  privateHint: "They sign in with their Quon account to open it.",
  public: "Anyone with the link",
  publicHint: "No account needed. Anyone it's sent on to can open it too.",
  addHint: "Only people with a Quon account can be added.",
  removeHint: "Removing someone gives the link a new address, so the old one stops working.",
  copy: "Copy link",
  copied: "Link copied",
} as const;

type State = { kind: "loading" } | { kind: "ready"; share: Share | null } | { kind: "failed"; text: string };

const failure = (reason: unknown): string =>
  isRefusal(reason) ? refusalText(reason, pageLanguage()) : UNREACHABLE_TITLE;

export function ShareDialog({ recordingId, onClose }: { recordingId: string; onClose: () => void }) {
  const { client } = useServices();
  const [state, setState] = useState<State>({ kind: "loading" });
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [email, setEmail] = useState("");
  const [copied, setCopied] = useState(false);
  const [stopping, setStopping] = useState(false);

  const read = async () => {
    try {
      const answer = await client.shares.get({ recordingId });
      setState(isRefusal(answer) ? { kind: "failed", text: failure(answer) } : { kind: "ready", share: answer });
    } catch (reason) {
      setState({ kind: "failed", text: failure(reason) });
    }
  };
  // eslint-disable-next-line react-hooks/exhaustive-deps -- read once on opening; every change reads it again itself
  useEffect(() => void read(), []);

  /** Runs one change, then shows the share as the service now has it. */
  const change = async (call: () => Promise<unknown>) => {
    setError(null);
    setBusy(true);
    try {
      const answer = await call();
      if (isRefusal(answer)) setError(failure(answer));
      await read();
    } catch (reason) {
      setError(failure(reason));
    } finally {
      setBusy(false);
    }
  };

  const share = state.kind === "ready" ? state.share : null;
  const copyLink = async () => {
    if (!share) return;
    try {
      await navigator.clipboard.writeText(share.url);
      setCopied(true);
      setTimeout(() => setCopied(false), COPIED_MS);
    } catch {
      setError("Couldn't copy it. Select the link and copy it.");
    }
  };

  return (
    <Dialog title="Share" name="share" onClose={onClose}>
      <div data-share className="flex flex-col gap-4 text-meta">
        {state.kind === "loading" && <p className="text-soft">Loading…</p>}
        {state.kind === "failed" && (
          <div role="alert" className="flex flex-col items-start gap-2">
            <span className="text-record">{state.text}</span>
            <Button size="sm" variant="secondary" onClick={() => void read()}>
              Try again
            </Button>
          </div>
        )}
        {state.kind === "ready" && share === null && (
          <Button
            variant="primary"
            className="self-start"
            disabled={busy}
            onClick={() => void change(() => client.shares.create({ recordingId }))}
          >
            Create a link
          </Button>
        )}
        {share && (
          <>
            <div className="flex items-center gap-2">
              <input
                readOnly
                aria-label="Link"
                value={share.url}
                className="h-8 min-w-0 flex-1 rounded-control bg-field px-2 text-fg shadow-(--quon-fx-quiet-shadow) outline-none"
              />
              <Button size="sm" variant="secondary" onClick={() => void copyLink()}>
                {copied ? SHARE_TEXTS.copied : SHARE_TEXTS.copy}
              </Button>
            </div>
            <fieldset className="flex flex-col gap-2" disabled={busy}>
              <legend className="mb-1 text-soft">Who can open it</legend>
              {(["private", "public"] as const).map((access) => (
                <label key={access} className="flex items-start gap-2">
                  <input
                    type="radio"
                    name="access"
                    checked={share.access === access}
                    onChange={() => void change(() => client.shares.setAccess({ id: share.id, access }))}
                  />
                  <span className="flex flex-col">
                    <span className="text-fg">{access === "private" ? SHARE_TEXTS.private : SHARE_TEXTS.public}</span>
                    <span className="text-soft">
                      {access === "private" ? SHARE_TEXTS.privateHint : SHARE_TEXTS.publicHint}
                    </span>
                  </span>
                </label>
              ))}
            </fieldset>
            <form
              className="flex flex-col gap-1.5"
              onSubmit={(e) => {
                e.preventDefault();
                const address = email.trim();
                if (!address) return;
                void change(() => client.shares.add({ id: share.id, email: address })).then(() => setEmail(""));
              }}
            >
              <div className="flex gap-2">
                <input
                  type="email"
                  aria-label="E-mail"
                  placeholder="name@example.com"
                  maxLength={320}
                  value={email}
                  onChange={(e) => setEmail(e.target.value)}
                  className="h-8 min-w-0 flex-1 rounded-control bg-field px-2 text-fg shadow-(--quon-fx-quiet-shadow) outline-none"
                />
                <Button size="sm" variant="secondary" type="submit" disabled={busy}>
                  Add
                </Button>
              </div>
              <span className="text-muted">{SHARE_TEXTS.addHint}</span>
            </form>
            {share.people.length > 0 && (
              <ul className="flex flex-col gap-1.5">
                {share.people.map((person) => (
                  <li key={person.userId} className="flex items-center justify-between gap-2">
                    <span className="flex flex-col">
                      <span className="text-fg">{person.name}</span>
                      <span className="text-soft">{person.email}</span>
                    </span>
                    <Button
                      size="xs"
                      variant="secondary"
                      disabled={busy}
                      onClick={() => void change(() => client.shares.remove({ id: share.id, userId: person.userId }))}
                    >
                      Remove
                    </Button>
                  </li>
                ))}
                <li className="text-muted">{SHARE_TEXTS.removeHint}</li>
              </ul>
            )}
            {stopping ? (
              <div
                role="alertdialog"
                aria-label="Stop sharing?"
                className="flex flex-col gap-2 rounded-control p-3 shadow-(--quon-fx-quiet-shadow)"
              >
                <span className="font-medium text-fg">Stop sharing?</span>
                <span className="text-soft">The link stops working for everyone.</span>
                <div className="flex gap-2">
                  <Button
                    size="sm"
                    variant="destructive"
                    disabled={busy}
                    onClick={() =>
                      void change(() => client.shares.stop({ id: share.id })).then(() => setStopping(false))
                    }
                  >
                    Stop sharing
                  </Button>
                  <Button size="sm" variant="secondary" onClick={() => setStopping(false)}>
                    Keep sharing
                  </Button>
                </div>
              </div>
            ) : (
              <Button size="sm" variant="secondary" className="self-start" onClick={() => setStopping(true)}>
                Stop sharing
              </Button>
            )}
          </>
        )}
        {error && (
          <p role="alert" className="text-record">
            {error}
          </p>
        )}
      </div>
    </Dialog>
  );
}

/** `/app/shared/<id>`: a recording someone shared with the user, opened at its link. */
export function SharedScreen({ id }: { id: string }) {
  const { cache, client, host } = useServices();
  const reader = () => client.shares.withMe();
  const shared = useQuery("shares.withMe", reader);
  return (
    <section data-screen="shared" className="flex flex-1 flex-col gap-6 px-10 pt-10">
      <Loading state={shared} retry={() => void cache.load("shares.withMe", reader, true)}>
        {(answer) => {
          if (isRefusal(answer)) return <p className="text-meta text-soft">{refusalText(answer, pageLanguage())}</p>;
          const item = (answer as SharedWithMe[]).find((s) => s.shareId === id);
          if (!item) return <p className="text-meta text-soft">It isn't shared with you any more.</p>;
          return (
            <>
              <header className="flex flex-col gap-1">
                <h1 className="text-title font-semibold text-fg">{item.title || "Untitled recording"}</h1>
                <span className="text-meta text-soft">Shared by {item.sharedBy}</span>
              </header>
              <Button variant="secondary" className="self-start" onClick={() => host.openExternal(item.url)}>
                Open
              </Button>
            </>
          );
        }}
      </Loading>
    </section>
  );
}
