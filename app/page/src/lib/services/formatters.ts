// Formatters shared by the views.
import { isObject } from './errors';
import type { Config, DriverState } from './types';

export type Tone = 'success' | 'warning' | 'danger' | 'none';
export type RunMode = 'embedded' | 'rezident' | 'individual';

/** While another application's driver still holds the data folder's driver lock. */
export const EARLIER_DRIVER_FINISHING = 'Driverul pornit anterior își termină lucrul...';

export function stateLabel(state: DriverState): { label: string; tone: Tone } {
  switch (state.state) {
    case 'running':
      return { label: 'Driverul rulează', tone: 'success' };
    case 'starting':
      return { label: 'Driverul pornește...', tone: 'warning' };
    case 'stopping':
      return { label: 'Driverul se oprește...', tone: 'warning' };
    default:
      if (state.driver_lock?.kind === 'held_elsewhere') return { label: EARLIER_DRIVER_FINISHING, tone: 'warning' };
      if (state.driver_lock?.kind === 'unavailable') return { label: 'Driver oprit', tone: 'danger' };
      if (state.reason?.kind === 'failed') return { label: 'Driverul s-a oprit cu eroare', tone: 'danger' };
      if (state.reason?.kind === 'needs_configuration') return { label: 'Driverul nu este configurat', tone: 'warning' };
      return { label: 'Driver oprit', tone: 'none' };
  }
}

export function section(config: Config | null | undefined, name: string): Record<string, unknown> {
  const value = config?.[name];
  return isObject(value) ? value : {};
}

export function runModeOf(config: Config): RunMode {
  const run = section(config, 'rulare');
  if (run.embedded === true) return 'embedded';
  if (run.rezident === true) return 'rezident';
  return 'individual';
}

export function isDaisy(config: Config | null | undefined): boolean {
  return section(config, 'echipament').tipEchipament === 'daisy';
}

const DAY_MONTH_YEAR = /^(\d{1,2})\s*[./-]\s*(\d{1,2})\s*[./-]\s*(\d{4})$/;

/**
 * A date as the page shows and takes it, day.month.year whatever the system's locale ("1.3.2026",
 * "01.03.2026"; "/" or "-" between the parts too), as year-month-day; null for anything else,
 * also for a day that the month does not have.
 */
export function parseDayMonthYear(text: string): string | null {
  const match = DAY_MONTH_YEAR.exec(text.trim());
  if (!match) return null;
  const [day, month, year] = [Number(match[1]), Number(match[2]), Number(match[3])];
  const date = new Date(Date.UTC(year, month - 1, day));
  if (year < 1 || date.getUTCFullYear() !== year || date.getUTCMonth() !== month - 1 || date.getUTCDate() !== day) return null;
  const two = (n: number) => String(n).padStart(2, '0');
  return `${String(year).padStart(4, '0')}-${two(month)}-${two(day)}`;
}

/** A date (year-month-day) in the driver's report form: day-month-two-digit year. */
export function reportDate(value: string): string {
  const parts = value.split('-');
  if (parts.length !== 3) return '';
  const [year, month, day] = parts;
  return `${day}-${month}-${year.slice(-2)}`;
}

const DECIMAL_NUMERAL = /^(\d+)(?:[.,](\d+))?$/;

/**
 * An amount of lei as the driver takes it, or null when the text is none. Only a decimal numeral
 * counts (digits, at most one "," or "." and more digits); it is rounded half up to two decimals
 * on its digits, never through a binary number, and must stay above 0; the answer is the
 * rounded value's shortest text with a point ("150,50" gives "150.5").
 */
export function parseAmount(text: string): string | null {
  const match = DECIMAL_NUMERAL.exec(text.trim());
  if (!match) return null;
  const whole = match[1];
  const fraction = match[2] ?? '';
  let cents = BigInt(whole) * 100n + BigInt((fraction + '00').slice(0, 2));
  if (fraction.length > 2 && fraction[2] >= '5') cents += 1n;
  if (cents <= 0n) return null;
  const lei = (cents / 100n).toString();
  const rest = (cents % 100n).toString().padStart(2, '0').replace(/0+$/, '');
  return rest === '' ? lei : `${lei}.${rest}`;
}

