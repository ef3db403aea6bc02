// Settings sections over the account's catalogue: templates, recipes, notification choices, connectors
// and privacy. The developer area has a file of its own.
import { useState } from "react";
import { Button } from "../ui/kit";
import { useServices } from "../services/context";
import { useQuery } from "../services/hooks";
import { Loading } from "../ui/common";
import { uuidv7 } from "../api/ids";
import { attempt } from "../ui/attempt";
import { connectionLine } from "./connectors";
import { ConnectorSetup } from "./ConnectorSetup";
import type { Prefs } from "../api/schemas";
import type { ConnectorConnection, Recipe, Template } from "../api/account-schemas";
import { Alert, field, listOf, useChange } from "../ui/section-parts";

export const TEMPLATE_LIMITS = { name: 60, sectionTitle: 80 } as const;

export function TemplatesSection() {
  const { cache, client } = useServices();
  const reader = () => client.templates.list();
  const templates = useQuery("templates.list", reader);
  const { error, setError, change } = useChange("templates.list", reader);
  const [name, setName] = useState("");
  const [sections, setSections] = useState("");

  const save = async () => {
    const titles = sections
      .split("\n")
      .map((s) => s.trim())
      .filter(Boolean);
    if (name.trim().length < 1 || name.trim().length > TEMPLATE_LIMITS.name)
      return setError(`Name the template in 1 to ${TEMPLATE_LIMITS.name} characters`);
    if (titles.length < 1 || titles.length > 12 || titles.some((t) => t.length > TEMPLATE_LIMITS.sectionTitle))
      return setError(`A template has 1 to 12 sections of up to ${TEMPLATE_LIMITS.sectionTitle} characters`);
    const template = {
      id: uuidv7(),
      name: name.trim(),
      kind: null,
      sections: titles.map((title) => ({ title, about: "" })),
      instructions: "",
      organizationId: null,
    };
    if (await change(() => client.templates.save(template))) {
      setName("");
      setSections("");
    }
  };

  return (
    <div className="flex flex-col gap-3 text-meta">
      <Loading state={templates} retry={() => void cache.load("templates.list", reader, true)}>
        {(list) => (
          <ul className="flex flex-col gap-1">
            {listOf<Template>(list).map((t) => (
              <li key={t.id} className="flex justify-between gap-2">
                <span className="text-fg">{t.name}</span>
                <span className="truncate text-soft">{t.sections.map((s) => s.title).join(", ")}</span>
                {t.editable && (
                  <Button
                    size="xs"
                    variant="ghost"
                    onClick={() => void change(() => client.templates.delete({ id: t.id }))}
                  >
                    Delete
                  </Button>
                )}
              </li>
            ))}
          </ul>
        )}
      </Loading>
      <form
        className="flex flex-col gap-2"
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
      >
        <input
          aria-label="Template name"
          placeholder="Template name"
          value={name}
          onChange={(e) => setName(e.target.value)}
          className={field}
        />
        <textarea
          aria-label="Sections, one a line"
          placeholder="Sections, one a line"
          rows={3}
          value={sections}
          onChange={(e) => setSections(e.target.value)}
          className={`${field} h-auto py-1.5`}
        />
        <Button size="sm" variant="secondary" type="submit" className="self-start">
          Save template
        </Button>
      </form>
      <Alert text={error} />
    </div>
  );
}

export const RECIPE_LIMITS = { name: 60, prompt: 2_000 } as const;

