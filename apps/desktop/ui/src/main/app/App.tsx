// The main page's root: the welcome flow until it hands over, then the shell around the current screen.
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { PRODUCT_NAME } from "../../brand";
import { Button, IconButton, RecordDot, inShell, listenRecorder } from "../../recorder";
import { XIcon } from "../../brand";
import { listen } from "../../shell/bridge";
import { cache, client, host, router } from "../services/host";
import { useQuery, useRoute } from "../services/hooks";
import { useRecording } from "../recording/use-recording";
import { isRefusal } from "../api/refusal";
import { FailureBoundary } from "../ui/boundary";
import { installGlobalHandler } from "../errors/global";
import {
  LONGEST_RECORDING_MS,
  ensureRecorderListening,
  finish,
  isRecording,
  onRecordingStopped,
  recordingState,
  subscribeRecording,
} from "../recording/driver";
import { uploader } from "../recording/live-adapter";
import { NoticeCorner } from "./Notices";
import { RequiredUpdate } from "../desktop/RequiredUpdate";
import { arrive } from "../desktop/arrival";
import { SharedScreen } from "../exports/ShareDialog";
import { RecordScreen, RecordingScreen, RecordingsScreen } from "./screens/Recordings";
import { Welcome } from "./screens/Welcome";
import { Home } from "./screens/Home";
import { StartDialog } from "./screens/StartDialog";
import { SettingsDialog } from "./screens/Settings";
import { WindowChrome } from "../ui/WindowChrome";
import { AssistantPanel, ChatScreen, ChatsScreen } from "../chats/ChatsScreens";
import { CalendarScreen } from "../calendar/CalendarScreen";
import { FolderScreen } from "../folders/FolderScreen";
import { SidebarFolders } from "../folders/Filing";
import { PlacesScreen, SearchScreen, TodosScreen } from "../catalogue/ListScreens";
import { NotificationsButton } from "../catalogue/Notifications";
import { ProfileMenu, WorkspaceSwitch } from "../workspace/WorkspaceSwitch";
import { Link, Loading, NothingHere, ShellContext, type Note, type NoteAction, type ShellActions } from "../ui/common";
import type { RecordingInList, Workspace } from "../api/schemas";
import { parseRoute, type Route } from "../services/router";
import { onboarded } from "../store/settings";
import { ignoring } from "../../shell/ignored";

