// The connection form's state and steps: the kind of link, the port or address, the check of
// one connection ("Verifică") and the searches on the serial ports and on the local network.
// Every use of the cash register is framed by the host's "prepare" and "release" hooks, and
// "release" runs after a failure too.
import type { DriverApi } from '../services/driver-api';
import { errorText } from '../services/errors';
import type { DetectedDevice, DetectionAnswer } from '../services/types';

export type ConnectionKind = 'serial' | 'tcp';
export type EquipmentType = 'datecs' | 'daisy';
export type StatusKind = 'idle' | 'busy' | 'success' | 'warning' | 'danger';

export interface Connection {
  port: string;
  type: EquipmentType;
  baudRate: number;
}

/** The device the running driver is connected to. */
export interface ConnectedDevice {
  model: string;
  serial_number: string | null;
}

export interface Status {
  kind: StatusKind;
  title: string;
  detail?: string;
}

export interface FormHooks {
  prepare(): Promise<void>;
  release(succeeded: boolean): Promise<void>;
  verified(device: DetectedDevice): void;
  changed(): void;
}

export const BAUD_RATES = [115200, 57600, 38400, 19200, 9600, 4800];
export const DEFAULT_TCP_PORT = 3999;
export const IDLE: Status = {
  kind: 'idle',
  title: 'Casa nu a fost încă verificată',
  detail: 'Completați conexiunea și apăsați „Verifică”, sau folosiți căutarea automată.',
};
export const CONNECTED_TITLE = 'Casa e conectată la driver';

const TCP = /^tcp:\/\//i;

/** Host and port of a "tcp://" address; the port is 3999 when missing or not a number. */
export function tcpParts(port: string): { host: string; port: number } {
  const rest = port.replace(TCP, '');
  const colon = rest.indexOf(':');
  if (colon < 0) return { host: rest, port: DEFAULT_TCP_PORT };
  const number = Number(rest.slice(colon + 1));
  return { host: rest.slice(0, colon), port: rest.slice(colon + 1).trim() !== '' && Number.isInteger(number) ? number : DEFAULT_TCP_PORT };
}

export const withoutScheme = (port: string) => port.replace(TCP, '');

/** Model, "seria " and the serial number, and the port without "tcp://", joined by " · ". */
export function deviceDescription(model: string | null | undefined, serial: string | null | undefined, port: string): string {
  return [model ?? '', serial ? `seria ${serial}` : '', withoutScheme(port)].filter((part) => part !== '').join(' · ');
}

export class ConnectionForm {
  kind = $state<ConnectionKind>('serial');
  type = $state<EquipmentType>('datecs');
  serialPort = $state('');
  ports = $state<string[]>([]);
  baudRate = $state(115200);
  ipAddress = $state('');
  tcpPort = $state<number | null>(DEFAULT_TCP_PORT);
  devices = $state<DetectedDevice[]>([]);
  status = $state<Status>(IDLE);

  busy = $derived(this.status.kind === 'busy');
  /** The serial ports offered: the chosen one first when the list lacks it. */
  offered = $derived(this.serialPort !== '' && !this.ports.includes(this.serialPort) ? [this.serialPort, ...this.ports] : this.ports);

  private connected: ConnectedDevice | null = null;

  constructor(
    private readonly api: DriverApi,
    private readonly hooks: FormHooks,
    private readonly initial: Connection | null,
    connected: ConnectedDevice | null = null,
  ) {
    if (initial) {
      this.type = initial.type;
      this.baudRate = initial.baudRate || 115200;
      if (TCP.test(initial.port)) {
        const parts = tcpParts(initial.port);
        this.kind = 'tcp';
        this.ipAddress = parts.host;
        this.tcpPort = parts.port;
      } else {
        this.serialPort = initial.port;
      }
    }
    this.connected = connected;
    this.status = this.restingStatus();
  }

  /** Idle, or the connected status while the host names a device and there is a saved port. */
  private restingStatus(): Status {
    if (this.connected && this.initial && this.initial.port !== '') {
      return { kind: 'success', title: CONNECTED_TITLE, detail: deviceDescription(this.connected.model, this.connected.serial_number, this.initial.port) };
    }
    return IDLE;
  }

  /** The host's connected device changed. */
  follow(connected: ConnectedDevice | null): void {
    const resting = this.status.kind === 'idle' || (this.status.kind === 'success' && this.status.title === CONNECTED_TITLE);
    this.connected = connected;
    if (resting) this.status = this.restingStatus();
  }

