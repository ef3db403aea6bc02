// The settings dialog: sections by group, a search over their keywords, and the sections this page has so far.
import { useEffect, useRef, useState, useSyncExternalStore, type RefObject } from "react";
import { Button } from "../../../recorder";
import { useServices } from "../../services/context";
import { useQuery, useTextSize, useTheme } from "../../services/hooks";
import { isRefusal } from "../../api/refusal";
import { meter, CATEGORIES, type Bytes } from "../../store/meter";
import { setTextSize, setThemeChoice, TEXT_SIZES, type TextSize, type ThemeChoice } from "../../store/settings";
import { isRecording } from "../../recording/driver";
import { live } from "../../recording/live-adapter";
import { SIGN_OUT_GRACE_MS } from "../../upload/uploader";
import { Dialog } from "../../ui/Dialog";
import { Failure } from "../../ui/boundary";
import { AboutSection, RecordingSection } from "../../desktop/DesktopSections";
import { DeleteAccount, DevicesSection } from "../../account/AccountSettings";
import { WorkspacesSection } from "../../workspace/WorkspacesSection";
import { SupportSection } from "../../support/SupportSection";
import { PlacesList } from "../../catalogue/ListScreens";
import { DevelopersSection } from "../../catalogue/DevelopersSection";
import {
  ConnectorsSection,
  NotificationPrefsSection,
  PrivacySection,
  RecipesSection,
  SummaryShapeRow,
  TemplatesSection,
} from "../../catalogue/CatalogueSections";
import type { ReactNode } from "react";
import { ignoring } from "../../../shell/ignored";

export interface SettingsRow {
  id: string;
  label: string;
  keywords: string[];
}

export interface Section {
  id: string;
  title: string;
  group: "Account" | "App" | "Other" | "This computer";
  keywords: string[];
  /** The rows the search finds by name; each is shown with `data-row` set to its id. */
  rows?: SettingsRow[];
}

export const SECTIONS: Section[] = [
  { id: "network", title: "Network", group: "Account", keywords: ["data", "bytes", "traffic", "usage"] },
  { id: "account", title: "Account", group: "Account", keywords: ["e-mail", "name", "sign out", "delete"] },
  { id: "support", title: "Support", group: "Account", keywords: ["help", "contact", "bug"] },
  {
    id: "preferences",
    title: "Preferences",
    group: "App",
    keywords: ["theme", "dark", "light", "text size", "language"],
    rows: [
      { id: "theme", label: "Theme", keywords: ["dark", "light", "appearance", "colours", "colors"] },
      { id: "text-size", label: "Text size", keywords: ["font", "bigger", "smaller", "zoom"] },
    ],
  },
  { id: "templates", title: "Templates", group: "App", keywords: ["summary", "sections"] },
  { id: "recipes", title: "Recipes", group: "App", keywords: ["assistant", "questions"] },
  { id: "notifications", title: "Notifications", group: "App", keywords: ["e-mail", "push", "digest"] },
  { id: "workspaces", title: "Workspaces", group: "App", keywords: ["organization", "members", "invite"] },
  { id: "devices", title: "Devices", group: "App", keywords: ["computers", "phones", "sign out"] },
  { id: "places", title: "Places", group: "App", keywords: ["location", "office"] },
  { id: "connectors", title: "Connectors", group: "App", keywords: ["slack", "notion", "hubspot", "calendar"] },
  { id: "developers", title: "Developers", group: "App", keywords: ["api", "keys", "webhooks"] },
  { id: "privacy", title: "Privacy & security", group: "Other", keywords: ["connected apps", "retention"] },
  {
    id: "about",
    title: "About",
    group: "Other",
    keywords: ["version", "update"],
    rows: [
      { id: "version", label: "Version", keywords: ["release", "build"] },
      { id: "updates", label: "Check for updates", keywords: ["update", "upgrade", "restart"] },
    ],
  },
  {
    id: "recording",
    title: "Recording",
    group: "This computer",
    keywords: [
      "meetings",
      "call",
      "calls",
      "detect",
      "microphone",
      "zoom",
      "teams",
      "meet",
      "webex",
      "slack",
      "discord",
      "skype",
      "whatsapp",
      "facetime",
      "gotomeeting",
    ],
    rows: [
      { id: "detect-meetings", label: "Notice meetings", keywords: ["meeting detection", "call", "prompt"] },
      { id: "respect-focus", label: "Quiet during Focus", keywords: ["do not disturb", "focus"] },
      { id: "ignored-apps", label: "Never ask for", keywords: ["ignore", "apps"] },
    ],
  },
];

