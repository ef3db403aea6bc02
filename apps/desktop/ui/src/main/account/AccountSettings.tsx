// The "Account" section's deletion of the account, and the "Devices" section.
import { useRef, useState } from "react";
import { Button } from "../ui/kit";
import { useServices, type Services } from "../services/context";
import { useQuery } from "../services/hooks";
import { hasService } from "../api/config";
import { isRefusal, refusalText, UNREACHABLE_TITLE } from "../api/refusal";
import { setSessionToken } from "../auth/tokens";
import { isRecording } from "../recording/driver";
import { pageLanguage } from "../store/settings";
import { Loading, useShell } from "../ui/common";
import {
  beginDeletion,
  codeFieldValue,
  codePrompt,
  confirmationLines,
  DELETION_TEXTS,
  isWholeCode,
  sendCode,
  submitCode,
  type DeletionDeps,
  type Step,
} from "./deletion";
import type { Device } from "../api/account-schemas";

/** Ends the session after the account is gone; the token is cleared even when the service missed it. */
async function signOutAfterDeletion(signIn: Services["signIn"]): Promise<boolean> {
  const result = signIn ? await signIn.signOut() : { error: "offline" as const };
  if (!("error" in result)) return true;
  console.warn("[account] the service missed the sign-out after deletion:", result.error);
  await setSessionToken(null);
  return false;
}

const deps = ({ client, signIn }: Services): DeletionDeps => ({
  me: hasService() ? client.me : null,
  recording: isRecording,
  language: pageLanguage(),
  signOut: () => signOutAfterDeletion(signIn),
});

export function DeleteAccount() {
  const services = useServices();
  const { cache, router } = services;
  const shell = useShell();
  const [step, setStep] = useState<Step | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [code, setCode] = useState("");
  const [busy, setBusy] = useState(false);
  const sending = useRef(false);

  const run = async <T,>(work: () => Promise<T>): Promise<T | undefined> => {
    if (sending.current) return undefined;
    sending.current = true;
    setBusy(true);
    setError(null);
    try {
      return await work();
    } finally {
      sending.current = false;
      setBusy(false);
    }
  };

  const begin = () => void run(async () => setStep(await beginDeletion(deps(services))));

  const send = (facts: Extract<Step, { step: "confirm" | "code" }>["facts"]) =>
    void run(async () => {
      const answer = await sendCode(facts, deps(services));
      if ("error" in answer) return setError(answer.error);
      setCode("");
      setStep(answer);
    });

  const submit = (typed: string) =>
    void run(async () => {
      const answer = await submitCode(typed, deps(services));
      if (answer === null) return;
      if ("error" in answer) {
        if (answer.clear) setCode("");
        return setError(answer.error);
      }
      if (answer.step === "done") {
        if (answer.note) shell.note(answer.note);
        cache.invalidate("");
        router.replace("/app/welcome");
        return;
      }
      setStep(answer);
    });

  const typed = (value: string) => {
    const next = codeFieldValue(value);
    setCode(next);
    if (isWholeCode(next)) submit(next);
  };

  return (
    <div data-deletion={step?.step ?? "start"} className="flex flex-col gap-3 text-meta">
      {step?.step === "confirm" || step?.step === "code" ? (
        <div
          role="alertdialog"
          aria-label={DELETION_TEXTS.title}
          className="flex flex-col gap-2 rounded-control p-3 shadow-(--quon-fx-quiet-shadow)"
        >
          <span className="font-medium text-fg">{DELETION_TEXTS.title}</span>
          {step.step === "confirm" ? (
            <>
              {confirmationLines(step.facts, pageLanguage()).map((line) => (
                <p key={line} className="text-soft">
                  {line}
                </p>
              ))}
              <div className="flex gap-2">
                <Button size="sm" variant="destructive" disabled={busy} onClick={() => send(step.facts)}>
                  {DELETION_TEXTS.sendCode}
                </Button>
                <Button size="sm" variant="secondary" onClick={() => setStep(null)}>
                  Cancel
                </Button>
              </div>
            </>
          ) : (
            <>
              <p className="text-soft">{codePrompt(step.facts.email)}</p>
              <input
                aria-label="Code"
                autoFocus
                inputMode="numeric"
                autoComplete="one-time-code"
                value={code}
                disabled={busy}
                onChange={(e) => typed(e.target.value)}
                className="h-9 w-40 rounded-control bg-field px-3 font-mono text-body tracking-widest text-fg shadow-(--quon-fx-quiet-shadow) outline-none"
              />
              <div className="flex gap-2">
                <Button
                  size="sm"
                  variant="destructive"
                  disabled={busy || !isWholeCode(code)}
                  onClick={() => submit(code)}
                >
                  Delete account
                </Button>
                <Button size="sm" variant="secondary" disabled={busy} onClick={() => send(step.facts)}>
                  {DELETION_TEXTS.newCode}
                </Button>
                <Button size="sm" variant="ghost" onClick={() => setStep(null)}>
                  Cancel
                </Button>
              </div>
            </>
          )}
        </div>
      ) : (
        <Button size="sm" variant="destructive" className="self-start" disabled={busy} onClick={begin}>
          Delete account…
        </Button>
      )}
      {(step?.step === "refused" || step?.step === "blocked") && (
        <p role="alert" className="text-record">
          {step.text}
        </p>
      )}
      {error && (
        <p role="alert" className="text-record">
          {error}
        </p>
      )}
    </div>
  );
}

