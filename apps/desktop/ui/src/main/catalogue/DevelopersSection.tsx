// The "Developers" settings section: the workspace's keys of the public API and its webhooks, with the
// request log and each webhook's deliveries. One-time secrets (a new key's token, an endpoint's signing
// secret) live only in the component's state while shown and are dropped when dismissed.
import { useState } from "react";
import { Button } from "../ui/kit";
import { useServices, type Services } from "../services/context";
import { useQuery } from "../services/hooks";
import { Loading, useShell } from "../ui/common";
import { attempt } from "../ui/attempt";
import { Alert, field, listOf, useChange } from "../ui/section-parts";
import { EndpointDeliveries, RequestLog } from "./DeveloperActivity";
import type { ApiKey, Endpoint } from "../api/account-schemas";
import type { EntryState } from "../api/cache";

/** A one-time secret: shown here until dismissed, never kept anywhere else. */
function OneTime({ label, secret, onDone }: { label: string; secret: string; onDone: () => void }) {
  return (
    <div
      role="region"
      aria-label={label}
      className="flex flex-col gap-2 rounded-control p-3 shadow-(--quon-fx-quiet-shadow)"
    >
      <span className="font-medium text-fg">{label}</span>
      <span className="text-soft">Copy it now. It isn't shown again.</span>
      <input
        readOnly
        aria-label={label}
        value={secret}
        onFocus={(e) => e.target.select()}
        className={`${field} font-mono`}
        autoComplete="off"
        spellCheck={false}
      />
      <Button size="xs" variant="secondary" className="self-start" onClick={onDone}>
        Done
      </Button>
    </div>
  );
}

export const KEY_NAME_LIMIT = 80;
export const ENDPOINT_LIMITS = { url: 2_000, description: 200 } as const;

const PRESETS: Array<["read" | "read_write" | "everything", string]> = [
  ["read", "Read only"],
  ["read_write", "Read and write"],
  ["everything", "Everything"],
];
const EXPIRIES: Array<[number | null, string]> = [
  [null, "Never expires"],
  [30, "Expires in 30 days"],
  [90, "Expires in 90 days"],
  [365, "Expires in a year"],
];

const OVERLAPS: Array<["now" | "hour" | "day" | "week", string]> = [
  ["now", "Stop the old token now"],
  ["hour", "Keep the old token for an hour"],
  ["day", "Keep the old token for a day"],
  ["week", "Keep the old token for a week"],
];

type ShowSecret = (secret: { label: string; value: string }) => void;

export function DevelopersSection() {
  const { client } = useServices();
  const { workspaceId } = useShell();
  const organizationId = workspaceId === "personal" ? null : workspaceId;
  const keys = useQuery("developer.keys", keysReader(client));
  const [secret, setSecret] = useState<{ label: string; value: string } | null>(null);
  const workspaceKeys =
    keys.status === "ready"
      ? ((keys.data as { keys?: ApiKey[] }).keys ?? []).filter((k) => k.organizationId === organizationId)
      : [];
  return (
    <div className="flex flex-col gap-4 text-meta">
      {secret && <OneTime label={secret.label} secret={secret.value} onDone={() => setSecret(null)} />}
      <DeveloperKeys keys={keys} workspaceKeys={workspaceKeys} organizationId={organizationId} onSecret={setSecret} />
      <Webhooks workspaceId={workspaceId} organizationId={organizationId} onSecret={setSecret} />
      <span className="text-caption font-medium text-muted">Requests</span>
      <RequestLog workspaceId={workspaceId} organizationId={organizationId} keys={workspaceKeys} />
    </div>
  );
}

const keysReader = (client: Services["client"]) => () => client.developer.keys();

