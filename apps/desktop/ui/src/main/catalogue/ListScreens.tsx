// To-dos, places and search: plain screens over the service's calls.
import { useState } from "react";
import { Button } from "../ui/kit";
import { useServices, type Services } from "../services/context";
import { useQuery } from "../services/hooks";
import { Loading, useShell } from "../ui/common";
import { uuidv7 } from "../api/ids";
import { whereIsUser } from "../services/desktop";
import { NAMED_COLOURS, type FullTodo, type Place, type SearchHit } from "../api/account-schemas";
import { attempt } from "../ui/attempt";

const scopeOf = (workspaceId: string) => (workspaceId === "personal" ? null : workspaceId);

function Screen({ title, children }: { title: string; children: React.ReactNode }) {
  return (
    <section className="flex flex-1 flex-col gap-4 p-10">
      <h1 className="text-title font-semibold text-fg">{title}</h1>
      {children}
    </section>
  );
}

const Alert = ({ text }: { text: string | null }) =>
  text ? (
    <p role="alert" className="text-meta text-record">
      {text}
    </p>
  ) : null;

export const TODO_TITLE_LIMIT = 300;
const TODO_PRIORITIES: Array<[FullTodo["priority"], string]> = [
  ["low", "Low"],
  ["medium", "Medium"],
  ["high", "High"],
];

export function TodosScreen() {
  const { cache, client } = useServices();
  const { workspaceId } = useShell();
  const organizationId = scopeOf(workspaceId);
  const key = `todos.list:${workspaceId}`;
  const reader = () => client.todos.list({ organizationId });
  const todos = useQuery(key, reader);
  const [title, setTitle] = useState("");
  const [due, setDue] = useState("");
  const [priority, setPriority] = useState<FullTodo["priority"]>("medium");
  const [error, setError] = useState<string | null>(null);

  const change = async (call: () => Promise<unknown>) => {
    setError(null);
    const result = await attempt(call);
    if ("error" in result) return setError(result.error);
    cache.invalidate("todos.list:");
  };

  const add = () => {
    const text = title.trim();
    if (text.length < 1 || text.length > TODO_TITLE_LIMIT)
      return setError(`A to-do is 1 to ${TODO_TITLE_LIMIT} characters`);
    setTitle("");
    setDue("");
    setPriority("medium");
    void change(() => client.todos.create({ id: uuidv7(), title: text, organizationId, due: due || null, priority }));
  };

  return (
    <Screen title="To-dos">
      <form
        className="flex gap-2"
        onSubmit={(e) => {
          e.preventDefault();
          add();
        }}
      >
        <input
          aria-label="New to-do"
          placeholder="Add a to-do"
          value={title}
          maxLength={TODO_TITLE_LIMIT}
          onChange={(e) => setTitle(e.target.value)}
          className="h-9 flex-1 rounded-control bg-field px-3 text-body text-fg shadow-(--quon-fx-quiet-shadow) outline-none"
        />
        <input
          type="date"
          aria-label="Due"
          value={due}
          onChange={(e) => setDue(e.target.value)}
          className="h-9 rounded-control bg-field px-2 text-meta text-fg shadow-(--quon-fx-quiet-shadow) outline-none"
        />
        <select
          aria-label="Priority"
          value={priority}
          onChange={(e) => setPriority(e.target.value as FullTodo["priority"])}
          className="bg-transparent text-meta text-fg"
        >
          {TODO_PRIORITIES.map(([value, label]) => (
            <option key={value} value={value}>
              {label}
            </option>
          ))}
        </select>
        <Button size="sm" variant="primary" type="submit">
          Add
        </Button>
      </form>
      <Alert text={error} />
      <Loading state={todos} retry={() => void cache.load(key, reader, true)}>
        {(list) => {
          const items = (Array.isArray(list) ? list : []) as FullTodo[];
          if (items.length === 0) return <p className="text-meta text-soft">No to-dos yet.</p>;
          const sorted = [...items].sort((a, b) => Number(a.done) - Number(b.done) || a.order - b.order);
          return (
            <ul data-todos className="flex flex-col gap-1">
              {sorted.map((t) => (
                <li key={t.id} data-todo={t.id} className="flex items-center gap-3 text-body">
                  <input
                    type="checkbox"
                    aria-label={t.title}
                    checked={t.done}
                    onChange={() => void change(() => client.todos.update({ id: t.id, patch: { done: !t.done } }))}
                  />
                  <span className={t.done ? "text-muted line-through" : "text-fg"}>{t.title}</span>
                  {t.due && <span className="text-meta text-soft">{t.due}</span>}
                  {t.priority === "high" && <span className="text-caption text-record">High</span>}
                  <Button
                    size="xs"
                    variant="ghost"
                    className="ml-auto"
                    onClick={() => void change(() => client.todos.delete({ id: t.id }))}
                  >
                    Delete
                  </Button>
                </li>
              ))}
            </ul>
          );
        }}
      </Loading>
    </Screen>
  );
}

/** A place's colour as shown: a named colour's value, or the "#rrggbb" itself. */
export const colourValue = (colour: string | undefined | null): string =>
  colour ? ((NAMED_COLOURS as Record<string, string>)[colour] ?? colour) : NAMED_COLOURS.blue;

export const PLACE_NAME_LIMIT = 60;
const DEFAULT_RADIUS_M = 150;