const hit = (words: string) => (item: { keywords: string[] } & ({ title: string } | { label: string })) =>
  ("title" in item ? item.title : item.label).toLowerCase().includes(words) ||
  item.keywords.some((keyword) => keyword.includes(words));

/** What the search shows: each section that matches by its own words or by a row, with the rows that match. */
export function searchSettings(query: string): Array<{ section: Section; rows: SettingsRow[] }> {
  const words = query.trim().toLowerCase();
  if (!words) return SECTIONS.map((section) => ({ section, rows: [] }));
  const found: Array<{ section: Section; rows: SettingsRow[] }> = [];
  for (const section of SECTIONS) {
    const rows = (section.rows ?? []).filter(hit(words));
    if (hit(words)(section) || rows.length > 0) found.push({ section, rows });
  }
  return found;
}

export const SIGN_OUT_TEXTS = {
  recording: "Finish the recording first",
  waitingTitle: "Some recordings aren't sent yet",
  waitingBody:
    "They stay on this device and are sent the next time you sign in here. Until then, your other devices don't have them.",
  anyway: "Sign out anyway",
  stay: "Stay signed in",
  failed: "Couldn't sign out. Try again",
} as const;

export function SettingsDialog({
  section,
  row = null,
  onClose,
}: {
  section: string | null;
  row?: string | null;
  onClose: () => void;
}) {
  const { router } = useServices();
  const [query, setQuery] = useState("");
  const active = SECTIONS.find((s) => s.id === section) ?? null;
  const known =
    section === null || (active !== null && (row === null || (active.rows ?? []).some((r) => r.id === row)));
  const found = searchSettings(query);
  const shown = found.map((f) => f.section);
  const groups = [...new Set(shown.map((s) => s.group))];
  return (
    <Dialog title="Settings" name="settings" onClose={onClose} wide>
      <div className="flex min-h-0 flex-1 gap-6">
        <div className="flex w-48 shrink-0 flex-col gap-3">
          <input
            type="search"
            aria-label="Search settings"
            placeholder="Search"
            value={query}
            onChange={(e) => setQuery(e.target.value)}
            className="mx-px mt-px h-8 shrink-0 rounded-control bg-field px-2 text-meta text-fg shadow-(--quon-fx-quiet-shadow) outline-none focus:shadow-(--quon-fx-quiet-shadow-hover)"
          />
          <nav className="flex min-h-0 flex-col gap-3 overflow-y-auto" aria-label="Settings sections">
            {groups.map((group) => (
              <div key={group} className="flex shrink-0 flex-col">
                <span className="px-2 pb-1 text-caption font-medium text-muted">{group}</span>
                {found
                  .filter((f) => f.section.group === group)
                  .map(({ section: s, rows }) => (
                    <div key={s.id} className="flex flex-col">
                      <button
                        type="button"
                        aria-current={s.id === section && row === null ? "page" : undefined}
                        onClick={() => router.replace(`/app/settings/${s.id}`)}
                        className={`rounded-control px-2 py-1 text-left text-meta hover:bg-hover ${s.id === section ? "bg-chip text-fg" : "text-soft"}`}
                      >
                        {s.title}
                      </button>
                      {rows.map((r) => (
                        <button
                          key={r.id}
                          type="button"
                          aria-current={s.id === section && r.id === row ? "page" : undefined}
                          onClick={() => router.replace(`/app/settings/${s.id}/${r.id}`)}
                          className="rounded-control py-1 pr-2 pl-5 text-left text-caption text-soft hover:bg-hover"
                        >
                          {r.label}
                        </button>
                      ))}
                    </div>
                  ))}
              </div>
            ))}
          </nav>
        </div>
        <div className="flex min-h-0 min-w-0 flex-1 flex-col overflow-y-auto">
          {!known ? (
            <Failure
              title="Nothing here."
              body="This setting doesn't exist, or it moved."
              actions={
                <Button variant="primary" onClick={() => router.replace("/app/settings")}>
                  Show all settings
                </Button>
              }
            />
          ) : active === null ? (
            <p className="text-body text-soft">Choose a section.</p>
          ) : (
            <SectionView key={active.id} section={active} row={row} />
          )}
        </div>
      </div>
    </Dialog>
  );
}

