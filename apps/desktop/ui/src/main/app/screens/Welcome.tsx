// The welcome flow: signs the user in or up and collects what the account still needs.
import {
  useEffect,
  useMemo,
  useReducer,
  useRef,
  useState,
  useSyncExternalStore,
  type FormEvent,
  type ReactNode,
} from "react";
import { Button, CardView } from "../../../recorder";
import { PRODUCT_NAME, XIcon } from "../../../brand";
import { useServices, type Services } from "../../services/context";
import { isRefusal } from "../../api/refusal";
import type { Me, Prefs } from "../../api/schemas";
import {
  EMAIL_PATTERN,
  PERMISSIONS,
  cleanNamePart,
  countdown,
  isSignedInStep,
  joinName,
  startState,
  transition,
  type SignedInFacts,
  type WelcomeEvent,
  type WelcomeState,
} from "../../auth/welcome-machine";
import type { Provider, Trouble } from "../../auth/sign-in";
import { countries, spokenLanguages } from "../../i18n/regions";
import {
  hasAppLanguage,
  markOnboarded,
  onboarded,
  pageLanguage,
  setAppLanguage,
  setOnboardingLanguage,
  subscribeSettings,
} from "../../store/settings";
import { LANGUAGE_NAMES, PAGE_LANGUAGES, type PageLanguage } from "../../i18n/languages";
import { Robot } from "../../ui/Robot";
import { ignoring } from "../../../shell/ignored";

const INTRO_CARDS = [
  ["Record any meeting", `${PRODUCT_NAME} records the meeting on this computer, your voice and everyone else's.`],
  ["Encrypted from the start", "Every recording is sealed on this computer before it goes anywhere."],
  ["Notes that write themselves", "A transcript, notes and a summary arrive when the recording is sent."],
  ["Ask about anything said", "The assistant answers from your recordings, with the moments it heard it."],
  ["Yours, everywhere", "Your recordings follow you to every device you sign in on."],
];

const PROVIDER_NAMES: Record<Provider, string> = { google: "Google", apple: "Apple", microsoft: "Microsoft" };

const PROBLEM_TEXTS: Record<string, string> = {
  "wrong-password": "That password isn't right.",
  "wrong-code": "That code isn't right.",
  expired: "That code has expired. Send a new one.",
  spent: "Too many wrong codes. Send a new one.",
  offline: "Couldn't reach the server. Check the connection and try again.",
  server: "Something went wrong. Try again in a moment.",
  exists: "An account with this e-mail already exists.",
  weak: "Choose a longer password.",
  cancelled: "Sign-in was cancelled.",
  expiredLink: "The sign-in link expired. Try again.",
  email: "Enter an e-mail address like name@example.com.",
  name: "Enter your first and last name.",
  country: "Choose your country.",
};

// The service keeps at most this many spoken languages.
const MAX_SPOKEN = 6;

// The checked reset code, needed again when the new password is saved.
let resetCode = "";

type Action = { event: WelcomeEvent } | { reset: WelcomeState };

function reducer(state: WelcomeState | null, action: Action): WelcomeState | null {
  if ("reset" in action) return action.reset;
  return state ? transition(state, action.event, Date.now()) : state;
}

async function accountFacts(client: Services["client"]): Promise<{ me: Me | null; prefs: Prefs | null }> {
  const [me, prefs] = await Promise.all([
    client.me.get().catch(ignoring("account", null)),
    client.me.prefs().catch(ignoring("preferences", null)),
  ]);
  return { me: me && !isRefusal(me) ? me : null, prefs: prefs && !isRefusal(prefs) ? prefs : null };
}

const profileDone = (me: Me | null) =>
  Boolean(me && typeof me.name === "string" && me.name.trim() !== "" && me.country);

async function signedInFacts(client: Services["client"]): Promise<SignedInFacts> {
  const { me } = await accountFacts(client);
  return { profileDone: profileDone(me), introOwed: Boolean(me?.introOwed), passkeyOffer: false };
}

/** Turns a failed outcome into the flow's event. */
function troubleEvent(trouble: Trouble | { error: string }): WelcomeEvent {
  if (trouble.error === "rate" && "seconds" in trouble)
    return { type: "limited", until: Date.now() + trouble.seconds * 1000 };
  return { type: "failed", reason: trouble.error };
}

