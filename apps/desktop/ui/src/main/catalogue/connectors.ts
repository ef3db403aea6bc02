// Sending notes to an outside tool: where a connection's notes go, which recordings it sends, and the
// backfill of earlier recordings (counted first, sent only when the user agrees).
export const BACKFILL_DAYS = 30;
export const TARGET_QUERY_LIMIT = 100;

export const RULE_CHOICES = [
  ["every", "Every recording"],
  ["folders", "Recordings in chosen folders"],
  ["manual", "Only when I send one"],
] as const;

export type SendRule = (typeof RULE_CHOICES)[number][0];

/** How many folders a connection's "folders" rule may name. */
export const RULE_FOLDERS_LIMIT = 100;

/**
 * The folders a connection sends from after one is ticked or unticked. Folders of other workspaces stay
 * chosen; a folder past the limit is not added.
 */
export function toggledFolders(chosen: readonly string[], folderId: string): string[] {
  if (chosen.includes(folderId)) return chosen.filter((id) => id !== folderId);
  return chosen.length >= RULE_FOLDERS_LIMIT ? [...chosen] : [...chosen, folderId];
}

export const TARGET_KINDS: Record<string, string> = {
  slack_channel: "Channel",
  slack_private_channel: "Private channel",
  notion_page: "Page",
  notion_database: "Database",
  hubspot_contact: "Contact",
  hubspot_company: "Company",
  hubspot_deal: "Deal",
};

const recordings = (count: number) => (count === 1 ? "1 recording" : `${count.toLocaleString("en")} recordings`);

/** The dry run's answer, as the offer to send. */
export const backfillOffer = (count: number): string =>
  count === 0
    ? `Nothing from the last ${BACKFILL_DAYS} days to send.`
    : `${recordings(count)} from the last ${BACKFILL_DAYS} days can go there too.`;

export const backfillDone = (count: number): string =>
  count === 0 ? "Nothing was sent." : `Sending ${recordings(count)}.`;

/** What a search for a target sends: at most 100 characters, trimmed. */
export const targetQuery = (typed: string): string => typed.trim().slice(0, TARGET_QUERY_LIMIT);

export interface ConnectionFacts {
  status: "ok" | "broken" | "lost";
  problem: string | null;
  place: { name: string } | null;
  rule: "unset" | "every" | "folders" | "manual";
}

/** The line under a connection: its trouble, or where its notes go and which. */
export function connectionLine(connection: ConnectionFacts): string {
  if (connection.status !== "ok") return connection.problem ?? "Needs connecting again";
  if (!connection.place) return "Choose where notes go";
  const which =
    connection.rule === "every"
      ? "every recording"
      : connection.rule === "folders"
        ? "recordings in chosen folders"
        : connection.rule === "manual"
          ? "recordings you send"
          : "nothing yet";
  return `To ${connection.place.name}: ${which}`;
}

const DELIVERY_STATES: Record<string, string> = {
  queued: "Waiting to be sent",
  sent: "Sent",
  failed: "Not sent",
  skipped: "Skipped",
};

/** A recording's delivery to an outside tool, in words. */
export function sentLine(delivery: { status: string; placeName: string | null; problem: string | null }): string {
  const where = delivery.placeName
    ? delivery.status === "skipped"
      ? ` · ${delivery.placeName}`
      : ` to ${delivery.placeName}`
    : "";
  const problem =
    delivery.status === "failed" || delivery.status === "skipped"
      ? delivery.problem
        ? `: ${delivery.problem}`
        : ""
      : "";
  return `${DELIVERY_STATES[delivery.status] ?? delivery.status}${where}${problem}`;
}

/** Connections a recording can be sent through: working, with a place chosen. */
export const sendable = <T extends ConnectionFacts>(connections: T[]): T[] =>
  connections.filter((c) => c.status === "ok" && c.place !== null);
