// PreviewBackend: the commands over sample data in memory, for looking at the page in an
// ordinary browser. Only the preview build (`vite build --mode preview`) has it; the
// application's page never does.
import type { DriverApi, Enrolment, Handler, Unsubscribe } from './driver-api';
import type {
  AppSettings,
  Config,
  DetectedDevice,
  DeviceRequest,
  DriverApiResponse,
  DriverEvent,
  DriverState,
  UpdateInfo,
} from './types';

export interface PreviewOptions {
  /** How long the slow operations wait, in milliseconds. */
  delayMs?: number;
  /** An update on offer. */
  sampleVersion?: string;
  /** The address's query; "asistent" in it makes the configuration need its first setup. */
  query?: string;
}

const SAMPLE_CONTENT: Record<string, unknown> = {
  '/status': {
    name: 'FP-700MX', serialNumber: 'DT123456', firmwareRevision: '1.00RO', firmwareDate: '12.03.2024',
    currentDate: '2026-03-15 10:20:30', isZReportRequired: false, isFiscalized: true, ecrMode: 'Mod vânzare',
    firm: { fiscalNumber: '4400123456', cif: 'RO12345678' },
  },
  '/status/network': { macAddress: '001A2B3C4D5E', dhcpActive: false, ipAddress: '192.168.1.50', netmask: '255.255.255.0', gateway: '192.168.1.1', lanPort: 3999 },
  '/status/lastsync': { lastSyncDate: '2026-03-14T21:05:09Z', lastSyncZNum: 412, lastSyncState: 'TRIMIS', lastSyncErrorCode: '' },
  '/cloud/vat': {
    vats: [
      { group: 'A', value: '19.00', state: 'taxable' },
      { group: 'B', value: '9.00', state: 'taxable' },
      { group: 'C', value: '5.00', state: 'taxable' },
      { group: 'D', value: '0.00', state: 'disabled' },
      { group: 'E', value: '0.00', state: 'disabled' },
      { group: 'F', value: '0.00', state: 'non_taxable' },
      { group: 'G', value: '0.00', state: 'exempt' },
    ],
    changed: false, vatChanges: 48, remainingChanges: 48, zReportRequired: false, vatRegistered: true,
  },
  '/anaf/xml': { directory: 'rapoarte-anaf' },
};

function sampleConfig(firstRun: boolean): Config {
  return {
    versiune: 12,
    ...(firstRun ? { initialSetup: true } : {}),
    echipament: { port: '', tipEchipament: 'datecs', baudRate: 115200, numarOperator: 1, parolaOperator: '8356', numarLogic: 1, connTimeout: 30 },
    rulare: {
      rezident: true, embedded: false, directorBonuri: 'bonuri', ftpServer: '', ftpUtilizator: '', ftpParola: '', ftpDirectorBonuri: '',
      ftpIntervalVerificareInSecunde: 60, httpServerActiv: false, httpPort: 8090, httpUtilizator: '', httpParola: '',
      httpPermiteListareDirBonuri: false, corsActiv: false, logLevel: 'info',
    },
    general: {
      directorBonuriExecutate: 'executate', directorBonuriRaspuns: 'raspuns', intervalPastrareBonuriInDirector: 30, extensieFisierBon: 'inp, txt',
      prevalidareValoareBon: true, raspundeCuNrEroareInFisierRaspuns: false, generareFisierCuNrBonFiscal: false,
      transformaCifDinTextPublicitarInFactura: '', httpProxy: '', tiparesteRaportZAutomat: false, tiparesteRaportPluInainteDeRaportZ: false,
      trimiteRaportZPeEmail: '', nrMaximRapoarteZNetrimise: 0, nrMaximRapoarteZNetrimiseNotificare: 0, directorRapoarteAnaf: 'rapoarte-anaf',
      ziDinLunaPentruExtragereAutomataFisiereXml: 0, trimiteFisiereXmlPeEmail: '', mapareModalitatiPlata: [],
    },
    cloud: { active: false, enrollmentUUID: '' },
  };
}

const sampleDevice = (port: string): DetectedDevice => ({ port, equipment_type: 'datecs', baud_rate: 115200, model: 'FP-700MX', serial_number: 'DT123456' });

export class PreviewBackend implements DriverApi {
  private state: DriverState = { state: 'stopped', reason: null };
  private lines: string[] = ['INF Morvane versiune 2.0.1', 'INF Driver de exemplu: nu comunica cu nicio casa.'];
  private config: Config;
  private settings: AppSettings = { theme: 'system', start_minimized: true, autostart_driver: true, notifications: { paper: true, receipts: true, device: true } };
  private autostart = false;
  private handlers = new Map<string, Set<Handler<unknown>>>();

  constructor(private readonly options: PreviewOptions = {}) {
    this.config = sampleConfig(/(^|[?&])asistent([=&]|$)/.test((options.query ?? '').replace(/^\?/, '')));
  }

  private wait(): Promise<void> {
    return new Promise((resolve) => setTimeout(resolve, this.options.delayMs ?? 0));
  }

  private publish(event: string, payload: unknown): void {
    for (const handler of this.handlers.get(event) ?? []) handler(payload);
  }

  private setState(state: DriverState): void {
    this.state = state;
    this.publish('driver://state', state);
  }

