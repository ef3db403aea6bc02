// Addresses the page talks to. They are build settings: a release build keeps the defaults below, a
// test build points them at a local stand-in (VITE_QUON_* variables at build time). An empty service base
// means a build without a service: the page then runs on the offline client.

const setting = (value: string | undefined, fallback: string): string => (value === undefined ? fallback : value);

const trimSlashes = (text: string) => text.replace(/\/+$/, "");

/** The maker's service API, an https origin; "" when the build has no service. */
export const API_BASE = trimSlashes(setting(import.meta.env.VITE_QUON_API_BASE, "https://api.quon.app"));

/** The maker's public website, where the desktop sign-in hand-off page lives. */
export const WEBSITE_URL = trimSlashes(setting(import.meta.env.VITE_QUON_WEBSITE, "https://quon.app"));

// Where error events go, and the interface's version: every page reports, so they live with the shell.
export { ERROR_REPORT_DSN, UI_VERSION } from "../../shell/report";

/** The speech-to-text service's domain; WebSockets to it or its subdomains count as live traffic. */
export const SPEECH_HOST = setting(import.meta.env.VITE_QUON_SPEECH_HOST, "soniox.com");

export const hasService = (): boolean => API_BASE !== "";

/** The real-time speech-to-text service's address (its WebSocket path is added by the speech client). */
export const SPEECH_URL = trimSlashes(setting(import.meta.env.VITE_QUON_SPEECH_URL, "wss://stt-rt.soniox.com"));
