// The sidebar's workspace switch and profile menu.
import { useEffect, useRef, useState } from "react";
import { useServices, type Services } from "../services/context";
import { useQuery, useTextSize, useTheme } from "../services/hooks";
import { isRefusal } from "../api/refusal";
import {
  pageLanguage,
  setAppLanguage,
  setTextSize,
  setThemeChoice,
  TEXT_SIZES,
  type TextSize,
  type ThemeChoice,
} from "../store/settings";
import { LANGUAGE_NAMES, PAGE_LANGUAGES, type PageLanguage } from "../i18n/languages";
import { useShell } from "../ui/common";
import { chooseProfile, type ProfileChoice } from "../store/profile";
import { WorkspaceSwitcher, workspaceKey } from "./switching";
import type { Workspace } from "../api/schemas";

const showActive = (cache: Services["cache"], key: string) =>
  cache.set<Workspace[]>("workspaces.list", (list) =>
    Array.isArray(list) ? list.map((w) => ({ ...w, active: workspaceKey(w.organizationId) === key })) : list,
  );

export function WorkspaceSwitch() {
  const { cache, client } = useServices();
  const shell = useShell();
  const workspaces = useQuery("workspaces.list", () => client.workspaces.list());
  const list = workspaces.status === "ready" && !isRefusal(workspaces.data) ? (workspaces.data as Workspace[]) : [];
  const active = list.find((w) => w.active);
  const [open, setOpen] = useState(false);
  const shellRef = useRef(shell);
  shellRef.current = shell;
  const switcher = useRef<WorkspaceSwitcher | null>(null);
  switcher.current ??= new WorkspaceSwitcher(workspaceKey(active?.organizationId ?? null), {
    setActive: (input) => client.workspaces.setActive(input),
    show: (key) => {
      showActive(cache, key);
      shellRef.current.setWorkspace(key);
    },
    failed: (title, reason) => shellRef.current.note(title, reason),
    language: () => pageLanguage(),
  });
  const activeKey = active ? workspaceKey(active.organizationId) : null;
  useEffect(() => {
    if (activeKey === null) return;
    switcher.current!.sync(activeKey);
    if (shellRef.current.workspaceId !== activeKey) shellRef.current.setWorkspace(activeKey);
  }, [activeKey]);

  if (list.length < 2) return <div className="px-2 font-semibold text-fg">{active?.name ?? "Personal"}</div>;
  return (
    <div data-workspace-switch className="relative min-w-0">
      <button
        type="button"
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen(!open)}
        className="max-w-full truncate rounded-control px-2 py-1 text-left font-semibold text-fg hover:bg-hover"
      >
        {active?.name ?? "Personal"}
      </button>
      {open && (
        <div
          role="menu"
          className="absolute top-full left-0 z-10 mt-1 flex min-w-44 flex-col rounded-control bg-card p-1 shadow-(--quon-fx-card-shadow)"
        >
          {list.map((w) => {
            const key = workspaceKey(w.organizationId);
            return (
              <button
                key={key}
                type="button"
                role="menuitemradio"
                aria-checked={key === activeKey}
                onClick={() => {
                  setOpen(false);
                  void switcher.current!.choose(key);
                }}
                className={`truncate rounded-control px-2 py-1 text-left text-meta hover:bg-hover ${key === activeKey ? "text-fg" : "text-soft"}`}
              >
                {w.name}
              </button>
            );
          })}
        </div>
      )}
    </div>
  );
}

const applyChoice = (choice: ProfileChoice) => {
  if (choice.kind === "theme") setThemeChoice(choice.value);
  else if (choice.kind === "textSize") setTextSize(choice.value);
  else setAppLanguage(choice.value);
};

export function ProfileMenu() {
  const { client } = useServices();
  const shell = useShell();
  const theme = useTheme();
  const size = useTextSize();
  const [language, setLanguage] = useState(pageLanguage());
  const me = useQuery("me.get", () => client.me.get());
  const name = me.status === "ready" && !isRefusal(me.data) ? (me.data as { name: string }).name : "";

  const choose = async (choice: ProfileChoice) => {
    if (choice.kind === "language") setLanguage(choice.value);
    const failure = await chooseProfile(choice, {
      apply: applyChoice,
      savePrefs: (input) => client.me.savePrefs(input),
      updateProfile: (input) => client.me.updateProfile(input),
      language: () => pageLanguage(),
    });
    if (failure) shell.note(failure.title, failure.reason);
  };

  return (
    <details data-profile-menu className="px-2 text-meta">
      <summary className="cursor-pointer truncate text-soft hover:text-fg">{name || "Profile"}</summary>
      <div className="flex flex-col gap-2 pt-2">
        <label className="flex justify-between gap-2">
          <span className="text-soft">Theme</span>
          <select
            aria-label="Theme"
            value={theme}
            onChange={(e) => void choose({ kind: "theme", value: e.target.value as ThemeChoice })}
            className="bg-transparent text-fg"
          >
            <option value="system">System</option>
            <option value="light">Light</option>
            <option value="dark">Dark</option>
          </select>
        </label>
        <label className="flex justify-between gap-2">
          <span className="text-soft">Text size</span>
          <select
            aria-label="Text size"
            value={size}
            onChange={(e) => void choose({ kind: "textSize", value: e.target.value as TextSize })}
            className="bg-transparent text-fg"
          >
            {Object.keys(TEXT_SIZES).map((s) => (
              <option key={s} value={s}>
                {s[0].toUpperCase() + s.slice(1)}
              </option>
            ))}
          </select>
        </label>
        <label className="flex justify-between gap-2">
          <span className="text-soft">Language</span>
          <select
            aria-label="Language"
            value={language}
            onChange={(e) => void choose({ kind: "language", value: e.target.value as PageLanguage })}
            className="bg-transparent text-fg"
          >
            {PAGE_LANGUAGES.map((l) => (
              <option key={l} value={l}>
                {LANGUAGE_NAMES[l]}
              </option>
            ))}
          </select>
        </label>
      </div>
    </details>
  );
}