export function RecipesSection() {
  const { cache, client } = useServices();
  const reader = () => client.recipes.list();
  const recipes = useQuery("recipes.list", reader);
  const { error, setError, change } = useChange("recipes.list", reader);
  const [name, setName] = useState("");
  const [prompt, setPrompt] = useState("");
  const [over, setOver] = useState<"recording" | "recordings">("recording");

  const save = async () => {
    if (name.trim().length < 1 || name.trim().length > RECIPE_LIMITS.name)
      return setError(`Name the recipe in 1 to ${RECIPE_LIMITS.name} characters`);
    if (prompt.trim().length < 1 || prompt.trim().length > RECIPE_LIMITS.prompt)
      return setError(`Write the question in 1 to ${RECIPE_LIMITS.prompt.toLocaleString("en")} characters`);
    if (
      await change(() =>
        client.recipes.save({ id: uuidv7(), name: name.trim(), prompt: prompt.trim(), over, organizationId: null }),
      )
    ) {
      setName("");
      setPrompt("");
    }
  };

  return (
    <div className="flex flex-col gap-3 text-meta">
      <Loading state={recipes} retry={() => void cache.load("recipes.list", reader, true)}>
        {(list) => (
          <ul className="flex flex-col gap-1">
            {listOf<Recipe>(list).map((r) => (
              <li key={r.id} className="flex justify-between gap-2">
                <span className="text-fg">{r.name}</span>
                <span className="truncate text-soft">{r.prompt}</span>
                {r.editable && (
                  <Button
                    size="xs"
                    variant="ghost"
                    onClick={() => void change(() => client.recipes.delete({ id: r.id }))}
                  >
                    Delete
                  </Button>
                )}
              </li>
            ))}
          </ul>
        )}
      </Loading>
      <form
        className="flex flex-col gap-2"
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
      >
        <input
          aria-label="Recipe name"
          placeholder="Recipe name"
          value={name}
          onChange={(e) => setName(e.target.value)}
          className={field}
        />
        <textarea
          aria-label="Question"
          placeholder="What to ask"
          rows={3}
          value={prompt}
          onChange={(e) => setPrompt(e.target.value)}
          className={`${field} h-auto py-1.5`}
        />
        <select
          aria-label="Over"
          value={over}
          onChange={(e) => setOver(e.target.value as "recording" | "recordings")}
          className="self-start bg-transparent text-fg"
        >
          <option value="recording">One recording</option>
          <option value="recordings">Many recordings</option>
        </select>
        <Button size="sm" variant="secondary" type="submit" className="self-start">
          Save recipe
        </Button>
      </form>
      <Alert text={error} />
    </div>
  );
}

/** Prefs changes: shown at once from the saved answer's reload. */
function usePrefs() {
  const { client } = useServices();
  const reader = () => client.me.prefs();
  const prefs = useQuery("me.prefs", reader);
  const { error, change } = useChange("me.prefs", reader);
  const save = (patch: Partial<Prefs>) => void change(() => client.me.savePrefs(patch));
  return { prefs, reader, error, save };
}

const NOTIFICATION_KINDS: Array<[string, string]> = [
  ["notes_ready", "Notes are ready"],
  ["invitation", "Invitations"],
  ["message", "Messages"],
  ["support", "Support answers"],
  ["share", "Shared with you"],
  ["event_reminder", "Event reminders"],
];

export function NotificationPrefsSection() {
  const { cache } = useServices();
  const { prefs, reader, error, save } = usePrefs();
  return (
    <div className="flex flex-col gap-3 text-meta">
      <Loading state={prefs} retry={() => void cache.load("me.prefs", reader, true)}>
        {(data) => {
          const p = data as Prefs;
          const choice = (kind: string) => p.notifications[kind] ?? { push: true, email: false };
          return (
            <>
              <div className="grid grid-cols-[1fr_auto_auto] gap-x-4 gap-y-1">
                <span />
                <span className="text-muted">Push</span>
                <span className="text-muted">E-mail</span>
                {NOTIFICATION_KINDS.map(([kind, label]) => (
                  <div key={kind} className="contents">
                    <span className="text-fg">{label}</span>
                    {(["push", "email"] as const).map((way) => (
                      <input
                        key={way}
                        type="checkbox"
                        aria-label={`${label}: ${way}`}
                        checked={choice(kind)[way]}
                        onChange={(e) =>
                          save({
                            notifications: { ...p.notifications, [kind]: { ...choice(kind), [way]: e.target.checked } },
                          })
                        }
                      />
                    ))}
                  </div>
                ))}
              </div>
              {(
                [
                  ["notificationTitles", "Show recording titles in notifications"],
                  ["digest", "A weekly digest by e-mail"],
                  ["newsAndOffers", "News and offers"],
                ] as const
              ).map(([key, label]) => (
                <label key={key} className="flex items-center gap-2 text-fg">
                  <input type="checkbox" checked={p[key]} onChange={(e) => save({ [key]: e.target.checked })} /> {label}
                </label>
              ))}
            </>
          );
        }}
      </Loading>
      <Alert text={error} />
    </div>
  );
}

const RETENTION: Array<[Prefs["retentionDays"], string]> = [
  [0, "Keep everything"],
  [7, "7 days"],
  [30, "30 days"],
  [90, "90 days"],
  [365, "A year"],
];

export function PrivacySection() {
  const { cache } = useServices();
  const { prefs, reader, error, save } = usePrefs();
  return (
    <div className="flex flex-col gap-3 text-meta">
      <Loading state={prefs} retry={() => void cache.load("me.prefs", reader, true)}>
        {(data) => (
          <label className="flex justify-between">
            <span className="text-soft">Delete recordings after</span>
            <select
              aria-label="Delete recordings after"
              value={(data as Prefs).retentionDays}
              onChange={(e) => save({ retentionDays: Number(e.target.value) as Prefs["retentionDays"] })}
              className="bg-transparent text-fg"
            >
              {RETENTION.map(([days, label]) => (
                <option key={days} value={days}>
                  {label}
                </option>
              ))}
            </select>
          </label>
        )}
      </Loading>
      <Alert text={error} />
    </div>
  );
}