const SECTION_VIEWS: Record<string, () => ReactNode> = {
  network: () => <NetworkSection />,
  account: () => <AccountSection />,
  support: () => <SupportSection />,
  preferences: () => <PreferencesSection />,
  templates: () => <TemplatesSection />,
  recipes: () => <RecipesSection />,
  notifications: () => <NotificationPrefsSection />,
  workspaces: () => <WorkspacesSection />,
  devices: () => <DevicesSection />,
  places: () => <PlacesList />,
  connectors: () => <ConnectorsSection />,
  developers: () => <DevelopersSection />,
  privacy: () => <PrivacySection />,
  about: () => <AboutSection />,
  recording: () => <RecordingSection />,
};

/** Brings the row into view and marks it, once it is drawn (some rows wait for what they show). */
function useFoundRow(ref: RefObject<HTMLElement | null>, row: string | null): void {
  useEffect(() => {
    const root = ref.current;
    if (!root || row === null) return;
    let marked: HTMLElement | null = null;
    const mark = () => {
      const element = root.querySelector<HTMLElement>(`[data-row="${CSS.escape(row)}"]`);
      if (!element || element === marked) return;
      marked?.removeAttribute("data-found");
      marked = element;
      element.setAttribute("data-found", "true");
      element.scrollIntoView({ block: "nearest" });
    };
    mark();
    const observer = new MutationObserver(mark);
    observer.observe(root, { childList: true, subtree: true });
    return () => {
      observer.disconnect();
      marked?.removeAttribute("data-found");
    };
  }, [ref, row]);
}

function SectionView({ section, row }: { section: Section; row: string | null }) {
  const view = SECTION_VIEWS[section.id];
  const ref = useRef<HTMLElement>(null);
  useFoundRow(ref, row);
  return (
    <section ref={ref} data-section={section.id} className="flex flex-col gap-4">
      <h3 className="text-reading font-semibold text-fg">{section.title}</h3>
      {view ? view() : <p className="text-body text-soft">Not available yet</p>}
    </section>
  );
}

export function formatBytes(bytes: number): string {
  if (bytes < 1000) return `${Math.round(bytes)} B`;
  const units = ["kB", "MB", "GB", "TB"];
  let value = bytes;
  let unit = -1;
  while (value >= 1000 && unit < units.length - 1) {
    value /= 1000;
    unit++;
  }
  return `${value.toFixed(value < 10 ? 1 : 0)} ${units[unit]}`;
}

const CATEGORY_NAMES: Record<(typeof CATEGORIES)[number], string> = {
  live: "Live words",
  recordings: "Recordings",
  playback: "Playback",
  files: "Files",
  assistant: "Assistant",
  other: "Everything else",
};

function NetworkSection() {
  const [, setTick] = useState(0);
  useSyncExternalStore(
    (l) => meter.subscribe(l),
    () => meter,
  );
  useEffect(() => {
    const timer = setInterval(() => setTick((n) => n + 1), 1_000);
    return () => clearInterval(timer);
  }, []);
  const rate = meter.rate();
  const line = (bytes: Bytes) => `↑ ${formatBytes(bytes.up)}  ↓ ${formatBytes(bytes.down)}`;
  const periods: Array<[string, number]> = [
    ["Today", 1],
    ["7 days", 7],
    ["30 days", 30],
  ];
  return (
    <div className="flex flex-col gap-3 text-meta">
      <div className="flex justify-between">
        <span className="text-soft">Right now</span>
        <span className="text-fg">{`↑ ${formatBytes(rate.up)}/s  ↓ ${formatBytes(rate.down)}/s`}</span>
      </div>
      {periods.map(([label, days]) => {
        const totals = meter.totals(days);
        return (
          <details key={label}>
            <summary className="flex cursor-pointer justify-between">
              <span className="text-soft">{label}</span>
              <span className="text-fg">{line(totals.total)}</span>
            </summary>
            {CATEGORIES.map((c) => (
              <div key={c} className="flex justify-between pl-4 text-muted">
                <span>{CATEGORY_NAMES[c]}</span>
                <span>{line(totals.categories[c])}</span>
              </div>
            ))}
          </details>
        );
      })}
      {!meter.persistent && <p className="text-muted">Counts are kept only while this window is open.</p>}
      <Button size="sm" variant="secondary" className="self-start" onClick={() => meter.reset()}>
        Start counting again
      </Button>
    </div>
  );
}