export function Welcome({ onHome }: { onHome: () => void }) {
  const { client, signIn } = useServices();
  const [state, dispatchRaw] = useReducer(reducer, null);
  const [busy, setBusy] = useState(false);
  const previous = useRef<WelcomeState | null>(null);
  const dispatch = (event: WelcomeEvent) => dispatchRaw({ event });

  useEffect(() => {
    let cancelled = false;
    (async () => {
      const signedIn = signIn ? await signIn.hasSession() : false;
      let facts = { profileDone: false, languagesDone: false, introOwed: false };
      let remembered: string | null = null;
      if (signedIn) {
        const { me, prefs } = await accountFacts(client);
        facts = {
          profileDone: profileDone(me),
          languagesDone: (prefs?.spokenLanguages.length ?? 0) > 0,
          introOwed: Boolean(me?.introOwed),
        };
      } else if (signIn) {
        const answer = await signIn.remembered();
        if (answer) remembered = "email" in answer ? answer.email : "";
      }
      if (cancelled) return;
      // Without a permission interface (Windows, Linux) every permission counts as granted.
      const start = startState(
        {
          platform: "web",
          granted: [...PERMISSIONS.web],
          signedIn,
          ...facts,
          onboarded: onboarded(),
          rememberedEmail: remembered,
        },
        Date.now(),
      );
      dispatchRaw({ reset: start });
    })();
    return () => {
      cancelled = true;
    };
  }, [client, signIn]);

  useEffect(() => {
    if (!state) return;
    const before = previous.current;
    previous.current = state;
    if (before?.step.name === "intro" && state.step.name !== "intro" && isSignedInStep(state.step))
      void client.me.introSeen().catch(ignoring("intro seen"));
    if (state.step.name === "done" && before?.step.name !== "done") markOnboarded();
    if (state.step.name === "home") onHome();
  }, [state, onHome, client]);

  if (!state)
    return (
      <Frame>
        <p className="text-soft">{PRODUCT_NAME}</p>
      </Frame>
    );

  const run = async (work: () => Promise<void>) => {
    setBusy(true);
    try {
      await work();
    } finally {
      setBusy(false);
    }
  };
  const props = { state, dispatch, busy, run };
  return (
    <Frame>
      <StepView {...props} />
    </Frame>
  );
}

function Frame({ children }: { children: ReactNode }) {
  return (
    <main data-screen="welcome" className="flex min-h-screen flex-col items-center justify-center gap-4 p-8">
      <Robot expression="happy" />
      <CardView raised className="w-full max-w-md p-8">
        {children}
      </CardView>
      <WelcomeLanguage />
    </main>
  );
}

/** The page language for someone new; once the app has a language of its own, that one holds. */
function WelcomeLanguage() {
  const language = useSyncExternalStore(subscribeSettings, () => pageLanguage());
  const own = useSyncExternalStore(subscribeSettings, hasAppLanguage);
  if (own) return null;
  return (
    <label className="flex items-center gap-2 text-meta text-soft">
      Language
      <select
        value={language}
        onChange={(e) => setOnboardingLanguage(e.target.value as PageLanguage)}
        className="bg-transparent text-fg"
      >
        {PAGE_LANGUAGES.map((code) => (
          <option key={code} value={code}>
            {LANGUAGE_NAMES[code]}
          </option>
        ))}
      </select>
    </label>
  );
}

interface StepProps {
  state: WelcomeState;
  dispatch: (event: WelcomeEvent) => void;
  busy: boolean;
  run: (work: () => Promise<void>) => Promise<void>;
}

function useNow(active: boolean): number {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    if (!active) return;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), 500);
    return () => clearInterval(timer);
  }, [active]);
  return now;
}

function Problem({ state }: { state: WelcomeState }) {
  const now = useNow(state.problem === "limited");
  if (!state.problem) return null;
  const text =
    state.problem === "limited"
      ? now < state.waitUntil
        ? `Too many tries. Try again in ${countdown(state.waitUntil - now, pageLanguage())}.`
        : null
      : (PROBLEM_TEXTS[state.problem] ?? PROBLEM_TEXTS.server);
  return text ? (
    <p role="alert" className="text-meta text-record">
      {text}
    </p>
  ) : null;
}

function Heading({ title, body }: { title: string; body?: string }) {
  return (
    <div className="mb-5 flex flex-col gap-1">
      <h1 className="text-title font-semibold text-fg">{title}</h1>
      {body && <p className="text-soft">{body}</p>}
    </div>
  );
}

function Form({ onSubmit, children }: { onSubmit: () => void; children: ReactNode }) {
  return (
    <form
      noValidate
      className="flex flex-col gap-3"
      onSubmit={(event: FormEvent) => (event.preventDefault(), onSubmit())}
    >
      {children}
    </form>
  );
}

