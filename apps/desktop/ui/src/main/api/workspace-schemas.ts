// Workspaces and their members, as the page calls them.
import { z } from "zod";
import type { MethodShape } from "./schemas";

const method = <I extends z.ZodType, O extends z.ZodType>(input: I, answer: O): MethodShape<I, O> => ({
  input,
  answer,
});
const ok = z.object({ ok: z.literal(true) });
const none = z.object({}).strict().optional();
const organizationId = z.string().nullable();

export const workspaceRoleSchema = z.enum(["owner", "admin", "member"]);

export const memberSchema = z.object({
  userId: z.string(),
  name: z.string(),
  email: z.string(),
  role: workspaceRoleSchema,
});

export const workspacesApi = {
  list: method(
    none,
    z.array(z.object({ organizationId, name: z.string(), role: workspaceRoleSchema.nullable(), active: z.boolean() })),
  ),
  setActive: method(z.object({ organizationId }), ok),
  createOrganization: method(
    z.object({ name: z.string().trim().min(1).max(80) }),
    z.object({ organizationId: z.string() }),
  ),
  invite: method(
    z.object({ organizationId: z.string(), email: z.string().email().max(320), role: z.enum(["admin", "member"]) }),
    ok,
  ),
  members: method(z.object({ organizationId: z.string() }), z.array(memberSchema)),
  updateMember: method(
    z.object({ organizationId: z.string(), userId: z.string(), role: workspaceRoleSchema.optional() }),
    ok,
  ),
  removeMember: method(z.object({ organizationId: z.string(), userId: z.string() }), ok),
  leave: method(z.object({ organizationId: z.string() }), ok),
};

export type Member = z.output<typeof memberSchema>;