/** The workspace's keys: the list with renaming, rolling and revoking, and the form that makes a key. */
function DeveloperKeys({
  keys,
  workspaceKeys,
  organizationId,
  onSecret,
}: {
  keys: EntryState<unknown>;
  workspaceKeys: ApiKey[];
  organizationId: string | null;
  onSecret: ShowSecret;
}) {
  const { cache, client } = useServices();
  const keyChange = useChange("developer.keys", keysReader(client));
  const [name, setName] = useState("");
  const [rolling, setRolling] = useState<string | null>(null);
  const [overlap, setOverlap] = useState<(typeof OVERLAPS)[number][0]>("hour");
  const [preset, setPreset] = useState<(typeof PRESETS)[number][0]>("read");
  const [expiresInDays, setExpiresInDays] = useState<number | null>(null);
  const [livemode, setLivemode] = useState(true);
  const [renaming, setRenaming] = useState<{ id: string; name: string } | null>(null);

  const createKey = async () => {
    const text = name.trim();
    if (text.length < 1 || text.length > KEY_NAME_LIMIT)
      return keyChange.setError(`Name the key in 1 to ${KEY_NAME_LIMIT} characters`);
    keyChange.setError(null);
    const result = await attempt(() =>
      client.developer.createKey({ name: text, livemode, organizationId, preset, readOnly: false, expiresInDays }),
    );
    if ("error" in result) return keyChange.setError(result.error);
    setName("");
    onSecret({ label: "New key", value: result.value.token });
    void cache.load("developer.keys", keysReader(client), true);
  };

  const renameKey = async () => {
    if (!renaming) return;
    const text = renaming.name.trim();
    if (text.length < 1 || text.length > KEY_NAME_LIMIT)
      return keyChange.setError(`Name the key in 1 to ${KEY_NAME_LIMIT} characters`);
    if (await keyChange.change(() => client.developer.updateKey({ id: renaming.id, name: text }))) setRenaming(null);
  };

  const rollKey = async (id: string) => {
    keyChange.setError(null);
    const result = await attempt(() => client.developer.rollKey({ id, overlap }));
    if ("error" in result) return keyChange.setError(result.error);
    setRolling(null);
    onSecret({ label: "New key", value: result.value.token });
    void cache.load("developer.keys", keysReader(client), true);
  };

  return (
    <>
      <span className="text-caption font-medium text-muted">Keys</span>
      <Loading state={keys} retry={() => void cache.load("developer.keys", keysReader(client), true)}>
        {() => {
          if (workspaceKeys.length === 0) return <p className="text-soft">No keys yet.</p>;
          return (
            <ul data-keys className="flex flex-col gap-1">
              {workspaceKeys.map((k) => (
                <li key={k.id} className="flex flex-col gap-1">
                  <div className="flex justify-between gap-2">
                    <span className="text-fg">{`${k.name}${k.livemode ? "" : " · test"}`}</span>
                    <span className="font-mono text-soft">{`…${k.last4}`}</span>
                    {k.revokedAt ? (
                      <span className="text-muted">Revoked</span>
                    ) : (
                      <span className="flex gap-1">
                        <Button size="xs" variant="ghost" onClick={() => setRenaming({ id: k.id, name: k.name })}>
                          Rename
                        </Button>
                        <Button
                          size="xs"
                          variant="ghost"
                          aria-expanded={rolling === k.id}
                          onClick={() => setRolling(rolling === k.id ? null : k.id)}
                        >
                          Roll
                        </Button>
                        <Button
                          size="xs"
                          variant="ghost"
                          onClick={() => void keyChange.change(() => client.developer.revokeKey({ id: k.id }))}
                        >
                          Revoke
                        </Button>
                      </span>
                    )}
                  </div>
                  {renaming?.id === k.id && (
                    <form
                      className="flex gap-2 pl-3"
                      onSubmit={(e) => {
                        e.preventDefault();
                        void renameKey();
                      }}
                    >
                      <input
                        aria-label="New name"
                        value={renaming.name}
                        maxLength={KEY_NAME_LIMIT}
                        onChange={(e) => setRenaming({ ...renaming, name: e.target.value })}
                        className={`${field} flex-1`}
                      />
                      <Button size="xs" variant="secondary" type="submit">
                        Save
                      </Button>
                      <Button size="xs" variant="ghost" onClick={() => setRenaming(null)}>
                        Cancel
                      </Button>
                    </form>
                  )}
                  {rolling === k.id && (
                    <div className="flex items-center gap-2 pl-3">
                      <select
                        aria-label="Old token"
                        value={overlap}
                        onChange={(e) => setOverlap(e.target.value as typeof overlap)}
                        className="bg-transparent text-fg"
                      >
                        {OVERLAPS.map(([value, label]) => (
                          <option key={value} value={value}>
                            {label}
                          </option>
                        ))}
                      </select>
                      <Button size="xs" variant="secondary" onClick={() => void rollKey(k.id)}>
                        Make a new token
                      </Button>
                    </div>
                  )}
                </li>
              ))}
            </ul>
          );
        }}
      </Loading>
      <form
        className="flex flex-col gap-2"
        onSubmit={(e) => {
          e.preventDefault();
          void createKey();
        }}
      >
        <div className="flex gap-2">
          <input
            aria-label="Key name"
            placeholder="Key name"
            value={name}
            maxLength={KEY_NAME_LIMIT}
            onChange={(e) => setName(e.target.value)}
            className={`${field} flex-1`}
          />
          <Button size="xs" variant="secondary" type="submit">
            Create key
          </Button>
        </div>
        <div className="flex flex-wrap gap-3">
          <select
            aria-label="Access"
            value={preset}
            onChange={(e) => setPreset(e.target.value as typeof preset)}
            className="bg-transparent text-fg"
          >
            {PRESETS.map(([value, label]) => (
              <option key={value} value={value}>
                {label}
              </option>
            ))}
          </select>
          <select
            aria-label="Expiry"
            value={expiresInDays ?? ""}
            onChange={(e) => setExpiresInDays(e.target.value ? Number(e.target.value) : null)}
            className="bg-transparent text-fg"
          >
            {EXPIRIES.map(([value, label]) => (
              <option key={value ?? ""} value={value ?? ""}>
                {label}
              </option>
            ))}
          </select>
          <select
            aria-label="Mode"
            value={livemode ? "live" : "test"}
            onChange={(e) => setLivemode(e.target.value === "live")}
            className="bg-transparent text-fg"
          >
            <option value="live">Live</option>
            <option value="test">Test</option>
          </select>
        </div>
      </form>
      <Alert text={keyChange.error} />
    </>
  );
}

