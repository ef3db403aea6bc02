// The text of a failure, whatever was thrown: a string as it is, an Error's message, anything else as a string.
export function errorText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  return String(reason);
}