export function App() {
  const route = useRoute();
  const recording = useRecording();
  const [starting, setStarting] = useState(false);
  const [notes, setNotes] = useState<Note[]>([]);
  const [workspaceId, setWorkspace] = useState("personal");
  const [welcomeRun, setWelcomeRun] = useState(0);
  const [arrival, setArrival] = useState(0);
  // The screen under the settings dialog: the last path that was not a settings path.
  const under = useRef("/app");
  if (route.screen !== "settings" && route.screen !== "welcome") under.current = router.path;

  const dropNote = useCallback((id: number) => setNotes((list) => list.filter((n) => n.id !== id)), []);
  const note = useCallback(
    (title: string, body?: string, action?: NoteAction, lasting = false) => {
      const id = Date.now() + Math.random();
      setNotes((list) => [...list, { id, title, body, action }]);
      if (!lasting) setTimeout(() => dropNote(id), 6_000);
    },
    [dropNote],
  );

  const actions: ShellActions = {
    confirmStart: () => setStarting(true),
    openSettings: (section, row) => router.push(["/app/settings", section, row].filter(Boolean).join("/")),
    note,
    workspaceId,
    setWorkspace,
    arrival,
  };

  useEffect(() => installGlobalHandler(note, isRecording), [note]);
  // A tray record request during the welcome flow has no account to record into yet; it is not kept.
  const confirmFromTray = useCallback(() => {
    if (parseRoute(router.path).screen !== "welcome") setStarting(true);
  }, []);
  useEffect(() => {
    void ensureRecorderListening();
  }, []);
  useEffect(() => uploader?.start(), []);
  useEffect(() => trayRouting(confirmFromTray), [confirmFromTray]);
  useEffect(() => watchLength(note), [note]);
  useEffect(() => {
    if (route.screen === "welcome") setWelcomeRun((n) => n + 1);
  }, [route.screen]);

  // The arrival greeting: on the first Home of this page, and again whenever the window is opened anew.
  const arrivalCheck = useCallback((again: boolean) => {
    if (arrive({ again, screen: parseRoute(router.path).screen, recording: isRecording(), onboarded: onboarded() }))
      setArrival((n) => n + 1);
  }, []);
  useEffect(() => {
    if (route.screen === "home") arrivalCheck(false);
  }, [route.screen, arrivalCheck]);
  useEffect(() => {
    let ended = false;
    let stop: (() => void) | null = null;
    host
      .onWindowOpened(() => arrivalCheck(true))
      .then(
        (unlisten) => (ended ? unlisten() : (stop = unlisten)),
        (error: unknown) => console.warn("the window-opened signal is not heard:", error),
      );
    return () => {
      ended = true;
      stop?.();
    };
  }, [arrivalCheck]);

  // Ctrl+"," (Cmd+"," on macOS) opens the settings when no dialog is open.
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      const modifier = navigator.userAgent.includes("Mac") ? event.metaKey : event.ctrlKey;
      if (event.key !== "," || !modifier || event.altKey || event.shiftKey) return;
      if (document.querySelector('[aria-modal="true"]')) return;
      event.preventDefault();
      router.push("/app/settings");
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  const goHome = useCallback(() => router.replace("/app"), []);

  // Notes show over the welcome flow too: one left by the step that led there (a deleted account whose
  // sign-out the service missed) must still be read.
  const toaster = (
    <FailureBoundary name="toaster" fallback="quiet">
      <div className="fixed right-4 bottom-4 z-30 flex flex-col gap-2" aria-live="polite">
        {notes.map((n) => (
          <div
            key={n.id}
            role="status"
            className="flex items-start gap-3 rounded-item bg-card px-4 py-3 shadow-(--quon-fx-card-shadow)"
          >
            <div className="flex flex-1 flex-col">
              <div className="font-medium text-fg">{n.title}</div>
              {n.body && <div className="text-meta text-soft">{n.body}</div>}
            </div>
            {n.action && (
              <Button
                size="xs"
                variant="secondary"
                onClick={() => {
                  dropNote(n.id);
                  n.action!.run();
                }}
              >
                {n.action.label}
              </Button>
            )}
            <IconButton label="Close" size={30} onClick={() => dropNote(n.id)}>
              <XIcon />
            </IconButton>
          </div>
        ))}
      </div>
    </FailureBoundary>
  );

  if (route.screen === "welcome") {
    return (
      <>
        <FailureBoundary name="onboarding" fallback="frame">
          <div className="fixed inset-x-0 top-0 z-40">
            <WindowChrome />
          </div>
          <Welcome key={welcomeRun} onHome={goHome} />
        </FailureBoundary>
        {toaster}
        <FailureBoundary name="update" fallback="quiet">
          <RequiredUpdate />
        </FailureBoundary>
      </>
    );
  }

  const underRoute = route.screen === "settings" ? parseRoute(under.current) : route;
  // The screen's boundary starts over when the path under it changes, not at every redraw.
  const screenPath = route.screen === "settings" ? under.current : router.path;
  return (
    <ShellContext.Provider value={actions}>
      <div className="flex h-screen flex-col overflow-hidden">
        <WindowChrome />
        <div className="flex min-h-0 flex-1 overflow-hidden">
          <FailureBoundary name="sidebar" fallback="quiet">
            <Sidebar />
          </FailureBoundary>
          <main className="flex min-w-0 flex-1 flex-col overflow-auto">
            <FailureBoundary
              name="screen"
              fallback="screen"
              resetKey={screenPath}
              recording={recording.started !== null}
              onHome={() => router.push("/app")}
            >
              <Screen route={underRoute} />
            </FailureBoundary>
          </main>
          <FailureBoundary name="assistant">
            <AssistantPanel />
          </FailureBoundary>
        </div>
      </div>
      {route.screen === "settings" && (
        <SettingsDialog section={route.section} row={route.row} onClose={() => router.push(under.current)} />
      )}
      {starting && (
        <FailureBoundary name="start">
          <StartDialog onClose={() => setStarting(false)} />
        </FailureBoundary>
      )}
      {toaster}
      <FailureBoundary name="notices" fallback="quiet">
        <NoticeCorner uploader={uploader} />
      </FailureBoundary>
      <FailureBoundary name="update" fallback="quiet">
        <RequiredUpdate />
      </FailureBoundary>
    </ShellContext.Provider>
  );
}