  async readPorts(): Promise<void> {
    try {
      const answer = await this.api.ports();
      const list = Array.isArray(answer?.ports) ? answer.ports.map(String) : [];
      this.ports = list;
      if (this.serialPort === '' && list.length > 0) this.serialPort = list[0];
      if (answer?.ok !== true && answer?.error) this.status = { kind: 'warning', title: 'Porturile nu au putut fi citite', detail: answer.error };
    } catch (failure) {
      this.status = { kind: 'danger', title: 'Porturile nu au putut fi citite', detail: errorText(failure) };
    }
  }

  setKind(kind: ConnectionKind): void {
    this.kind = kind;
    this.devices = [];
    if (kind === 'tcp') this.type = 'datecs';
    this.status = IDLE;
    this.hooks.changed();
  }

  /** An edit of the type, serial port, speed, address or TCP port. */
  edit(apply: () => void): void {
    apply();
    if (this.status.kind === 'success') this.status = IDLE;
    this.hooks.changed();
  }

  /** The TCP port as sent: the number typed when it is one from 1 to 65535, else the default. */
  private tcpPortNumber(): number {
    const port = this.tcpPort;
    return typeof port === 'number' && Number.isInteger(port) && port >= 1 && port <= 65535 ? port : DEFAULT_TCP_PORT;
  }

  async verify(): Promise<void> {
    if (this.busy) return;
    const address = this.ipAddress.trim();
    if (this.kind === 'tcp' && address === '') {
      this.status = { kind: 'danger', title: 'Introduceți adresa IP a casei' };
      return;
    }
    const port = this.kind === 'tcp' ? `tcp://${address}:${this.tcpPortNumber()}` : this.serialPort;
    await this.useDevice({ kind: 'busy', title: 'Se verifică legătura cu casa...' }, async () => {
      const answer = await this.api.verify(port, this.type, this.baudRate);
      if (answer?.ok === true && answer.device) this.accept(answer.device);
      else this.status = { kind: 'danger', title: 'Casa nu a răspuns', detail: answer?.error };
    }, 'Casa nu a răspuns');
  }

  async detect(): Promise<void> {
    if (this.busy) return;
    const tcp = this.kind === 'tcp';
    const busy: Status = tcp
      ? { kind: 'busy', title: 'Se caută casa în rețea...', detail: 'Se verifică rețeaua calculatorului pe portul casei. Durează câteva secunde.' }
      : { kind: 'busy', title: 'Se caută casa pe porturile USB/COM...', detail: 'Se încearcă fiecare port, tip de casă și viteză. Durează până la 20 de secunde.' };
    await this.useDevice(busy, async () => {
      const answer: DetectionAnswer = await this.api.detect(this.kind, null, tcp ? this.tcpPortNumber() : null);
      if (answer?.ok === true && answer.device) {
        this.accept(answer.device, 'Casa a fost găsită');
      } else if (Array.isArray(answer?.devices) && answer.devices.length > 0) {
        this.devices = answer.devices;
        this.status = { kind: 'warning', title: `Au fost găsite ${answer.devices.length} case`, detail: 'Alegeți casa folosită de acest calculator.' };
      } else {
        this.status = { kind: 'danger', title: 'Casa nu a fost găsită', detail: answer?.error };
      }
    }, 'Casa nu a fost găsită');
  }

  /** One of the devices a search listed. */
  pick(device: DetectedDevice): void {
    this.accept(device, 'Casa a fost aleasă');
  }

  private async useDevice(busy: Status, work: () => Promise<void>, failedTitle: string): Promise<void> {
    this.status = busy;
    try {
      await this.hooks.prepare();
      await work();
    } catch (failure) {
      this.status = { kind: 'danger', title: failedTitle, detail: errorText(failure) };
    } finally {
      await this.hooks.release(this.status.kind === 'success');
    }
  }

  private accept(device: DetectedDevice, title = 'Casa răspunde'): void {
    this.type = device.equipment_type === 'daisy' ? 'daisy' : 'datecs';
    if (TCP.test(device.port)) {
      const parts = tcpParts(device.port);
      this.kind = 'tcp';
      this.ipAddress = parts.host;
      this.tcpPort = parts.port;
    } else {
      this.kind = 'serial';
      this.serialPort = device.port;
      this.baudRate = device.baud_rate;
    }
    this.devices = [];
    this.status = { kind: 'success', title, detail: deviceDescription(device.model, device.serial_number, device.port) };
    this.hooks.verified(device);
  }
}
