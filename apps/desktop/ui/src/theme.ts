// Light or dark for the pages that follow the user's choice: the key `quon.theme` in local storage
// ("light", "dark", or anything else for the system's preference).
import { logIgnored } from "./shell/ignored";

export const THEME_KEY = "quon.theme";

const darkQuery = () => window.matchMedia("(prefers-color-scheme: dark)");

function storedChoice(): string | null {
  try {
    return window.localStorage.getItem(THEME_KEY);
  } catch (reason) {
    logIgnored("theme storage", reason);
    return null;
  }
}

export function isDark(): boolean {
  const choice = storedChoice();
  if (choice === "dark") return true;
  if (choice === "light") return false;
  return darkQuery().matches;
}

export function applyTheme(root: HTMLElement = document.documentElement): void {
  const dark = isDark();
  root.classList.toggle("dark", dark);
  root.classList.toggle("light", !dark);
  root.style.colorScheme = dark ? "dark" : "light";
}

/** Applies the theme now and again on every change of the system preference or the stored choice. */
export function followTheme(root: HTMLElement = document.documentElement): () => void {
  applyTheme(root);
  const query = darkQuery();
  const onPreference = () => applyTheme(root);
  const onStorage = (event: StorageEvent) => {
    if (event.key === THEME_KEY || event.key === null) applyTheme(root);
  };
  query.addEventListener("change", onPreference);
  window.addEventListener("storage", onStorage);
  return () => {
    query.removeEventListener("change", onPreference);
    window.removeEventListener("storage", onStorage);
  };
}