function Screen({ route }: { route: Route }): ReactNode {
  switch (route.screen) {
    case "home":
      return <Home />;
    case "record":
      return <RecordScreen />;
    case "recording":
      return <RecordingScreen key={route.id} id={route.id} />;
    case "recordings":
      return <RecordingsScreen />;
    case "shared":
      return <SharedScreen key={route.id} id={route.id} />;
    case "calendar":
      return <CalendarScreen key={`${route.day}|${route.event}`} day={route.day} event={route.event} />;
    case "folder":
      return <FolderScreen key={route.id} id={route.id} />;
    case "chats":
      return <ChatsScreen />;
    case "chat":
      return <ChatScreen key={route.id} id={route.id} />;
    case "todos":
      return <TodosScreen />;
    case "places":
      return <PlacesScreen />;
    case "search":
      return <SearchScreen />;
    case "missing":
      return <NothingHere />;
    case "welcome":
    case "settings":
      return null;
  }
}

const NAV: Array<[string, string]> = [
  ["Home", "/app"],
  ["Recordings", "/app/recordings"],
  ["Calendar", "/app/calendar"],
  ["To-dos", "/app/todos"],
  ["Places", "/app/places"],
  ["Settings", "/app/settings"],
];

function Sidebar() {
  const recording = useRecording();
  const route = useRoute();
  const workspaces = useQuery("workspaces.list", () => client.workspaces.list());
  const workspace =
    workspaces.status === "ready" && !isRefusal(workspaces.data)
      ? (workspaces.data as Workspace[]).find((w) => w.active)
      : undefined;
  const scope = workspace?.organizationId ?? "personal";
  const recentsKey = `recordings.list:${scope}`;
  const reader = () => client.recordings.list({ organizationId: workspace?.organizationId ?? null, limit: 100 });
  const recents = useQuery(recentsKey, reader);
  const elsewhere = useQuery("recordings.live", () => client.recordings.live(), 5_000);
  const current = router.path;
  return (
    <aside
      data-sidebar
      className="flex w-60 shrink-0 flex-col gap-5 overflow-y-auto border-r border-line bg-sidebar px-3 py-4"
    >
      <div className="flex items-center justify-between gap-1">
        <WorkspaceSwitch />
        <Link to="/app/search" className="rounded-control px-2 py-1 text-meta text-soft hover:bg-hover">
          Search
        </Link>
      </div>
      <nav className="flex flex-col" aria-label="Sections">
        {NAV.map(([label, path]) => (
          <Link
            key={path}
            to={path}
            className={`rounded-control px-2 py-1.5 text-meta hover:bg-hover ${current === path || (path === "/app/settings" && route.screen === "settings") ? "bg-chip text-fg" : "text-soft"}`}
          >
            {label}
          </Link>
        ))}
      </nav>
      {recording.started && (
        <Link
          to="/app/record"
          className="flex items-center gap-2 rounded-control px-2 py-1.5 text-meta text-fg hover:bg-hover"
        >
          <RecordDot size={8} /> Recording now
        </Link>
      )}
      <SidebarFolders current={current} />
      <div className="flex flex-col gap-1">
        <span className="px-2 text-caption font-medium text-muted">Recent</span>
        <div className="px-2">
          {recents.status === "refused" ||
          recents.status === "failed" ||
          (recents.status === "ready" && isRefusal(recents.data)) ? (
            <div className="flex flex-col items-start gap-1.5">
              <p className="text-meta text-soft">Couldn't load your recordings.</p>
              <Button size="xs" variant="secondary" onClick={() => void cache.load(recentsKey, reader, true)}>
                Try again
              </Button>
            </div>
          ) : (
            <Loading state={recents} retry={() => void cache.load(recentsKey, reader, true)}>
              {(page) => {
                const items = (page as { items: RecordingInList[] }).items;
                const live =
                  elsewhere.status === "ready" && Array.isArray(elsewhere.data)
                    ? (elsewhere.data as RecordingInList[])
                    : [];
                if (items.length === 0 && live.length === 0)
                  return <p className="text-meta text-muted">No recordings yet. They'll gather here as you record.</p>;
                return (
                  <ul className="flex flex-col">
                    {live.map((r) => (
                      <li key={`live-${r.id}`}>
                        <Link
                          to={`/app/recordings/${encodeURIComponent(r.id)}`}
                          className="flex items-center gap-2 truncate text-meta text-fg"
                        >
                          <RecordDot size={8} /> {r.title || "Untitled recording"}
                        </Link>
                      </li>
                    ))}
                    {items.map((r) => (
                      <li key={r.id}>
                        <Link
                          to={`/app/recordings/${encodeURIComponent(r.id)}`}
                          className="block truncate text-meta text-soft hover:text-fg"
                        >
                          {r.title || "Untitled recording"}
                        </Link>
                      </li>
                    ))}
                  </ul>
                );
              }}
            </Loading>
          )}
        </div>
      </div>
      <FailureBoundary name="notifications" fallback="quiet">
        <NotificationsButton />
      </FailureBoundary>
      <div className="mt-auto flex flex-col gap-2">
        <ProfileMenu />
        <div className="px-2 text-caption text-muted">{PRODUCT_NAME}</div>
      </div>
    </aside>
  );
}