const inputClass =
  "h-10 rounded-control bg-field px-3 text-input text-fg shadow-(--quon-fx-quiet-shadow) outline-none focus:shadow-(--quon-fx-quiet-shadow-hover)";

function Field({ label, ...rest }: { label: string } & React.InputHTMLAttributes<HTMLInputElement>) {
  return (
    <label className="flex flex-col gap-1 text-meta text-soft">
      {label}
      <input className={inputClass} {...rest} />
    </label>
  );
}

async function afterSignIn(
  client: Services["client"],
  dispatch: StepProps["dispatch"],
  type: "signedIn" | "codeVerified",
) {
  dispatch({ type, ...(await signedInFacts(client)) } as WelcomeEvent);
}

function StepView({ state, dispatch, busy, run }: StepProps) {
  const step = state.step;
  // The clock ticks while a wait runs, so the step unlocks when the countdown ends.
  const now = useNow(state.problem === "limited");
  const locked = state.problem === "limited" && now < state.waitUntil;
  switch (step.name) {
    case "reveal":
      return (
        <div className="flex flex-col items-center gap-6 py-6 text-center">
          <Heading title={`Welcome to ${PRODUCT_NAME}`} body="Your meetings, recorded and written up." />
          <Button variant="primary" onClick={() => dispatch({ type: "revealed" })}>
            Get started
          </Button>
        </div>
      );
    case "intro": {
      const [title, body] = INTRO_CARDS[step.card];
      return (
        <div className="flex flex-col gap-6">
          <Heading title={title} body={body} />
          <div className="flex justify-between">
            <Button
              variant="ghost"
              onClick={() => dispatch({ type: "back" })}
              disabled={step.card === 0 && !state.someoneNew}
            >
              Back
            </Button>
            <Button variant="primary" onClick={() => dispatch({ type: "next" })}>
              Next
            </Button>
          </div>
        </div>
      );
    }
    case "email":
      return <EmailStep state={state} dispatch={dispatch} busy={busy || locked} run={run} />;
    case "password":
      return <PasswordStep state={state} dispatch={dispatch} busy={busy || locked} run={run} />;
    case "create":
      return <CreateStep state={state} dispatch={dispatch} busy={busy || locked} run={run} />;
    case "code":
      return <CodeStep state={state} dispatch={dispatch} busy={busy || locked} run={run} />;
    case "newpw":
      return <NewPasswordStep state={state} dispatch={dispatch} busy={busy || locked} run={run} />;
    case "about":
      return <AboutStep state={state} dispatch={dispatch} busy={busy || locked} run={run} />;
    case "lang":
      return <LanguagesStep state={state} dispatch={dispatch} busy={busy || locked} run={run} />;
    case "perm":
      return (
        <div className="flex flex-col gap-4">
          <Heading
            title={`Allow ${PERMISSIONS[state.platform][step.index]}`}
            body={step.denied ? "Turn it on in the system settings, or go on without it." : undefined}
          />
          <div className="flex justify-between">
            <Button variant="ghost" onClick={() => dispatch({ type: "continueWithout" })}>
              Continue without
            </Button>
            <Button variant="primary" onClick={() => dispatch({ type: "permission", granted: true })}>
              Allow
            </Button>
          </div>
        </div>
      );
    case "passkey":
      return (
        <Button variant="primary" onClick={() => dispatch({ type: "passkeyDone" })}>
          Continue
        </Button>
      );
    case "done":
      return (
        <div className="flex flex-col items-center gap-6 py-4 text-center">
          <Heading title="You're all set" body={`${PRODUCT_NAME} is ready when your next meeting starts.`} />
          <Button variant="primary" onClick={() => dispatch({ type: "finished" })}>
            Open {PRODUCT_NAME}
          </Button>
        </div>
      );
    case "home":
      return null;
  }
}

