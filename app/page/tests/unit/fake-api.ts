// A DriverApi that records each call by its command name and answers from a script: a value,
// a function of the arguments, or a failure (`fails(text)`). Events reach the subscribers
// through `emit`.
import type { DriverApi, Handler, Unsubscribe } from '../../src/lib/services/driver-api';

export interface Call {
  command: string;
  args: Record<string, unknown>;
}

const FAILURE = Symbol('failure');
export const fails = (text: string) => ({ [FAILURE]: text });

type Answer = unknown | ((args: Record<string, unknown>) => unknown);

const METHODS: Record<string, [string, string[]]> = {
  status: ['driver_status', []],
  start: ['driver_start', []],
  stop: ['driver_stop', []],
  logs: ['driver_logs', []],
  workingDirectory: ['driver_working_directory', []],
  configGet: ['driver_config_get', []],
  configSet: ['driver_config_set', ['config']],
  ports: ['driver_ports', []],
  detect: ['driver_detect', ['connection', 'network', 'tcpPort']],
  verify: ['driver_verify', ['port', 'equipmentType', 'baudRate']],
  settingsGet: ['settings_get', []],
  settingsSet: ['settings_set', ['settings']],
  autostartSet: ['autostart_set', ['enabled']],
  notificationTest: ['notification_test', []],
  deviceRequest: ['device_request', ['request']],
  pickDirectory: ['pick_directory', ['start']],
  openSupportEmail: ['open_support_email', []],
  openCloudNewDevice: ['open_cloud_new_device', []],
  updateCheck: ['update_check', []],
  updateInstall: ['update_install', []],
  setTheme: ['set_theme', ['theme']],
};

const EVENTS: Record<string, string> = {
  onUpdateAvailable: 'update://available',
  onTrayAction: 'tray://action',
  onState: 'driver://state',
  onLog: 'driver://log',
  onEvent: 'driver://event',
  onDriverError: 'driver://error',
};

export class FakeApi {
  calls: Call[] = [];
  listening: string[] = [];
  script: Record<string, Answer> = {
    driver_status: { state: 'stopped', reason: null },
    driver_logs: [],
    driver_working_directory: '/home/casier/.local/share/Morvane',
    settings_get: { settings: { theme: 'system', start_minimized: true, autostart_driver: true, notifications: { paper: true, receipts: true, device: true } }, autostart: false, autostart_error: null },
    driver_config_get: { ok: true, requires_initial_setup: false, config: { versiune: 12, echipament: { port: 'tcp://127.0.0.1:3999', tipEchipament: 'datecs' }, rulare: { rezident: true, embedded: false }, general: {} } },
    device_request: { status: 200, body: { success: true } },
  };
  private handlers = new Map<string, Set<Handler<unknown>>>();
  readonly api: DriverApi;

  constructor(script: Record<string, Answer> = {}) {
    Object.assign(this.script, script);
    const api: Record<string, unknown> = {};
    for (const [method, [command, names]] of Object.entries(METHODS)) {
      api[method] = (...values: unknown[]) => {
        const args: Record<string, unknown> = {};
        names.forEach((name, i) => (args[name] = values[i]));
        return this.answer(command, args);
      };
    }
    api.cloudEnroll = (e: { code?: string; uuid?: string }) => this.answer('driver_cloud_enroll', { code: e.code ?? null, uuid: e.uuid ?? null });
    for (const [method, event] of Object.entries(EVENTS)) {
      api[method] = async (handler: Handler<unknown>): Promise<Unsubscribe> => {
        this.listening.push(event);
        if (!this.handlers.has(event)) this.handlers.set(event, new Set());
        this.handlers.get(event)!.add(handler);
        return () => this.handlers.get(event)!.delete(handler);
      };
    }
    this.api = api as unknown as DriverApi;
  }

  private async answer(command: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ command, args });
    let answer = this.script[command];
    if (typeof answer === 'function') answer = await (answer as (a: Record<string, unknown>) => unknown)(args);
    if (answer && typeof answer === 'object' && FAILURE in answer) throw new Error((answer as Record<symbol, string>)[FAILURE]);
    return answer ?? null;
  }

  emit(event: string, payload: unknown): void {
    for (const handler of this.handlers.get(event) ?? []) handler(payload);
  }

  subscribers(event: string): number {
    return this.handlers.get(event)?.size ?? 0;
  }

  commands(): string[] {
    return this.calls.map((c) => c.command);
  }
}