function PreferencesSection() {
  const theme = useTheme();
  const size = useTextSize();
  return (
    <div className="flex flex-col gap-3 text-meta">
      <label data-row="theme" className="flex justify-between">
        <span className="text-soft">Theme</span>
        <select
          value={theme}
          onChange={(e) => setThemeChoice(e.target.value as ThemeChoice)}
          className="bg-transparent text-fg"
        >
          <option value="system">System</option>
          <option value="light">Light</option>
          <option value="dark">Dark</option>
        </select>
      </label>
      <label data-row="text-size" className="flex justify-between">
        <span className="text-soft">Text size</span>
        <select
          value={size}
          onChange={(e) => setTextSize(e.target.value as TextSize)}
          className="bg-transparent text-fg"
        >
          {Object.keys(TEXT_SIZES).map((s) => (
            <option key={s} value={s}>
              {s[0].toUpperCase() + s.slice(1)}
            </option>
          ))}
        </select>
      </label>
      <SummaryShapeRow />
    </div>
  );
}

/** Signs out unless a recording runs; asks first when recordings still wait to be sent. */
function AccountSection() {
  const { client, router, signIn } = useServices();
  const me = useQuery("me.get", () => client.me.get());
  const [note, setNote] = useState<string | null>(null);
  const [asking, setAsking] = useState(false);
  const [busy, setBusy] = useState(false);

  const finish = async () => {
    setBusy(true);
    setAsking(false);
    const result = signIn ? await signIn.signOut() : { error: "kept" as const };
    setBusy(false);
    if ("error" in result && result.error === "kept") return setNote(SIGN_OUT_TEXTS.failed);
    // The token is gone; the service forgets a session it missed when that expires.
    if ("error" in result) console.warn("[account] the service missed the sign-out:", result.error);
    router.replace("/app/welcome");
  };

  const signOut = async () => {
    setNote(null);
    if (isRecording()) return setNote(SIGN_OUT_TEXTS.recording);
    setBusy(true);
    const waiting = live.beforeSignOut
      ? await live.beforeSignOut(SIGN_OUT_GRACE_MS).catch(ignoring("sign-out wait", 1))
      : 0;
    setBusy(false);
    if (waiting > 0) return setAsking(true);
    await finish();
  };

  const account = me.status === "ready" && !isRefusal(me.data) ? me.data : null;
  return (
    <div className="flex flex-col gap-3 text-meta">
      {account && (
        <div className="flex justify-between">
          <span className="text-soft">{account.name}</span>
          <span className="text-fg">{account.email}</span>
        </div>
      )}
      {asking ? (
        <div role="alertdialog" className="flex flex-col gap-2 rounded-control p-3 shadow-(--quon-fx-quiet-shadow)">
          <span className="font-medium text-fg">{SIGN_OUT_TEXTS.waitingTitle}</span>
          <span className="text-soft">{SIGN_OUT_TEXTS.waitingBody}</span>
          <div className="flex gap-2">
            <Button size="sm" variant="destructive" onClick={finish}>
              {SIGN_OUT_TEXTS.anyway}
            </Button>
            <Button size="sm" variant="secondary" onClick={() => setAsking(false)}>
              {SIGN_OUT_TEXTS.stay}
            </Button>
          </div>
        </div>
      ) : (
        <Button size="sm" variant="secondary" className="self-start" onClick={signOut} disabled={busy}>
          Sign out
        </Button>
      )}
      {note && (
        <p role="alert" className="text-record">
          {note}
        </p>
      )}
      <DeleteAccount />
    </div>
  );
}