function EmailStep({ state, dispatch, busy, run }: StepProps) {
  const { client, signIn, signInWith } = useServices();
  const [email, setEmail] = useState(state.email);
  const [slow, setSlow] = useState(false);
  const [ways, setWays] = useState<Provider[]>([]);
  const [waiting, setWaiting] = useState<AbortController | null>(null);

  useEffect(() => {
    let live = true;
    void signIn?.ways().then((found) => live && setWays(found));
    return () => {
      live = false;
    };
  }, [signIn]);

  // A device the service knows but could not name yet: ask again on focus and every 5 s, at most 4 times.
  useEffect(() => {
    if (!state.welcomeBack || state.email !== "" || !signIn) return;
    let tries = 0;
    let live = true;
    const ask = async () => {
      if (tries >= 4) return;
      tries++;
      const answer = await signIn!.remembered();
      if (live && answer && "email" in answer) setEmail((current) => (current === "" ? answer.email : current));
    };
    const timer = setInterval(ask, 5_000);
    window.addEventListener("focus", ask);
    return () => {
      live = false;
      clearInterval(timer);
      window.removeEventListener("focus", ask);
    };
  }, [state.welcomeBack, state.email, signIn]);

  const submit = () =>
    run(async () => {
      const text = email.trim();
      if (!EMAIL_PATTERN.test(text)) return dispatch({ type: "failed", reason: "email" });
      const slowTimer = setTimeout(() => setSlow(true), 4_000);
      const result = await signIn!.check(text).finally(() => (clearTimeout(slowTimer), setSlow(false)));
      if ("error" in result) return dispatch(troubleEvent(result));
      if (result.account === "unconfirmed") void signIn!.sendConfirmCode(text);
      dispatch({ type: "checked", email: text, account: result.account });
    });

  const withProvider = (provider: Provider) => {
    const abort = new AbortController();
    setWaiting(abort);
    void run(async () => {
      const result = await signInWith(provider, abort.signal);
      setWaiting(null);
      if ("ok" in result) return afterSignIn(client, dispatch, "signedIn");
      if (result.error === "expired") return dispatch({ type: "failed", reason: "expiredLink" });
      dispatch(troubleEvent(result));
    });
  };

  if (waiting) {
    return (
      <div className="flex flex-col gap-4">
        <Heading
          title="Finish in your browser"
          body={`Sign in on the page that opened; ${PRODUCT_NAME} carries on by itself.`}
        />
        <Button variant="secondary" onClick={() => waiting.abort()}>
          Cancel
        </Button>
      </div>
    );
  }
  return (
    <div className="flex flex-col gap-4">
      <Heading title={state.welcomeBack ? "Welcome back" : "Sign in or sign up"} body="Enter your e-mail to go on." />
      <Form onSubmit={submit}>
        <Field
          label="E-mail"
          type="email"
          name="email"
          autoComplete="email"
          value={email}
          onChange={(e) => setEmail(e.target.value)}
        />
        <Problem state={state} />
        {slow && <p className="text-meta text-muted">This is taking longer than usual…</p>}
        <Button variant="primary" type="submit" disabled={busy}>
          Continue
        </Button>
      </Form>
      {ways.length > 0 && (
        <div className="flex flex-col gap-2">
          {ways.map((provider) => (
            <Button key={provider} variant="secondary" onClick={() => withProvider(provider)}>
              Continue with {PROVIDER_NAMES[provider]}
            </Button>
          ))}
        </div>
      )}
      {state.withIntro && (
        <Button variant="ghost" onClick={() => dispatch({ type: "back" })}>
          Back
        </Button>
      )}
    </div>
  );
}

function PasswordStep({ state, dispatch, busy, run }: StepProps) {
  const { client, signIn } = useServices();
  const [password, setPassword] = useState("");
  const submit = () =>
    run(async () => {
      const result = await signIn!.signIn(state.email, password);
      if ("ok" in result) return afterSignIn(client, dispatch, "signedIn");
      if (result.error === "wrong") return dispatch({ type: "wrongPassword" });
      if (result.error === "unconfirmed") {
        void signIn!.sendConfirmCode(state.email);
        return dispatch({ type: "unconfirmed" });
      }
      dispatch(troubleEvent(result));
    });
  const forgot = () =>
    run(async () => {
      const sent = await signIn!.sendResetCode(state.email);
      if ("ok" in sent) dispatch({ type: "forgot" });
      else dispatch(troubleEvent(sent));
    });
  return (
    <div className="flex flex-col gap-4">
      <Heading title="Enter your password" body={state.email} />
      <Form onSubmit={submit}>
        <Field
          label="Password"
          type="password"
          name="password"
          autoComplete="current-password"
          value={password}
          onChange={(e) => setPassword(e.target.value)}
        />
        <Problem state={state} />
        <Button variant="primary" type="submit" disabled={busy}>
          Sign in
        </Button>
      </Form>
      <div className="flex justify-between">
        <Button variant="ghost" onClick={() => dispatch({ type: "back" })}>
          Back
        </Button>
        <Button variant="ghost" onClick={forgot} disabled={busy}>
          Forgot password?
        </Button>
      </div>
    </div>
  );
}