const SHAPES: Array<[Prefs["summaryShape"], string]> = [
  ["auto", "Chosen for each recording"],
  ["meeting", "Meeting"],
  ["one_to_one", "One-to-one"],
  ["standup", "Stand-up"],
  ["sales_call", "Sales call"],
  ["interview", "Interview"],
  ["class", "Class"],
];

export function SummaryShapeRow() {
  const { cache } = useServices();
  const { prefs, reader, error, save } = usePrefs();
  return (
    <>
      <Loading state={prefs} retry={() => void cache.load("me.prefs", reader, true)}>
        {(data) => (
          <label className="flex justify-between text-meta">
            <span className="text-soft">Summaries</span>
            <select
              aria-label="Summaries"
              value={(data as Prefs).summaryShape}
              onChange={(e) => save({ summaryShape: e.target.value as Prefs["summaryShape"] })}
              className="bg-transparent text-fg"
            >
              {SHAPES.map(([shape, label]) => (
                <option key={shape} value={shape}>
                  {label}
                </option>
              ))}
            </select>
          </label>
        )}
      </Loading>
      <Alert text={error} />
    </>
  );
}

const CONNECTABLE = ["slack", "notion", "hubspot"] as const;
const PROVIDER_NAMES: Record<string, string> = {
  google: "Google Calendar",
  microsoft: "Outlook",
  slack: "Slack",
  notion: "Notion",
  hubspot: "HubSpot",
};

export function ConnectorsSection() {
  const { cache, client, host } = useServices();
  const reader = () => client.connectors.connections();
  const connections = useQuery("connectors.connections", reader);
  const { error, setError, change } = useChange("connectors.connections", reader);
  const [open, setOpen] = useState<string | null>(null);
  // The service says which tools it can connect now; without its answer every one is offered.
  const overview = useQuery("connectors.overview", () => client.connectors.overview());
  const services =
    overview.status === "ready"
      ? (overview.data as { services?: Array<{ id: string; available: boolean }> }).services
      : undefined;
  const offered = services ? CONNECTABLE.filter((p) => services.some((s) => s.id === p && s.available)) : CONNECTABLE;

  const connect = async (provider: (typeof CONNECTABLE)[number]) => {
    setError(null);
    const result = await attempt(() => client.connectors.connect({ provider, from: "app" }));
    if ("error" in result) return setError(result.error);
    host.openExternal(result.value.url);
  };

  return (
    <div className="flex flex-col gap-3 text-meta">
      <div className="flex flex-wrap gap-2">
        {offered.map((p) => (
          <Button
            key={p}
            size="xs"
            variant="secondary"
            onClick={() => void connect(p)}
          >{`Connect ${PROVIDER_NAMES[p]}`}</Button>
        ))}
      </div>
      <Loading state={connections} retry={() => void cache.load("connectors.connections", reader, true)}>
        {(list) => {
          const items = listOf<ConnectorConnection>(list);
          if (items.length === 0) return <p className="text-soft">Nothing connected yet.</p>;
          return (
            <ul data-connections className="flex flex-col gap-2">
              {items.map((c) => (
                <li key={c.id} data-connection={c.provider} className="flex flex-col gap-2">
                  <div className="flex items-center justify-between gap-2">
                    <span className="flex min-w-0 flex-col">
                      <span className="truncate text-fg">{`${PROVIDER_NAMES[c.provider]} · ${c.accountName}`}</span>
                      <span className="truncate text-soft">{connectionLine(c)}</span>
                    </span>
                    <span className="flex shrink-0 gap-1">
                      {c.status === "ok" && (
                        <Button
                          size="xs"
                          variant="secondary"
                          aria-expanded={open === c.id}
                          onClick={() => setOpen(open === c.id ? null : c.id)}
                        >
                          {open === c.id ? "Done" : "Set up"}
                        </Button>
                      )}
                      <Button
                        size="xs"
                        variant="ghost"
                        onClick={() => void change(() => client.connectors.disconnect({ id: c.id }))}
                      >
                        Disconnect
                      </Button>
                    </span>
                  </div>
                  {open === c.id && c.status === "ok" && <ConnectorSetup connection={c} />}
                </li>
              ))}
            </ul>
          );
        }}
      </Loading>
      <Alert text={error} />
    </div>
  );
}
