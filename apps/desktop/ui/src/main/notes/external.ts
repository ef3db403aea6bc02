// Outside links from texts the page shows: only web and mail addresses, opened by the system.
import { inShell } from "../../shell/bridge";
import { invoke } from "../../shell/commands";
import { isSafeAddress } from "./inline";

export function openExternal(address: string): void {
  if (!isSafeAddress(address)) return;
  if (inShell) {
    invoke("plugin:opener|open_url", { url: address }).catch((error: unknown) =>
      console.warn("the link did not open:", error),
    );
    return;
  }
  window.open(address, "_blank", "noopener,noreferrer");
}
