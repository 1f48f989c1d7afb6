// The shapes of what the application's commands and events carry.

export type StopReason =
  | { kind: 'requested' }
  | { kind: 'needs_configuration' }
  | { kind: 'failed'; code: number | null; message: string };

/**
 * Why no driver can start although none runs: another application's driver still holds the data
 * folder's driver lock (it finishes its work), or the lock's file cannot be opened.
 */
export type DriverLockProblem = { kind: 'held_elsewhere' } | { kind: 'unavailable'; message: string };

export type DriverState =
  | { state: 'stopped'; reason: StopReason | null; driver_lock?: DriverLockProblem }
  | { state: 'starting' }
  | { state: 'stopping' }
  | {
      state: 'running';
      mode: string | null;
      http_port: number | null;
      model: string | null;
      serial_number: string | null;
      app_port: number | null;
    };

export interface DriverEvent {
  event: string;
  message: string | null;
  time: string | null;
  fields: Record<string, unknown>;
}

/** The driver's configuration (config.json): sections of keys. */
export type Config = Record<string, unknown>;

export interface ConfigGetAnswer {
  ok: boolean;
  driver_version?: string;
  config_exists?: boolean;
  requires_initial_setup?: boolean;
  config?: Config;
  error?: string;
}

export interface ConfigSetAnswer {
  ok: boolean;
  error?: string;
}

export interface PortsAnswer {
  ok: boolean;
  ports: string[];
  configured_port: string;
  error?: string;
}

export interface DetectedDevice {
  port: string;
  equipment_type: string;
  baud_rate: number;
  model: string;
  serial_number: string;
}

export interface DetectionAnswer {
  ok: boolean;
  device?: DetectedDevice;
  devices?: DetectedDevice[];
  error?: string;
}

export interface AppSettings {
  theme: string;
  start_minimized: boolean;
  autostart_driver: boolean;
  notifications: { paper: boolean; receipts: boolean; device: boolean };
}

export interface SettingsAnswer {
  settings: AppSettings;
  autostart: boolean;
  autostart_error: string | null;
}

export interface EnrollAnswer {
  ok: boolean;
  warning?: string;
  error?: string;
}

export interface UpdateInfo {
  current_version: string;
  available: boolean;
  version: string | null;
  notes: string | null;
  date: string | null;
}

export type QueryPairs = [string, string][];

/** One operation on the cash register, as `device_request` takes it. */
export interface DeviceRequest {
  method: 'GET' | 'POST';
  path: string;
  query: QueryPairs;
  body: Record<string, unknown> | null;
}

/** The driver's answer: its HTTP status and its reply body (the envelope, or text). */
export interface DriverApiResponse {
  status: number;
  body: unknown;
}

export type TrayAction = 'x' | 'z';
