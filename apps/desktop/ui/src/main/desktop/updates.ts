// The update offer's texts and the required-update screen's gate. The note and the screen learn about a
// running recording from the recorder events; the native side refuses an install during one anyway.
import { PRODUCT_NAME } from "../../brand";
import type { UpdateInfo } from "../../recorder";
import { WEBSITE_URL } from "../api/config";
import { logIgnored } from "../../shell/ignored";

export const downloadAddress = (site: string = WEBSITE_URL): string => `${site}/download`;

/** The website's host as the download texts name it. */
export function siteName(site: string = WEBSITE_URL): string {
  try {
    return new URL(site).host;
  } catch (reason) {
    logIgnored("site address", reason);
    return site;
  }
}

export const UPDATE_TEXTS = {
  restart: "Restart to update",
  duringRecording: "It installs after this recording: updating restarts the app.",
  didNotInstall: "The update didn't install",
  updating: "Updating…",
} as const;

export interface UpdateNoteView {
  title: string;
  body: string;
  button: string;
  disabled: boolean;
  closable: boolean;
  failed: boolean;
}

/** The corner note of a waiting update, or of its failed install. */
export function updateNoteView(
  info: UpdateInfo,
  recording: boolean,
  failure: string | null,
  site: string = WEBSITE_URL,
): UpdateNoteView {
  const closable = !info.required;
  if (failure !== null)
    return {
      title: UPDATE_TEXTS.didNotInstall,
      body: failure,
      button: `Download from ${siteName(site)}`,
      disabled: false,
      closable,
      failed: true,
    };
  return {
    title: info.required
      ? `Update required: ${PRODUCT_NAME} ${info.version}`
      : `${PRODUCT_NAME} ${info.version} is ready`,
    body: recording ? UPDATE_TEXTS.duringRecording : info.notes || "Restart to update.",
    button: UPDATE_TEXTS.restart,
    disabled: recording,
    closable,
    failed: false,
  };
}

export const requiredTexts = (version: string, site: string = WEBSITE_URL) => ({
  heading: `Update ${PRODUCT_NAME} to keep using it`,
  body: `This version no longer works with ${PRODUCT_NAME}'s service. ${PRODUCT_NAME} ${version} is downloaded: updating takes a few seconds and restarts ${PRODUCT_NAME}. Your recordings stay as they are.`,
  failedHeading: UPDATE_TEXTS.didNotInstall,
  failedBody: `Download ${PRODUCT_NAME} again from ${siteName(site)} and open it. Your recordings stay as they are.`,
  download: `Download from ${siteName(site)}`,
});

/**
 * What the required-update screen knows: the waiting update and whether a recording runs. An answer that
 * arrives after the matching event is ignored: the event is newer. Until the recording status is known a
 * recording counts as running, so the screen never covers one.
 */
export interface Gate {
  update: UpdateInfo | null;
  recording: boolean;
  updateHeard: boolean;
  recordingHeard: boolean;
}

export type GateInput =
  | { kind: "statusAnswer"; info: UpdateInfo | null }
  | { kind: "recordingAnswer"; running: boolean }
  | { kind: "updateReady"; info: UpdateInfo }
  | { kind: "started" }
  | { kind: "stopped" };

export const initialGate: Gate = { update: null, recording: true, updateHeard: false, recordingHeard: false };

export function gateStep(gate: Gate, input: GateInput): Gate {
  switch (input.kind) {
    case "statusAnswer":
      return gate.updateHeard ? gate : { ...gate, update: input.info, updateHeard: true };
    case "recordingAnswer":
      return gate.recordingHeard ? gate : { ...gate, recording: input.running, recordingHeard: true };
    case "updateReady":
      return { ...gate, update: input.info, updateHeard: true };
    case "started":
      return { ...gate, recording: true, recordingHeard: true };
    case "stopped":
      return { ...gate, recording: false, recordingHeard: true };
  }
}

export const gateShows = (gate: Gate): boolean => gate.update?.required === true && !gate.recording;
