/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly VITE_QUON_API_BASE?: string;
  readonly VITE_QUON_WEBSITE?: string;
  readonly VITE_QUON_ERRORS_DSN?: string;
  readonly VITE_QUON_SPEECH_HOST?: string;
  readonly VITE_QUON_SPEECH_URL?: string;
}