export function PlacesList() {
  const { cache, client, host } = useServices();
  const { workspaceId } = useShell();
  const reader = () => client.me.places();
  const places = useQuery("me.places", reader);
  const [name, setName] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const addHere = async () => {
    const text = name.trim();
    if (text.length < 1 || text.length > PLACE_NAME_LIMIT)
      return setError(`Name the place in 1 to ${PLACE_NAME_LIMIT} characters`);
    setError(null);
    setBusy(true);
    const found = await whereIsUser(host.locate, globalThis.navigator?.geolocation);
    if ("error" in found) {
      setBusy(false);
      return setError(found.error);
    }
    const radiusM = Math.min(5_000, Math.max(20, Math.round(found.location.accuracyM ?? DEFAULT_RADIUS_M)));
    const place = {
      id: uuidv7(),
      name: text,
      tags: [],
      lat: found.location.lat,
      lng: found.location.lng,
      radiusM,
      organizationId: scopeOf(workspaceId),
    };
    const result = await attempt(() => client.me.savePlace(place));
    setBusy(false);
    if ("error" in result) return setError(result.error);
    setName("");
    cache.invalidate("me.places");
  };

  const remove = async (id: string) => {
    const result = await attempt(() => client.me.deletePlace({ id }));
    if ("error" in result) return setError(result.error);
    cache.set<Place[]>("me.places", (list) => list.filter((p) => p.id !== id));
  };

  return (
    <div className="flex flex-col gap-3">
      <form
        className="flex gap-2"
        onSubmit={(e) => {
          e.preventDefault();
          void addHere();
        }}
      >
        <input
          aria-label="Place name"
          placeholder="Name of the place you're in"
          value={name}
          maxLength={PLACE_NAME_LIMIT}
          onChange={(e) => setName(e.target.value)}
          className="h-9 flex-1 rounded-control bg-field px-3 text-body text-fg shadow-(--quon-fx-quiet-shadow) outline-none"
        />
        <Button size="sm" variant="primary" type="submit" disabled={busy}>
          Add where I am
        </Button>
      </form>
      <Alert text={error} />
      <Loading state={places} retry={() => void cache.load("me.places", reader, true)}>
        {(list) => {
          const items = (Array.isArray(list) ? list : []) as Place[];
          if (items.length === 0) return <p className="text-meta text-soft">No places yet.</p>;
          return (
            <ul data-places className="flex flex-col gap-1">
              {items.map((p) => (
                <li key={p.id} data-place={p.id} className="flex items-center gap-3 text-body">
                  <span aria-hidden className="size-3 rounded-full" style={{ background: colourValue(p.color) }} />
                  <span className="text-fg">{p.name}</span>
                  {p.tags.length > 0 && <span className="text-meta text-soft">{p.tags.join(", ")}</span>}
                  <Button size="xs" variant="ghost" className="ml-auto" onClick={() => void remove(p.id)}>
                    Delete
                  </Button>
                </li>
              ))}
            </ul>
          );
        }}
      </Loading>
    </div>
  );
}

export function PlacesScreen() {
  return (
    <Screen title="Places">
      <PlacesList />
    </Screen>
  );
}

export const SEARCH_LIMIT = 30;
export const SEARCH_TEXT_LIMIT = 500;

export function SearchScreen() {
  const { workspaceId } = useShell();
  const [typed, setTyped] = useState("");
  const [asked, setAsked] = useState("");
  const organizationId = scopeOf(workspaceId);
  return (
    <Screen title="Search">
      <form
        onSubmit={(e) => {
          e.preventDefault();
          setAsked(typed.trim());
        }}
      >
        <input
          type="search"
          aria-label="Search"
          placeholder="Search recordings, to-dos and events"
          value={typed}
          maxLength={SEARCH_TEXT_LIMIT}
          onChange={(e) => setTyped(e.target.value)}
          className="h-9 w-full rounded-control bg-field px-3 text-body text-fg shadow-(--quon-fx-quiet-shadow) outline-none"
        />
      </form>
      {asked && (
        <SearchHits
          key={`${workspaceId}:${asked}`}
          text={asked}
          workspace={workspaceId}
          organizationId={organizationId}
        />
      )}
    </Screen>
  );
}

function SearchHits({
  text,
  workspace,
  organizationId,
}: {
  text: string;
  workspace: string;
  organizationId: string | null;
}) {
  const { cache, client, router } = useServices();
  const key = `search.query:${workspace}:${text}`;
  const reader = () => client.search.query({ q: text, organizationId, limit: SEARCH_LIMIT });
  const hits = useQuery(key, reader);
  return (
    <Loading state={hits} retry={() => void cache.load(key, reader, true)}>
      {(list) => {
        const items = (Array.isArray(list) ? list : []) as SearchHit[];
        if (items.length === 0) return <p className="text-meta text-soft">Nothing found.</p>;
        return (
          <ul data-hits className="flex flex-col gap-3">
            {items.map((h) => (
              <li key={`${h.source}-${h.sourceId}-${h.startMs ?? ""}`} data-hit={h.kind}>
                <button
                  type="button"
                  className="flex w-full flex-col items-start text-left"
                  onClick={() => openHit(router, h)}
                >
                  <span className="font-medium text-fg">{h.title || "Untitled recording"}</span>
                  <span className="text-meta text-soft">{h.snippet}</span>
                  <span className="text-caption text-muted">
                    {[h.day, h.speaker, h.placeName].filter(Boolean).join(" · ")}
                  </span>
                </button>
              </li>
            ))}
          </ul>
        );
      }}
    </Loading>
  );
}

function openHit(router: Services["router"], hit: SearchHit): void {
  if (hit.recordingId) router.push(`/app/recordings/${encodeURIComponent(hit.recordingId)}`);
  else if (hit.source === "todo") router.push("/app/todos");
  else if (hit.source === "event") router.push(hit.day ? `/app/calendar?day=${hit.day}` : "/app/calendar");
}