/** The workspace's webhooks: the list with editing, deliveries, tests and new secrets, and the form that adds one. */
function Webhooks({
  workspaceId,
  organizationId,
  onSecret,
}: {
  workspaceId: string;
  organizationId: string | null;
  onSecret: ShowSecret;
}) {
  const { cache, client } = useServices();
  const endpointsKey = `developer.endpoints:${workspaceId}`;
  const endpointsReader = () => client.developer.endpoints({ organizationId });
  const endpoints = useQuery(endpointsKey, endpointsReader);
  const endpointChange = useChange(endpointsKey, endpointsReader);
  const [url, setUrl] = useState("");
  const [showing, setShowing] = useState<string | null>(null);
  const [endpointNote, setEndpointNote] = useState<string | null>(null);
  const [editing, setEditing] = useState<{ id: string; url: string; description: string } | null>(null);

  const saveEndpoint = async () => {
    if (!editing) return;
    const address = editing.url.trim();
    const description = editing.description.trim();
    if (address.length < 1 || address.length > ENDPOINT_LIMITS.url)
      return endpointChange.setError(`Give an address of up to ${ENDPOINT_LIMITS.url.toLocaleString("en")} characters`);
    if (description.length > ENDPOINT_LIMITS.description)
      return endpointChange.setError(`Keep the description under ${ENDPOINT_LIMITS.description} characters`);
    if (
      await endpointChange.change(() =>
        client.developer.updateEndpoint({ id: editing.id, url: address, description: description || null }),
      )
    )
      setEditing(null);
  };

  const createEndpoint = async () => {
    endpointChange.setError(null);
    const result = await attempt(() =>
      client.developer.createEndpoint({
        organizationId,
        livemode: true,
        url: url.trim(),
        description: null,
        events: ["recording.ready"],
        folderIds: [],
      }),
    );
    if ("error" in result) return endpointChange.setError(result.error);
    setUrl("");
    onSecret({ label: "Signing secret", value: result.value.secret });
    void cache.load(endpointsKey, endpointsReader, true);
  };

  /** Rotating, enabling and testing an endpoint answer something to show; the secret only once. */
  const endpointAction = async (id: string, action: "rotate" | "enable" | "test") => {
    endpointChange.setError(null);
    setEndpointNote(null);
    if (action === "rotate") {
      const result = await attempt(() => client.developer.rotateEndpoint({ id }));
      if ("error" in result) return endpointChange.setError(result.error);
      return onSecret({ label: "Signing secret", value: result.value.secret });
    }
    if (action === "enable") {
      const result = await attempt(() => client.developer.enableEndpoint({ id }));
      if ("error" in result) return endpointChange.setError(result.error);
      setEndpointNote(
        result.value.replayed === 0
          ? "Turned on."
          : `Turned on. ${result.value.replayed === 1 ? "1 missed event is" : `${result.value.replayed} missed events are`} sent again.`,
      );
      return void cache.load(endpointsKey, endpointsReader, true);
    }
    const result = await attempt(() => client.developer.testEndpoint({ id }));
    if ("error" in result) return endpointChange.setError(result.error);
    setEndpointNote(
      result.value.error
        ? `The test failed: ${result.value.error}`
        : `The address answered ${result.value.status ?? "nothing"}.`,
    );
  };

  return (
    <>
      <span className="text-caption font-medium text-muted">Webhooks</span>
      <Loading state={endpoints} retry={() => void cache.load(endpointsKey, endpointsReader, true)}>
        {(list) => {
          const items = listOf<Endpoint>(list);
          if (items.length === 0) return <p className="text-soft">No webhooks yet.</p>;
          return (
            <ul data-endpoints className="flex flex-col gap-2">
              {items.map((ep) => (
                <li key={ep.id} data-endpoint={ep.enabled ? "on" : "off"} className="flex flex-col gap-1">
                  <div className="flex items-center justify-between gap-2">
                    <span className="flex min-w-0 flex-col">
                      <span className="truncate text-fg">{ep.url}</span>
                      {ep.description && <span className="truncate text-muted">{ep.description}</span>}
                      <span className="truncate text-soft">
                        {ep.enabled ? "On" : `Off${ep.disabledReason ? ` · ${ep.disabledReason}` : ""}`}
                      </span>
                    </span>
                    <span className="flex shrink-0 flex-wrap justify-end gap-1">
                      <Button
                        size="xs"
                        variant="ghost"
                        aria-expanded={showing === ep.id}
                        onClick={() => setShowing(showing === ep.id ? null : ep.id)}
                      >
                        Deliveries
                      </Button>
                      <Button
                        size="xs"
                        variant="ghost"
                        onClick={() => setEditing({ id: ep.id, url: ep.url, description: ep.description ?? "" })}
                      >
                        Edit
                      </Button>
                      <Button size="xs" variant="ghost" onClick={() => void endpointAction(ep.id, "test")}>
                        Test
                      </Button>
                      {!ep.enabled && (
                        <Button size="xs" variant="ghost" onClick={() => void endpointAction(ep.id, "enable")}>
                          Turn on
                        </Button>
                      )}
                      <Button size="xs" variant="ghost" onClick={() => void endpointAction(ep.id, "rotate")}>
                        New secret
                      </Button>
                      <Button
                        size="xs"
                        variant="ghost"
                        onClick={() => void endpointChange.change(() => client.developer.deleteEndpoint({ id: ep.id }))}
                      >
                        Delete
                      </Button>
                    </span>
                  </div>
                  {editing?.id === ep.id && (
                    <form
                      className="flex flex-col gap-2 pl-3"
                      onSubmit={(e) => {
                        e.preventDefault();
                        void saveEndpoint();
                      }}
                    >
                      <input
                        aria-label="Address"
                        type="url"
                        value={editing.url}
                        maxLength={ENDPOINT_LIMITS.url}
                        onChange={(e) => setEditing({ ...editing, url: e.target.value })}
                        className={field}
                      />
                      <input
                        aria-label="Description"
                        placeholder="What it's for"
                        value={editing.description}
                        maxLength={ENDPOINT_LIMITS.description}
                        onChange={(e) => setEditing({ ...editing, description: e.target.value })}
                        className={field}
                      />
                      <div className="flex gap-2">
                        <Button size="xs" variant="secondary" type="submit">
                          Save
                        </Button>
                        <Button size="xs" variant="ghost" onClick={() => setEditing(null)}>
                          Cancel
                        </Button>
                      </div>
                    </form>
                  )}
                  {showing === ep.id && <EndpointDeliveries endpointId={ep.id} />}
                </li>
              ))}
            </ul>
          );
        }}
      </Loading>
      <form
        className="flex gap-2"
        onSubmit={(e) => {
          e.preventDefault();
          void createEndpoint();
        }}
      >
        <input
          aria-label="Webhook address"
          type="url"
          placeholder="https://example.com/hooks"
          value={url}
          maxLength={2_000}
          onChange={(e) => setUrl(e.target.value)}
          className={`${field} flex-1`}
        />
        <Button size="xs" variant="secondary" type="submit">
          Add webhook
        </Button>
      </form>
      {endpointNote && (
        <p role="status" className="text-fg">
          {endpointNote}
        </p>
      )}
      <Alert text={endpointChange.error} />
    </>
  );
}
