// The folders' calls: folders with their rules, filing recordings and the offers to file by themselves.
// Kept apart from the rest of the catalogue; schemas.ts puts it into `api`.
import { z } from "zod";
import type { MethodShape } from "./schemas";
import { colourSchema } from "./account-schemas";

const method = <I extends z.ZodType, O extends z.ZodType>(input: I, answer: O): MethodShape<I, O> => ({
  input,
  answer,
});
const ok = z.object({ ok: z.literal(true) });
const id = z.string().uuid();

export const FOLDER_LIMITS = {
  folders: 200,
  name: 80,
  description: 500,
  rules: 10,
  recordingsPerFiling: 100,
  foldersPerFiling: 20,
} as const;

export const FOLDER_ICONS = [
  "folder",
  "graduation-cap",
  "book-open",
  "notebook",
  "lightbulb",
  "brain",
  "flask",
  "code",
  "briefcase",
  "buildings",
  "handshake",
  "users",
  "chats",
  "chart-line",
  "currency-dollar",
  "microphone",
  "play-circle",
  "house",
  "heart",
  "star",
  "flag",
  "airplane",
  "globe",
  "sparkle",
] as const;

export const folderRuleSchema = z.discriminatedUnion("type", [
  z.object({ type: z.literal("series"), key: z.string().min(1).max(300), title: z.string().max(200) }),
  z.object({
    type: z.literal("place"),
    placeId: z.string(),
    name: z.string().optional(),
    color: z.string().nullable().optional(),
  }),
  z.object({ type: z.literal("import") }),
]);

const name = z.string().trim().min(1).max(FOLDER_LIMITS.name);
const description = z.string().max(FOLDER_LIMITS.description);
const rules = z.array(folderRuleSchema).max(FOLDER_LIMITS.rules);
const icon = z.enum(FOLDER_ICONS).nullable();

export const folderSchema = z.object({
  id: z.string(),
  organizationId: z.string().nullable(),
  parentId: z.string().nullable(),
  name: z.string().min(1).max(FOLDER_LIMITS.name),
  icon,
  color: colourSchema.nullable(),
  description,
  rules,
  count: z.number().int().min(0),
  createdAt: z.date(),
  updatedAt: z.date(),
});

export const folderOfferSchema = z.object({
  folderId: z.string(),
  rule: folderRuleSchema,
  label: z.string().nullable(),
  earlier: z.number().int().min(0),
});

const folderIds = z.array(z.string()).max(FOLDER_LIMITS.foldersPerFiling).default([]);
const distinct = (list: string[]) => new Set(list).size === list.length;

export const foldersApi = {
  list: method(z.object({ organizationId: z.string().nullable() }), z.array(folderSchema)),
  create: method(
    z.object({
      id,
      organizationId: z.string().nullable(),
      parentId: z.string().nullable().default(null),
      name,
      icon: icon.default(null),
      color: colourSchema.nullable().default(null),
      description: description.default(""),
    }),
    folderSchema,
  ),
  update: method(
    z.object({
      id: z.string(),
      name: name.optional(),
      icon: icon.optional(),
      color: colourSchema.nullable().optional(),
      description: description.optional(),
      parentId: z.string().nullable().optional(),
      rules: rules.optional(),
    }),
    folderSchema,
  ),
  delete: method(z.object({ id: z.string() }), z.object({ ok: z.literal(true), folders: z.number().int().min(0) })),
  restore: method(z.object({ id: z.string() }), ok),
  file: method(
    z.object({
      recordingIds: z
        .array(z.string())
        .min(1)
        .max(FOLDER_LIMITS.recordingsPerFiling)
        .refine(distinct, "a recording is named twice"),
      add: folderIds.refine(distinct, "a folder is named twice"),
      remove: folderIds.refine(distinct, "a folder is named twice"),
    }),
    z.object({ ok: z.literal(true), changed: z.number().int().min(0), offer: folderOfferSchema.nullable() }),
  ),
  autoAdd: method(
    z.object({ id: z.string(), rule: folderRuleSchema, earlier: z.boolean().default(false) }),
    z.object({ ok: z.literal(true), added: z.array(z.string()) }),
  ),
};

export type Folder = z.output<typeof folderSchema>;
export type FolderRule = z.output<typeof folderRuleSchema>;
export type FolderOffer = z.output<typeof folderOfferSchema>;
