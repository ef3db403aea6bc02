// The "Workspaces" settings section: the user's workspaces with their role, members and their roles,
// invitations, a new organization and leaving one.
import { useState } from "react";
import { Button } from "../ui/kit";
import { useServices } from "../services/context";
import { useQuery } from "../services/hooks";
import { Loading } from "../ui/common";
import { attempt } from "../ui/attempt";
import type { Workspace } from "../api/schemas";
import type { Member } from "../api/workspace-schemas";

const ROLES: Record<string, string> = { owner: "Owner", admin: "Admin", member: "Member" };
export const ORGANIZATION_NAME_LIMIT = 80;

const field = "h-8 rounded-control bg-field px-2 text-meta text-fg shadow-(--quon-fx-quiet-shadow) outline-none";

export function WorkspacesSection() {
  const { cache, client } = useServices();
  const reader = () => client.workspaces.list();
  const workspaces = useQuery("workspaces.list", reader);
  const [name, setName] = useState("");
  const [error, setError] = useState<string | null>(null);

  const create = async () => {
    const text = name.trim();
    if (text.length < 1 || text.length > ORGANIZATION_NAME_LIMIT)
      return setError(`Name it in 1 to ${ORGANIZATION_NAME_LIMIT} characters`);
    setError(null);
    const result = await attempt(() => client.workspaces.createOrganization({ name: text }));
    if ("error" in result) return setError(result.error);
    setName("");
    void cache.load("workspaces.list", reader, true);
  };

  return (
    <div className="flex flex-col gap-4 text-meta">
      <Loading state={workspaces} retry={() => void cache.load("workspaces.list", reader, true)}>
        {(list) => (
          <ul className="flex flex-col gap-3">
            {((Array.isArray(list) ? list : []) as Workspace[]).map((w) => (
              <li key={w.organizationId ?? "personal"} data-workspace={w.name} className="flex flex-col gap-1">
                <div className="flex justify-between">
                  <span className="font-medium text-fg">{w.name}</span>
                  <span className="text-soft">{w.role ? ROLES[w.role] : "Only you"}</span>
                </div>
                {w.organizationId !== null && (
                  <Members
                    organizationId={w.organizationId}
                    canManage={w.role === "owner" || w.role === "admin"}
                    onLeft={() => void cache.load("workspaces.list", reader, true)}
                  />
                )}
              </li>
            ))}
          </ul>
        )}
      </Loading>
      <form
        className="flex gap-2"
        onSubmit={(e) => {
          e.preventDefault();
          void create();
        }}
      >
        <input
          aria-label="New workspace name"
          placeholder="New workspace"
          value={name}
          maxLength={ORGANIZATION_NAME_LIMIT}
          onChange={(e) => setName(e.target.value)}
          className={`${field} flex-1`}
        />
        <Button size="sm" variant="secondary" type="submit">
          Create
        </Button>
      </form>
      {error && (
        <p role="alert" className="text-record">
          {error}
        </p>
      )}
    </div>
  );
}

function Members({
  organizationId,
  canManage,
  onLeft,
}: {
  organizationId: string;
  canManage: boolean;
  onLeft: () => void;
}) {
  const { cache, client } = useServices();
  const key = `workspaces.members:${organizationId}`;
  const reader = () => client.workspaces.members({ organizationId });
  const members = useQuery(key, reader);
  const [email, setEmail] = useState("");
  const [role, setRole] = useState<"admin" | "member">("member");
  const [error, setError] = useState<string | null>(null);

  const change = async (call: () => Promise<unknown>, after?: () => void) => {
    setError(null);
    const result = await attempt(call);
    if ("error" in result) return setError(result.error);
    if (after) after();
    else void cache.load(key, reader, true);
  };

  return (
    <div className="flex flex-col gap-2 pl-3">
      <Loading state={members} retry={() => void cache.load(key, reader, true)}>
        {(list) => (
          <ul className="flex flex-col gap-1">
            {((Array.isArray(list) ? list : []) as Member[]).map((m) => (
              <li key={m.userId} data-member={m.email} className="flex items-center justify-between gap-2">
                <span className="truncate text-fg">{m.name}</span>
                <span className="truncate text-soft">{m.email}</span>
                {canManage && m.role !== "owner" ? (
                  <select
                    aria-label={`Role of ${m.name}`}
                    value={m.role}
                    onChange={(e) =>
                      void change(() =>
                        client.workspaces.updateMember({
                          organizationId,
                          userId: m.userId,
                          role: e.target.value as Member["role"],
                        }),
                      )
                    }
                    className="bg-transparent text-fg"
                  >
                    {Object.entries(ROLES).map(([value, label]) => (
                      <option key={value} value={value}>
                        {label}
                      </option>
                    ))}
                  </select>
                ) : (
                  <span className="text-muted">{ROLES[m.role]}</span>
                )}
                {canManage && m.role !== "owner" && (
                  <Button
                    size="xs"
                    variant="ghost"
                    onClick={() =>
                      void change(() => client.workspaces.removeMember({ organizationId, userId: m.userId }))
                    }
                  >
                    Remove
                  </Button>
                )}
              </li>
            ))}
          </ul>
        )}
      </Loading>
      {canManage && (
        <form
          className="flex gap-2"
          onSubmit={(e) => {
            e.preventDefault();
            if (email.trim())
              void change(
                () => client.workspaces.invite({ organizationId, email: email.trim(), role }),
                () => {
                  setEmail("");
                  void cache.load(key, reader, true);
                },
              );
          }}
        >
          <input
            aria-label="Invite by e-mail"
            type="email"
            placeholder="name@example.com"
            value={email}
            maxLength={320}
            onChange={(e) => setEmail(e.target.value)}
            className={`${field} flex-1`}
          />
          <select
            aria-label="Role"
            value={role}
            onChange={(e) => setRole(e.target.value as "admin" | "member")}
            className="bg-transparent text-fg"
          >
            <option value="member">Member</option>
            <option value="admin">Admin</option>
          </select>
          <Button size="xs" variant="secondary" type="submit">
            Invite
          </Button>
        </form>
      )}
      <Button
        size="xs"
        variant="ghost"
        className="self-start"
        onClick={() => void change(() => client.workspaces.leave({ organizationId }), onLeft)}
      >
        Leave
      </Button>
      {error && (
        <p role="alert" className="text-record">
          {error}
        </p>
      )}
    </div>
  );
}
