// DriverApi: the only way the page talks to the program. One method per command of the
// application and one per event, whose names, arguments and answers are those of the page's table
// (page-contract.ts): a name the table does not list does not compile.
// Inside the desktop shell it is `BridgeDriverApi`; without the shell's page interface the
// application's page shows that the link is missing (`MissingBridgeApi`), and only the preview
// build puts its sample back end there instead.
import { errorText } from './errors';
import type { CallArgs, CommandAnswer, CommandName, EventName, PageEvents } from './page-contract';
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
  UpdateInfo,
} from './types';

export type Unsubscribe = () => void;
export type Handler<T> = (payload: T) => void;
/** Exactly one of the two: the other travels as null. */
export type Enrolment = { code: string; uuid?: undefined } | { uuid: string; code?: undefined };

export interface DriverApi {
  status(): Promise<DriverState>;
  start(): Promise<void>;
  stop(): Promise<void>;
  logs(): Promise<string[]>;
  workingDirectory(): Promise<string>;
  configGet(): Promise<ConfigGetAnswer>;
  configSet(config: Config): Promise<ConfigSetAnswer>;
  ports(): Promise<PortsAnswer>;
  detect(connection: 'serial' | 'tcp', network: string | null, tcpPort: number | null): Promise<DetectionAnswer>;
  verify(port: string, equipmentType: string, baudRate: number): Promise<DetectionAnswer>;
  settingsGet(): Promise<SettingsAnswer>;
  settingsSet(settings: AppSettings): Promise<AppSettings>;
  autostartSet(enabled: boolean): Promise<boolean>;
  notificationTest(): Promise<void>;
  deviceRequest(request: DeviceRequest): Promise<DriverApiResponse>;
  cloudEnroll(enrolment: Enrolment): Promise<EnrollAnswer>;
  pickDirectory(start: string | null): Promise<string | null>;
  openSupportEmail(): Promise<void>;
  openCloudNewDevice(): Promise<void>;
  updateCheck(): Promise<UpdateInfo>;
  updateInstall(): Promise<void>;
  onUpdateAvailable(handler: Handler<UpdateInfo>): Promise<Unsubscribe>;
  onTrayAction(handler: Handler<unknown>): Promise<Unsubscribe>;
  onState(handler: Handler<DriverState>): Promise<Unsubscribe>;
  onLog(handler: Handler<string>): Promise<Unsubscribe>;
  onEvent(handler: Handler<DriverEvent>): Promise<Unsubscribe>;
  /** The text of a start the tray could not make; null when it no longer holds. */
  onDriverError(handler: Handler<PageEvents['driver://error']>): Promise<Unsubscribe>;
  /** The window's theme; null is the desktop's default. */
  setTheme(theme: 'light' | 'dark' | null): Promise<void>;
}

type CoreModule = typeof import('../bridge/core');
type EventModule = typeof import('../bridge/event');
type WindowModule = typeof import('../bridge/window');

/** The command adapter over the shell's page interface, whose modules load on first use. */
export class BridgeDriverApi implements DriverApi {
  private core?: Promise<CoreModule>;
  private events?: Promise<EventModule>;
  private window?: Promise<WindowModule>;

  private async call<C extends CommandName>(command: C, ...[args]: CallArgs<C>): Promise<CommandAnswer<C>> {
    this.core ??= import('../bridge/core');
    try {
      return (await (await this.core).invoke(command, args)) as CommandAnswer<C>;
    } catch (failure) {
      throw new Error(errorText(failure));
    }
  }

  private async subscribe<E extends EventName>(event: E, handler: Handler<PageEvents[E]>): Promise<Unsubscribe> {
    this.events ??= import('../bridge/event');
    // The page invokes commands right after it subscribes: both modules load at once.
    this.core ??= import('../bridge/core');
    return (await this.events).listen(event, handler as Handler<unknown>);
  }

  status = () => this.call('driver_status');
  start = () => this.call('driver_start');
  stop = () => this.call('driver_stop');
  logs = () => this.call('driver_logs');
  workingDirectory = () => this.call('driver_working_directory');
  configGet = () => this.call('driver_config_get');
  configSet = (config: Config) => this.call('driver_config_set', { config });
  ports = () => this.call('driver_ports');
  detect = (connection: 'serial' | 'tcp', network: string | null, tcpPort: number | null) =>
    this.call('driver_detect', { connection, network, tcpPort });
  verify = (port: string, equipmentType: string, baudRate: number) =>
    this.call('driver_verify', { port, equipmentType, baudRate });
  settingsGet = () => this.call('settings_get');
  settingsSet = (settings: AppSettings) => this.call('settings_set', { settings });
  autostartSet = (enabled: boolean) => this.call('autostart_set', { enabled });
  notificationTest = () => this.call('notification_test');
  deviceRequest = (request: DeviceRequest) =>
    this.call('device_request', {
      request: { method: request.method, path: request.path, query: request.query, body: request.body },
    });
  cloudEnroll = (enrolment: Enrolment) =>
    this.call('driver_cloud_enroll', { code: enrolment.code ?? null, uuid: enrolment.uuid ?? null });
  pickDirectory = (start: string | null) => this.call('pick_directory', { start });
  openSupportEmail = () => this.call('open_support_email');
  openCloudNewDevice = () => this.call('open_cloud_new_device');
  updateCheck = () => this.call('update_check');
  updateInstall = () => this.call('update_install');

  onUpdateAvailable = (h: Handler<UpdateInfo>) => this.subscribe('update://available', h);
  onTrayAction = (h: Handler<unknown>) => this.subscribe('tray://action', h);
  onState = (h: Handler<DriverState>) => this.subscribe('driver://state', h);
  onLog = (h: Handler<string>) => this.subscribe('driver://log', h);
  onEvent = (h: Handler<DriverEvent>) => this.subscribe('driver://event', h);
  onDriverError = (h: Handler<PageEvents['driver://error']>) => this.subscribe('driver://error', h);

  setTheme = async (theme: 'light' | 'dark' | null) => {
    this.window ??= import('../bridge/window');
    await (await this.window).setTheme(theme);
  };
}

export const MISSING_BRIDGE = 'Legătura cu aplicația Morvane lipsește.';

/** The page outside the shell: every command fails with the missing link's text. */
export class MissingBridgeApi implements DriverApi {
  private fail = (): Promise<never> => Promise.reject(new Error(MISSING_BRIDGE));
  private none = (): Promise<Unsubscribe> => Promise.resolve(() => undefined);

  status = this.fail;
  start = this.fail;
  stop = this.fail;
  logs = this.fail;
  workingDirectory = this.fail;
  configGet = this.fail;
  configSet = this.fail;
  ports = this.fail;
  detect = this.fail;
  verify = this.fail;
  settingsGet = this.fail;
  settingsSet = this.fail;
  autostartSet = this.fail;
  notificationTest = this.fail;
  deviceRequest = this.fail;
  cloudEnroll = this.fail;
  pickDirectory = this.fail;
  openSupportEmail = this.fail;
  openCloudNewDevice = this.fail;
  updateCheck = this.fail;
  updateInstall = this.fail;
  onUpdateAvailable = this.none;
  onTrayAction = this.none;
  onState = this.none;
  onLog = this.none;
  onEvent = this.none;
  onDriverError = this.none;
  setTheme = () => Promise.resolve();
}