const PLATFORMS: Record<Device["platform"], string> = {
  web: "Web browser",
  macos: "Mac",
  windows: "Windows",
  linux: "Linux",
  ios: "iPhone or iPad",
  android: "Android",
};

const IN_USE_MS = 5 * 60_000;

export function lastSeen(device: Device, now = Date.now()): string {
  return now - device.lastSeenAt.getTime() < IN_USE_MS
    ? "in use now"
    : `last seen ${device.lastSeenAt.toLocaleString()}`;
}

export function DevicesSection() {
  const { cache, client } = useServices();
  const reader = () => client.me.devices();
  const devices = useQuery("me.devices", reader);
  const [asking, setAsking] = useState<Device | null>(null);
  const [error, setError] = useState<string | null>(null);

  const remove = async (device: Device) => {
    setAsking(null);
    setError(null);
    try {
      const answer = await client.me.removeDevice({ id: device.id });
      if (isRefusal(answer)) return setError(refusalText(answer, pageLanguage()));
      cache.set<Device[]>("me.devices", (list) => list.filter((d) => d.id !== device.id));
    } catch {
      setError(UNREACHABLE_TITLE);
    }
  };

  return (
    <div className="flex flex-col gap-3 text-meta">
      <Loading state={devices} retry={() => void cache.load("me.devices", reader, true)}>
        {(list) => {
          if (isRefusal(list)) return <p className="text-soft">{refusalText(list, pageLanguage())}</p>;
          const current = list.find((d) => d.current);
          const others = list.filter((d) => !d.current);
          return (
            <>
              {current && (
                <div data-device="current" className="flex flex-col">
                  <span className="text-caption font-medium text-muted">This device</span>
                  <span className="text-fg">{current.name}</span>
                  <span className="text-soft">{PLATFORMS[current.platform]}</span>
                </div>
              )}
              <span className="text-caption font-medium text-muted">Other devices</span>
              {others.length === 0 && <p className="text-soft">No other devices are signed in.</p>}
              <ul className="flex flex-col gap-2">
                {others.map((d) => (
                  <li key={d.id} data-device={d.id} className="flex items-center justify-between gap-3">
                    <div className="flex min-w-0 flex-col">
                      <span className="truncate text-fg">{d.name}</span>
                      <span className="text-soft">{`${PLATFORMS[d.platform]} · ${lastSeen(d)}`}</span>
                    </div>
                    <Button size="xs" variant="secondary" onClick={() => setAsking(d)}>
                      Remove
                    </Button>
                  </li>
                ))}
              </ul>
            </>
          );
        }}
      </Loading>
      {asking && (
        <div
          role="alertdialog"
          aria-label={`Remove ${asking.name}?`}
          className="flex flex-col gap-2 rounded-control p-3 shadow-(--quon-fx-quiet-shadow)"
        >
          <span className="font-medium text-fg">{`Remove ${asking.name}?`}</span>
          <p className="text-soft">
            It is signed out, and its copy of your recordings is wiped the next time it connects. Recordings already
            uploaded stay.
          </p>
          <div className="flex gap-2">
            <Button size="sm" variant="destructive" onClick={() => void remove(asking)}>
              Remove
            </Button>
            <Button size="sm" variant="secondary" onClick={() => setAsking(null)}>
              Cancel
            </Button>
          </div>
        </div>
      )}
      {error && (
        <p role="alert" className="text-record">
          {error}
        </p>
      )}
    </div>
  );
}
