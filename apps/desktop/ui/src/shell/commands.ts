// The commands the pages send to the native half, named once. The pages call the `invoke` of this module,
// so the compiler holds every command they send to this list (or to a shell plug-in's command);
// tests/bridge-commands.test.ts holds the list to the native table.
import { invoke as invokeAny, type InvokeOptions } from "./bridge";

export const NATIVE_COMMANDS = [
  // The recording and the device.
  "start_recording",
  "stop_recording",
  "pause_recording",
  "recording_status",
  "device_id",
  // The upload of sealed recordings.
  "seal_recording_key",
  "upload_waiting",
  "upload_kept",
  "upload_forget",
  "upload_mark",
  "upload_piece",
  // The desktop's services and settings.
  "save_download",
  "location_now",
  "update_status",
  "update_install",
  "meeting_settings",
  "set_meeting_settings",
  // The prompt card.
  "prompt_state",
  "prompt_faded",
  "prompt_fit",
  "prompt_dismiss",
  "prompt_ignore_app",
  "prompt_open_app",
  "prompt_open_privacy",
  "prompt_record",
  "prompt_stop",
  // The island.
  "island_fit",
  "island_faded",
  "island_open",
] as const;

export type NativeCommand = (typeof NATIVE_COMMANDS)[number];
/** A command of one of the shell's plug-ins, such as "plugin:window|close". */
export type PluginCommand = `plugin:${string}|${string}`;
export type Command = NativeCommand | PluginCommand;

/** The bridge's `invoke`, held to the commands the native half answers and the shell's plug-ins. */
export const invoke = <T = unknown>(command: Command, args?: unknown, options?: InvokeOptions): Promise<T> =>
  invokeAny<T>(command, args, options);
