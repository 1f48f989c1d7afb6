import { describe, expect, test } from 'vitest';
import {
  eventTone,
  folderWarning,
  lastSyncDate,
  logLevel,
  networkDescription,
  parseAmount,
  receiptsDirectory,
  parseDayMonthYear,
  reportDate,
  runModeOf,
  stateLabel,
} from '../../src/lib/services/formatters';

describe('formatters', () => {
  test.each([
    ['2026-03-15', '15-03-26'],
    ['2026-03-01', '01-03-26'],
    ['1999-12-31', '31-12-99'],
    ['', ''],
    ['2026-03', ''],
    ['15.03.2026', ''],
  ])('report date %j', (value, expected) => expect(reportDate(value)).toBe(expected));

  test.each([
    ['15.03.2026', '2026-03-15'],
    [' 1.3.2026 ', '2026-03-01'],
    ['01/03/2026', '2026-03-01'],
    ['29-02-2028', '2028-02-29'],
    ['29.02.2026', null],
    ['31.04.2026', null],
    ['0.03.2026', null],
    ['15.13.2026', null],
    ['15.03.26', null],
    ['2026-03-15', null],
    ['03/15/2026', null],
    ['', null],
  ])('a date typed as %j is %j', (text, expected) => expect(parseDayMonthYear(text)).toBe(expected));

  test.each([
    ['12,345', '12.35'],
    ['1,005', '1.01'],
    ['150,5', '150.5'],
    ['150.50', '150.5'],
    [' 100 ', '100'],
    ['100,00', '100'],
    ['0,005', '0.01'],
    ['007', '7'],
    ['0,999', '1'],
    ['99999999999999999,995', '100000000000000000'],
    ['0,00', null],
    ['0', null],
    ['0,004', null],
    ['abc', null],
    ['', null],
    ['1e3', null],
    ['0x10', null],
    ['-5', null],
    ['+5', null],
    ['1,2,3', null],
    ['1.2.3', null],
    ['1 000', null],
    ['Infinity', null],
    ['NaN', null],
    [',5', null],
    ['5,', null],
  ])('amount %j', (text, expected) => expect(parseAmount(text)).toBe(expected));

  test.each([
    ['address and mask, DHCP, gateway, port, MAC as pairs',
      { ipAddress: '192.168.1.50', netmask: '255.255.255.0', gateway: '192.168.1.1', dhcpActive: true, lanPort: 3999, macAddress: '001A2B3C4D5E' }, '',
      '192.168.1.50 / 255.255.255.0, gateway 192.168.1.1, DHCP, port 3999, MAC 00:1A:2B:3C:4D:5E'],
    ['address alone, a MAC that is not twelve digits kept', { ipAddress: '10.0.0.2', macAddress: '00-1A-2B' }, '', '10.0.0.2, MAC 00-1A-2B'],
    ['no address, DHCP, a tcp:// port', { dhcpActive: true, gateway: '10.0.0.1' }, 'TCP://10.0.0.9:3999', '10.0.0.9, primită prin DHCP, gateway 10.0.0.1'],
    ['no address, DHCP, a serial port', { dhcpActive: true }, '/dev/ttyUSB0', 'adresă primită prin DHCP'],
    ['no address, no DHCP', { dhcpActive: false, ipAddress: '' }, 'tcp://10.0.0.9', '—'],
    ['nothing at all', null, '', '—'],
  ])('network: %s', (_name, network, port, expected) => expect(networkDescription(network, port)).toBe(expected));

  test.each([
    ['0001-01-01T00:00:00Z', null],
    [undefined, null],
    ['', null],
    ['2026-03-14T21:05:09Z', '2026-03-14 21:05'],
    ['2026-03-14T21:05:09+02:00', '2026-03-14 21:05'],
  ])('last transmission %j', (value, expected) => expect(lastSyncDate(value)).toBe(expected));

  test.each([
    ['bonuri', '/home/casier/.local/share/Morvane', '/home/casier/.local/share/Morvane/bonuri'],
    ['./bonuri', '/home/casier/Morvane', '/home/casier/Morvane/bonuri'],
    ['.\\bonuri', 'C:\\Users\\casier\\Morvane', 'C:\\Users\\casier\\Morvane\\bonuri'],
    ['bonuri', 'C:\\Users\\casier\\Morvane\\', 'C:\\Users\\casier\\Morvane\\bonuri'],
    ['bonuri', 'C:/Users/casier\\Morvane', 'C:/Users/casier\\Morvane/bonuri'],
    ['/srv/bonuri', '/home/casier/Morvane', '/srv/bonuri'],
    ['D:\\bonuri', 'C:\\Morvane', 'D:\\bonuri'],
    ['\\\\server\\bonuri', 'C:\\Morvane', '\\\\server\\bonuri'],
    ['', '/home/casier/Morvane', ''],
    ['bonuri', '', 'bonuri'],
  ])('receipts folder %j in %j', (dir, wd, expected) => expect(receiptsDirectory(dir, wd)).toBe(expected));

  test('the folder warning is never shown on Linux', () => {
    const linux = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15';
    expect(folderWarning('/home/casier/Documents/bonuri', linux)).toBeNull();
    expect(folderWarning('/Users/casier/Documents/bonuri', linux)).toBeNull();
    const mac = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15';
    expect(folderWarning('/Users/casier/Documents/bonuri', mac)).toMatch(/^macOS cere din nou/);
    expect(folderWarning('/Users/casier/Morvane/bonuri', mac)).toBeNull();
  });

  test.each([
    ['2026-03-15 WRN hârtia se termină', 'warning'],
    ['wrn: lowercase', 'warning'],
    ['Warn about something', 'warning'],
    ['warning: not the whole word', 'info'],
    ['ERR cannot open port', 'error'],
    ['x Fatal y', 'error'],
    ['FTL', 'error'],
    ['PNC HTTP Handler Panic', 'error'],
    ['3 errors counted', 'info'],
    ['ERROR: upper case', 'error'],
    ['ERRNO 5', 'info'],
    ['INF Pornire driver', 'info'],
    ['WRN then ERR on one line', 'error'],
  ])('log level of %j', (line, level) => expect(logLevel(line)).toBe(level));

  test.each([
    [{ state: 'running', mode: null, http_port: null, model: null, serial_number: null, app_port: null }, 'Driverul rulează', 'success'],
    [{ state: 'starting' }, 'Driverul pornește...', 'warning'],
    [{ state: 'stopping' }, 'Driverul se oprește...', 'warning'],
    [{ state: 'stopped', reason: { kind: 'failed', code: 1, message: 'x' } }, 'Driverul s-a oprit cu eroare', 'danger'],
    [{ state: 'stopped', reason: { kind: 'needs_configuration' } }, 'Driverul nu este configurat', 'warning'],
    [{ state: 'stopped', reason: { kind: 'requested' } }, 'Driver oprit', 'none'],
    [{ state: 'stopped', reason: null }, 'Driver oprit', 'none'],
  ] as const)('state %j', (state, label, tone) => expect(stateLabel(state as never)).toEqual({ label, tone }));

  test('run mode: embedded before rezident, else individual', () => {
    expect(runModeOf({ rulare: { embedded: true, rezident: true } })).toBe('embedded');
    expect(runModeOf({ rulare: { embedded: false, rezident: true } })).toBe('rezident');
    expect(runModeOf({ rulare: { rezident: 'true' } })).toBe('individual');
    expect(runModeOf({})).toBe('individual');
  });

  test('event tones', () => {
    expect(['ready', 'paper_ok', 'device_ok'].map(eventTone)).toEqual(['success', 'success', 'success']);
    expect(['paper_out', 'paper_low', 'cover_open'].map(eventTone)).toEqual(['warning', 'warning', 'warning']);
    expect(['receipt_failed', 'device_unreachable'].map(eventTone)).toEqual(['danger', 'danger']);
    expect(['stopping', 'constructor', 'toString'].map(eventTone)).toEqual(['none', 'none', 'none']);
  });
});