function CreateStep({ state, dispatch, busy, run }: StepProps) {
  const { signIn } = useServices();
  const [password, setPassword] = useState("");
  const submit = () =>
    run(async () => {
      const result = await signIn!.signUp(state.email, password);
      if ("ok" in result) return dispatch({ type: "signedUp" });
      dispatch(troubleEvent(result));
    });
  return (
    <div className="flex flex-col gap-4">
      <Heading title="Create your account" body={state.email} />
      <Form onSubmit={submit}>
        <Field
          label="Choose a password"
          type="password"
          name="new-password"
          autoComplete="new-password"
          value={password}
          onChange={(e) => setPassword(e.target.value)}
        />
        <Problem state={state} />
        <Button variant="primary" type="submit" disabled={busy}>
          Create account
        </Button>
      </Form>
      <Button variant="ghost" onClick={() => dispatch({ type: "back" })}>
        Back
      </Button>
    </div>
  );
}

function CodeStep({ state, dispatch, busy, run }: StepProps) {
  const { client, signIn } = useServices();
  const [code, setCode] = useState("");
  const step = state.step as { name: "code"; flow: "signup" | "reset" };
  const now = useNow(true);
  const submit = () =>
    run(async () => {
      const result =
        step.flow === "reset"
          ? await signIn!.checkResetCode(state.email, code)
          : await signIn!.confirm(state.email, code);
      if ("ok" in result) {
        resetCode = code;
        if (step.flow === "reset")
          return dispatch({ type: "codeVerified", profileDone: false, introOwed: false, passkeyOffer: false });
        return afterSignIn(client, dispatch, "codeVerified");
      }
      if (result.error === "wrong") return dispatch({ type: "wrongCode" });
      if (result.error === "expired") return dispatch({ type: "codeExpired" });
      if (result.error === "spent") return dispatch({ type: "codeSpent" });
      dispatch(troubleEvent(result));
    });
  const resend = () =>
    run(async () => {
      const sent =
        step.flow === "reset" ? await signIn!.sendResetCode(state.email) : await signIn!.sendConfirmCode(state.email);
      dispatch("ok" in sent ? { type: "codeSent" } : troubleEvent(sent));
    });
  return (
    <div className="flex flex-col gap-4">
      <Heading title="Check your e-mail" body={`Enter the code we sent to ${state.email}.`} />
      <Form onSubmit={submit}>
        <Field
          label="Code"
          inputMode="numeric"
          name="code"
          autoComplete="one-time-code"
          value={code}
          onChange={(e) => setCode(e.target.value)}
          disabled={state.codeSpent}
        />
        <Problem state={state} />
        <Button variant="primary" type="submit" disabled={busy || state.codeSpent}>
          Continue
        </Button>
      </Form>
      <div className="flex justify-between">
        <Button variant="ghost" onClick={() => dispatch({ type: "notYou" })}>
          Not you?
        </Button>
        <Button variant="ghost" onClick={resend} disabled={busy || now < state.resendAt}>
          {now < state.resendAt
            ? `Send again in ${countdown(state.resendAt - now, pageLanguage())}`
            : "Send a new code"}
        </Button>
      </div>
    </div>
  );
}

function NewPasswordStep({ state, dispatch, busy, run }: StepProps) {
  const { client, signIn } = useServices();
  const [password, setPassword] = useState("");
  const submit = () =>
    run(async () => {
      const result = await signIn!.resetPassword(state.email, resetCode, password);
      if ("ok" in result) return afterSignIn(client, dispatch, "signedIn");
      dispatch(troubleEvent(result));
    });
  return (
    <div className="flex flex-col gap-4">
      <Heading title="Choose a new password" body={state.email} />
      <Form onSubmit={submit}>
        <Field
          label="New password"
          type="password"
          autoComplete="new-password"
          value={password}
          onChange={(e) => setPassword(e.target.value)}
        />
        <Problem state={state} />
        <Button variant="primary" type="submit" disabled={busy}>
          Save and sign in
        </Button>
      </Form>
    </div>
  );
}

