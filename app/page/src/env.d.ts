/// <reference types="svelte" />
/// <reference types="vite/client" />

// Build settings (vite.config.ts).
declare const __MORVANE_VERSION__: string;
declare const __MORVANE_SUPPORT_EMAIL__: string;
/** The cloud service's site (scheme and host), whose new-device page the cloud view names. */
declare const __MORVANE_CLOUD_URL__: string;
/** The documentation's address, named for the local web service's API. */
declare const __MORVANE_DOCS_URL__: string;
/** The operator password of the driver's default configuration. */
declare const __MORVANE_DEFAULT_OPERATOR_PASSWORD__: string;
declare const __MORVANE_PREVIEW__: boolean;

// What the desktop shell's start-up script gives the page before any of the page's own scripts
// runs (see README.md, "The bridge").
interface MorvaneBridge {
  /** Runs a command of the application; rejects with the command's failure text. */
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  /** Calls `handler` with the payload of every `event` until `unlisten` with the answer. */
  listen(event: string, handler: (payload: unknown) => void): Promise<number>;
  unlisten(id: number): Promise<void> | void;
  emit(event: string, payload?: unknown): Promise<void>;
  /** The window's theme: "light", "dark", or null for the desktop's default. */
  setTheme(theme: 'light' | 'dark' | null): Promise<void>;
}

interface Window {
  __MORVANE__?: MorvaneBridge;
}