/** Network status of a Datecs device (GET "/status/network") with the configured port. */
export function networkDescription(network: unknown, configuredPort: string): string {
  const n = isObject(network) ? network : {};
  const text = (value: unknown) => (typeof value === 'string' ? value.trim() : typeof value === 'number' && value !== 0 ? String(value) : '');
  const address = text(n.ipAddress);
  const mask = text(n.netmask);
  const dhcp = n.dhcpActive === true;
  const pieces: string[] = [];
  const tcp = /^tcp:\/\//i.exec(configuredPort.trim());
  if (address) pieces.push(mask ? `${address} / ${mask}` : address);
  else if (dhcp && tcp) pieces.push(`${configuredPort.trim().slice(tcp[0].length).split(':')[0]}, primită prin DHCP`);
  else if (dhcp) pieces.push('adresă primită prin DHCP');
  const gateway = text(n.gateway);
  if (gateway) pieces.push(`gateway ${gateway}`);
  if (address && dhcp) pieces.push('DHCP');
  const lanPort = text(n.lanPort);
  if (lanPort) pieces.push(`port ${lanPort}`);
  const mac = text(n.macAddress);
  if (mac) pieces.push(`MAC ${/^[0-9a-f]{12}$/i.test(mac) ? mac.match(/../g)!.join(':') : mac}`);
  return pieces.length > 0 ? pieces.join(', ') : '—';
}

/** The last transmission to ANAF, or null for never (no date, or the driver's empty date of year 1). */
export function lastSyncDate(value: unknown): string | null {
  if (typeof value !== 'string' || value.trim() === '' || /^0*1-/.test(value.trim())) return null;
  return value.trim().replace('T', ' ').replace('Z', '').slice(0, 16);
}

/** A relative receipts directory joined to the working directory, as the driver resolves it. */
export function receiptsDirectory(directory: string, workingDirectory: string): string {
  if (directory === '' || workingDirectory === '') return directory;
  if (/^[\\/]/.test(directory) || /^[A-Za-z]:[\\/]/.test(directory)) return directory;
  const separator = workingDirectory.includes('\\') && !workingDirectory.includes('/') ? '\\' : '/';
  const relative = directory.replace(/^\.[\\/]/, '');
  const base = workingDirectory.endsWith(separator) ? workingDirectory.slice(0, -1) : workingDirectory;
  return `${base}${separator}${relative}`;
}

const MAC_PROTECTED = [/^\/Users\/[^/]+\/(Downloads|Desktop|Documents)(\/|$)/, /^\/Users\/[^/]+\/Library\/Mobile Documents(\/|$)/, /^\/Volumes\//];

/**
 * The note under a directory field. Only a macOS desktop asks again for folders it protects
 * after each update of the application; elsewhere there is none.
 */
export function folderWarning(path: string, platform: string = typeof navigator === 'undefined' ? '' : navigator.userAgent): string | null {
  if (!/Macintosh|Mac OS X/.test(platform) || !MAC_PROTECTED.some((p) => p.test(path.trim()))) return null;
  return 'macOS cere din nou permisiunea pentru acest director după fiecare actualizare a aplicației. Alegeți un director în afara folderelor Descărcări, Birou, Documente, iCloud Drive și a altor volume.';
}

export type LogLevel = 'error' | 'warning' | 'info';

/** A log line's level by whole words, in any case. */
export function logLevel(line: string): LogLevel {
  if (/\b(?:ERR|FTL|PNC|error|fatal)\b/i.test(line)) return 'error';
  if (/\b(?:WRN|warn)\b/i.test(line)) return 'warning';
  return 'info';
}

const EVENT_TONES: Record<string, Tone> = {
  ready: 'success',
  paper_ok: 'success',
  device_ok: 'success',
  paper_out: 'warning',
  paper_low: 'warning',
  cover_open: 'warning',
  receipt_failed: 'danger',
  device_unreachable: 'danger',
};

export function eventTone(event: string): Tone {
  return Object.prototype.hasOwnProperty.call(EVENT_TONES, event) ? EVENT_TONES[event] : 'none';
}

function validDate(time: string | null): Date | null {
  if (!time) return null;
  const date = new Date(time);
  return Number.isNaN(date.getTime()) ? null : date;
}

/** Hour and minute of an event, or nothing. */
export function eventClock(time: string | null): string {
  const date = validDate(time);
  return date ? date.toLocaleTimeString('ro-RO', { hour: '2-digit', minute: '2-digit' }) : '';
}

/** Day, month, hour, minute and second of an event, or nothing. */
export function eventStamp(time: string | null): string {
  const date = validDate(time);
  return date
    ? date.toLocaleString('ro-RO', { day: '2-digit', month: '2-digit', hour: '2-digit', minute: '2-digit', second: '2-digit' })
    : '';
}

/** The "receipt" entry of an event's fields, as text, when it has one. */
export function eventReceipt(fields: Record<string, unknown>): string {
  const receipt = fields.receipt;
  if (receipt === undefined || receipt === null || receipt === '') return '';
  return typeof receipt === 'string' ? receipt : JSON.stringify(receipt);
}
