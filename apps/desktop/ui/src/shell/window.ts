// The page's own window, as the shell's window commands see it. Which of these a page may call is
// decided by the shell's command grants, not here.
import { invoke, listen, windowLabel, type Unsubscribe } from "./bridge";
import { ignoring } from "./ignored";

export interface PhysicalSize {
  width: number;
  height: number;
}

export interface WindowHandle {
  readonly label: string;
  isDecorated(): Promise<boolean>;
  isMaximized(): Promise<boolean>;
  isFullscreen(): Promise<boolean>;
  /** Calls `handler` with the new inner size (physical pixels) after each resize of this window. */
  onResized(handler: (size: PhysicalSize) => void): Promise<Unsubscribe>;
  minimize(): Promise<void>;
  toggleMaximize(): Promise<void>;
  close(): Promise<void>;
  setFocus(): Promise<void>;
  /** Starts a system move of the window that follows the pointer until it is released. */
  startDragging(): Promise<void>;
}

/** Event the shell sends to a window after its size changed. */
export const RESIZED_EVENT = "window:resized";

/** The handle of the page's own window; no command is sent to create it. */
export function currentWindow(): WindowHandle {
  const label = windowLabel();
  const call = <T>(command: string) => invoke<T>(`plugin:window|${command}`, { label });
  return {
    label,
    isDecorated: () => call<boolean>("is_decorated"),
    isMaximized: () => call<boolean>("is_maximized"),
    isFullscreen: () => call<boolean>("is_fullscreen"),
    onResized: (handler) => listen<PhysicalSize>(RESIZED_EVENT, (event) => handler(event.payload)),
    minimize: () => call<void>("minimize"),
    toggleMaximize: () => call<void>("toggle_maximize"),
    close: () => call<void>("close"),
    setFocus: () => call<void>("set_focus"),
    startDragging: () => call<void>("start_dragging"),
  };
}

/** A primary press on a page's drag strip moves the window; a failed move only leaves a trace. */
export function dragWindowOnPress(event: { button: number }): void {
  if (event.button !== 0) return;
  currentWindow().startDragging().catch(ignoring("window drag"));
}