/**
 * The tray's and the island's requests, and a recording that ends without the page: the start dialog, the
 * recording in progress, and back to Home from a recording that is no more. The upload road hears every
 * start (to stamp the owner) the same way.
 */
function trayRouting(confirmStart: () => void): () => void {
  if (!inShell) return () => {};
  const stops: Array<() => void> = [];
  let ended = false;
  const keep = (stop: () => void) => (ended ? stop() : stops.push(stop));
  const onFrame = () => parseRoute(router.path).screen !== "welcome";
  listenRecorder({
    started: (started) => void uploader?.started(started),
    stopped: () => {},
    level: () => {},
    piece: () => {},
    status: () => {},
    confirmStart: () => onFrame() && confirmStart(),
    confirmFinish: () => onFrame() && router.push("/app/record"),
  }).then(keep, (reason) => console.warn("[recording] the tray isn't heard", reason));
  listen("ui:open-recording", () => onFrame() && router.push("/app/record")).then(
    keep,
    ignoring("open-recording event"),
  );
  stops.push(
    onRecordingStopped((_, byPage) => {
      if (!byPage && parseRoute(router.path).screen === "record") router.push("/app");
    }),
  );
  return () => {
    ended = true;
    for (const stop of stops) stop();
  };
}

export const LENGTH_NOTICE_MS = 17_700_000;

/** The five-hour limit: a lasting notice shortly before, then the page finishes the recording itself. */
function watchLength(note: ShellActions["note"]): () => void {
  const noticed = new Set<string>();
  const finished = new Set<string>();
  return subscribeRecording(() => {
    const { started, elapsedMs } = recordingState();
    if (!started) return;
    const position = (started.fromMs ?? 0) + elapsedMs;
    if (position >= LONGEST_RECORDING_MS && !finished.has(started.recordingId)) {
      finished.add(started.recordingId);
      note("Finished at 5 hours", undefined, undefined, true);
      void finish().then((route) => {
        cache.invalidate("recordings.");
        router.push(route);
      }, ignoring("finish at the limit"));
    } else if (position >= LENGTH_NOTICE_MS && !noticed.has(started.recordingId)) {
      noticed.add(started.recordingId);
      note("This recording finishes by itself at 5 hours", undefined, undefined, true);
    }
  });
}
