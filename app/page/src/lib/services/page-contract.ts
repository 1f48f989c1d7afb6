// The one table of what the page and the program say to each other: every command the page sends
// with its arguments (one JSON object) and its answer, and every event the program pushes with
// its payload. The page's DriverApi takes its names and types from here; the application's build
// generates the dispatcher's table of command names and the events' names from this same file
// (tools/page-contract.mjs writes page_contract.h), so a command listed here that the dispatcher
// does not handle, one it handles that is not listed, or a caller's name that is not listed,
// fails the build (app/README.md: adding a command).
import type {
  AppSettings,
  Config,
  ConfigGetAnswer,
  ConfigSetAnswer,
  DetectionAnswer,
  DeviceRequest,
  DriverApiResponse,
  DriverEvent,
  DriverState,
  EnrollAnswer,
  PortsAnswer,
  SettingsAnswer,
  TrayAction,
  UpdateInfo,
} from './types';

/** A command that takes no arguments: the page sends an empty object. */
type NoArgs = Record<string, never>;

export interface PageCommands {
  app_version: { args: NoArgs; answer: string };
  driver_status: { args: NoArgs; answer: DriverState };
  driver_start: { args: NoArgs; answer: void };
  driver_stop: { args: NoArgs; answer: void };
  driver_logs: { args: NoArgs; answer: string[] };
  driver_working_directory: { args: NoArgs; answer: string };
  driver_config_get: { args: NoArgs; answer: ConfigGetAnswer };
  driver_config_set: { args: { config: Config }; answer: ConfigSetAnswer };
  driver_ports: { args: NoArgs; answer: PortsAnswer };
  driver_detect: {
    args: { connection: 'serial' | 'tcp'; network: string | null; tcpPort: number | null };
    answer: DetectionAnswer;
  };
  driver_verify: { args: { port: string; equipmentType: string; baudRate: number }; answer: DetectionAnswer };
  /** Exactly one of the two is a text; the other travels as null. */
  driver_cloud_enroll: { args: { code: string | null; uuid: string | null }; answer: EnrollAnswer };
  device_request: { args: { request: DeviceRequest }; answer: DriverApiResponse };
  settings_get: { args: NoArgs; answer: SettingsAnswer };
  settings_set: { args: { settings: AppSettings }; answer: AppSettings };
  autostart_set: { args: { enabled: boolean }; answer: boolean };
  notification_test: { args: NoArgs; answer: void };
  pick_directory: { args: { start: string | null }; answer: string | null };
  open_support_email: { args: NoArgs; answer: void };
  open_cloud_new_device: { args: NoArgs; answer: void };
  update_check: { args: NoArgs; answer: UpdateInfo };
  update_install: { args: NoArgs; answer: void };
}

export interface PageEvents {
  'driver://state': DriverState;
  /** One line of the driver's log. */
  'driver://log': string;
  'driver://event': DriverEvent;
  /** The text of a start the tray could not make; null when a later start clears it. */
  'driver://error': string | null;
  'tray://action': TrayAction;
  'update://available': UpdateInfo;
}

export type CommandName = keyof PageCommands;
export type CommandArgs<C extends CommandName> = PageCommands[C]['args'];
export type CommandAnswer<C extends CommandName> = PageCommands[C]['answer'];
/** The arguments a call passes: none where the command takes none. */
export type CallArgs<C extends CommandName> = NoArgs extends CommandArgs<C> ? [args?: CommandArgs<C>] : [args: CommandArgs<C>];
export type EventName = keyof PageEvents;