  private log(line: string): void {
    this.lines = [...this.lines, line].slice(-1000);
    this.publish('driver://log', line);
  }

  private subscribe(event: string, handler: Handler<unknown>): Promise<Unsubscribe> {
    if (!this.handlers.has(event)) this.handlers.set(event, new Set());
    this.handlers.get(event)!.add(handler);
    return Promise.resolve(() => this.handlers.get(event)?.delete(handler));
  }

  status = async () => this.state;
  logs = async () => this.lines.slice();
  workingDirectory = async () => '/home/casier/.local/share/Morvane';

  start = async () => {
    if (this.state.state !== 'stopped') throw new Error('Driverul rulează deja.');
    this.setState({ state: 'starting' });
    this.log('INF Pornire driver morvane v2.0.1 in modul embedded');
    this.setState({ state: 'running', mode: 'embedded', http_port: 8090, model: 'FP-700MX', serial_number: 'DT123456', app_port: 49152 });
    const ready: DriverEvent = { event: 'ready', message: 'Driverul rulează.', time: new Date().toISOString(), fields: {} };
    this.publish('driver://event', ready);
  };

  stop = async () => {
    if (this.state.state === 'stopped') return;
    this.setState({ state: 'stopping' });
    this.log('INF Driver oprit.');
    this.setState({ state: 'stopped', reason: { kind: 'requested' } });
  };

  configGet = async () => ({
    ok: true, driver_version: '2.0.1', config_exists: true, requires_initial_setup: this.config.initialSetup === true, config: structuredClone(this.config),
  });

  configSet = async (config: Config) => {
    await this.wait();
    const port = (config.echipament as Record<string, unknown> | undefined)?.port;
    if (typeof port !== 'string' || port.trim() === '') return { ok: false, error: 'portul de comunicare trebuie completat' };
    const next = structuredClone(config);
    delete next.initialSetup;
    this.config = next;
    return { ok: true };
  };

  ports = async () => ({ ok: true, ports: ['COM3', 'COM4'], configured_port: 'COM1' });

  detect = async (connection: 'serial' | 'tcp') => {
    await this.wait();
    if (connection === 'tcp') {
      return { ok: false, error: 'Au fost gasite 2 case in retea. Configuratia nu a fost modificata.', devices: [sampleDevice('tcp://192.168.1.50:3999'), { ...sampleDevice('tcp://192.168.1.51:3999'), serial_number: 'DT654321' }] };
    }
    return { ok: true, device: sampleDevice('COM3') };
  };

  verify = async (port: string) => {
    await this.wait();
    const trimmed = port.trim();
    if (trimmed === '') return { ok: false, error: 'Selectati portul sau introduceti adresa TCP/IP.' };
    return { ok: true, device: sampleDevice(/^\d{1,3}(\.\d{1,3}){3}(:\d+)?$/.test(trimmed) ? `tcp://${trimmed}` : trimmed) };
  };

  settingsGet = async () => ({ settings: structuredClone(this.settings), autostart: this.autostart, autostart_error: null });
  settingsSet = async (settings: AppSettings) => (this.settings = structuredClone(settings));
  autostartSet = async (enabled: boolean) => (this.autostart = enabled);
  notificationTest = async () => undefined;

  deviceRequest = async (request: DeviceRequest): Promise<DriverApiResponse> => {
    await this.wait();
    this.log(`INF Operatie de exemplu: ${request.method} ${request.path}`);
    const content = SAMPLE_CONTENT[request.path];
    return { status: 200, body: content === undefined ? { success: true } : { success: true, content } };
  };

  cloudEnroll = async (enrolment: Enrolment) => {
    await this.wait();
    if (!enrolment.code && !enrolment.uuid) return { ok: false, error: 'Introduceți codul temporar de înrolare.' };
    this.config = { ...this.config, cloud: { ...(this.config.cloud as object), enrollmentUUID: enrolment.uuid ?? '00000000-0000-4000-8000-000000000001' } };
    return { ok: true, warning: '' };
  };

  pickDirectory = async (start: string | null) => start;
  openSupportEmail = async () => undefined;
  openCloudNewDevice = async () => undefined;

  updateCheck = async (): Promise<UpdateInfo> => {
    await this.wait();
    const version = this.options.sampleVersion ?? null;
    return { current_version: '2.0.1', available: version !== null, version, notes: version ? 'Corecturi și îmbunătățiri.' : null, date: null };
  };

  updateInstall = async () => {
    if (!this.options.sampleVersion) throw new Error('Aplicația este la zi.');
  };

  onState = (h: Handler<DriverState>) => this.subscribe('driver://state', h as Handler<unknown>);
  onLog = (h: Handler<string>) => this.subscribe('driver://log', h as Handler<unknown>);
  onEvent = (h: Handler<DriverEvent>) => this.subscribe('driver://event', h as Handler<unknown>);
  onDriverError = (h: Handler<string>) => this.subscribe('driver://error', h as Handler<unknown>);
  // The tray and the update notice belong to the desktop.
  onTrayAction = () => Promise.resolve(() => undefined);
  onUpdateAvailable = () => Promise.resolve(() => undefined);
  setTheme = async () => undefined;
}