function AboutStep({ state, dispatch, busy, run }: StepProps) {
  const { client } = useServices();
  const [first, setFirst] = useState("");
  const [last, setLast] = useState("");
  const [country, setCountry] = useState("");
  const countryList = useMemo(() => countries(pageLanguage()), []);
  const submit = () =>
    run(async () => {
      const firstName = cleanNamePart(first);
      const lastName = cleanNamePart(last);
      if (!firstName || !lastName) return dispatch({ type: "failed", reason: "name" });
      if (!country) return dispatch({ type: "failed", reason: "country" });
      const language = pageLanguage();
      const saved = await client.me
        .updateProfile({ name: joinName(firstName, lastName), country, language })
        .catch(() => ({ error: "offline" as const }));
      if (isRefusal(saved))
        return dispatch(troubleEvent(saved.error === "rate" ? { error: "rate", seconds: 60 } : { error: saved.error }));
      setAppLanguage(language);
      dispatch({ type: "profileSaved" });
    });
  return (
    <div className="flex flex-col gap-4">
      <Heading title="About you" body="Your name shows on your notes and to the people you share with." />
      <Form onSubmit={submit}>
        <Field label="First name" value={first} onChange={(e) => setFirst(e.target.value)} autoComplete="given-name" />
        <Field label="Last name" value={last} onChange={(e) => setLast(e.target.value)} autoComplete="family-name" />
        <label className="flex flex-col gap-1 text-meta text-soft">
          Country
          <select className={inputClass} value={country} onChange={(e) => setCountry(e.target.value)}>
            <option value="">Choose…</option>
            {countryList.map(({ code, name }) => (
              <option key={code} value={code}>
                {name}
              </option>
            ))}
          </select>
        </label>
        <Problem state={state} />
        <Button variant="primary" type="submit" disabled={busy}>
          Continue
        </Button>
      </Form>
    </div>
  );
}

function LanguagesStep({ state, dispatch, busy, run }: StepProps) {
  const { client } = useServices();
  const [chosen, setChosen] = useState<string[]>([]);
  const [filter, setFilter] = useState("");
  const all = useMemo(() => spokenLanguages(pageLanguage()), []);
  const words = filter.trim().toLocaleLowerCase();
  const shown = words
    ? all.filter(({ code, name }) => name.toLocaleLowerCase().includes(words) || code === words)
    : all;
  const nameOf = (code: string) => all.find((language) => language.code === code)?.name ?? code;
  const toggle = (code: string) =>
    setChosen((list) =>
      list.includes(code) ? list.filter((c) => c !== code) : list.length < MAX_SPOKEN ? [...list, code] : list,
    );
  const submit = () =>
    run(async () => {
      const saved = await client.me.savePrefs({ spokenLanguages: chosen }).catch(() => ({ error: "offline" as const }));
      if (isRefusal(saved)) return dispatch(troubleEvent({ error: saved.error }));
      dispatch({ type: "languagesSaved" });
    });
  return (
    <div className="flex flex-col gap-4">
      <Heading title="Which languages are spoken in your meetings?" body={`Choose up to ${MAX_SPOKEN}.`} />
      <Form onSubmit={submit}>
        {chosen.length > 0 && (
          <div className="flex flex-wrap gap-1.5" aria-label="Chosen languages">
            {chosen.map((code) => (
              <Button
                key={code}
                size="xs"
                variant="secondary"
                onClick={() => toggle(code)}
                aria-label={`Remove ${nameOf(code)}`}
              >
                {nameOf(code)} <XIcon aria-hidden="true" />
              </Button>
            ))}
          </div>
        )}
        <input
          type="search"
          aria-label="Find a language"
          placeholder="Find a language"
          value={filter}
          onChange={(e) => setFilter(e.target.value)}
          className={inputClass}
        />
        <div
          role="group"
          aria-label="Languages"
          className="flex max-h-44 flex-col overflow-y-auto rounded-control p-1 shadow-(--quon-fx-quiet-shadow)"
        >
          {shown.map(({ code, name }) => (
            <label
              key={code}
              className="flex cursor-pointer items-center gap-2.5 rounded-icon px-2.5 py-1.5 text-body text-fg hover:bg-hover"
            >
              <input
                type="checkbox"
                className="accent-(--quon-primary)"
                checked={chosen.includes(code)}
                disabled={!chosen.includes(code) && chosen.length >= MAX_SPOKEN}
                onChange={() => toggle(code)}
              />
              {name}
            </label>
          ))}
          {shown.length === 0 && <p className="px-2.5 py-1.5 text-meta text-muted">No language by that name.</p>}
        </div>
        <Problem state={state} />
        <div className="flex justify-between">
          <Button variant="ghost" onClick={() => dispatch({ type: "back" })}>
            Back
          </Button>
          <Button variant="primary" type="submit" disabled={busy || chosen.length === 0}>
            Continue
          </Button>
        </div>
      </Form>
    </div>
  );
}
