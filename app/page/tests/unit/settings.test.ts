import { describe, expect, test } from 'vitest';
import { ConnectionForm, tcpParts, type FormHooks } from '../../src/lib/settings/connection-form.svelte';
import { limitsText, wholeNumber } from '../../src/lib/settings/fields';
import { choosePayment, defaultMapping, paymentRows } from '../../src/lib/settings/payments';
import { SetupWizard } from '../../src/lib/settings/setup-wizard.svelte';
import type { DetectedDevice } from '../../src/lib/services/types';
import { FakeApi, fails } from './fake-api';

describe('number fields hold whole numbers', () => {
  test.each([
    ['', false, 0],
    ['  ', false, 0],
    ['42', false, 42],
    ['-3', false, -3],
    ['1.5', false, null],
    ['1e3', false, null],
    ['12', true, null],
    ['99999999999999999999', false, null],
  ])('%j (unreadable %s) stores %s', (text, unreadable, stored) => {
    expect(wholeNumber(text, unreadable)).toBe(stored);
  });

  test('the limits a field shows', () => {
    expect(limitsText(5, 120)).toBe('Introduceți un număr întreg între 5 și 120.');
    expect(limitsText(1)).toBe('Introduceți un număr întreg, cel puțin 1.');
  });
});

describe('payments', () => {
  test('the default list maps the nine names to 0-8; rows follow the positions', () => {
    expect(defaultMapping().map((e) => `${e.pozitie}:${e.modalitate}`)).toEqual([
      '0:NUMERAR', '1:CARD', '2:CREDIT', '3:TICHETE_MASA', '4:TICHETE_VALORICE', '5:VOUCHER', '6:PLATA_MODERNA', '7:CARD_AVANS_NUMERAR', '8:ALTE_METODE',
    ]);
    expect(paymentRows([{ modalitate: 'CARD', pozitie: 2 }, { modalitate: 'NUMERAR', pozitie: 0 }]).map((e) => e.pozitie)).toEqual([0, 2]);
  });

  test('choosing on an empty mapping fills it with the default list first', () => {
    const next = choosePayment([], 3, 'CARD');
    expect(next).toHaveLength(9);
    expect(next[3]).toEqual({ modalitate: 'CARD', pozitie: 3 });
    expect(next[1]).toEqual({ modalitate: 'CARD', pozitie: 1 });
  });
});

describe('connection form', () => {
  const hooks = (seen: string[] = []): FormHooks => ({
    prepare: async () => void seen.push('prepare'),
    release: async (ok) => void seen.push(`release ${ok}`),
    verified: (d) => void seen.push(`verified ${d.port}`),
    changed: () => void seen.push('changed'),
  });

  test.each([
    ['tcp://192.168.1.50', 'tcp', '192.168.1.50', 3999],
    ['TCP://10.0.0.9:4000', 'tcp', '10.0.0.9', 4000],
    ['tcp://10.0.0.9:x', 'tcp', '10.0.0.9', 3999],
    ['/dev/ttyUSB0', 'serial', '', 3999],
  ])('initial port %s', (port, kind, host, tcpPort) => {
    const form = new ConnectionForm(new FakeApi().api, hooks(), { port, type: 'datecs', baudRate: 9600 });
    expect([form.kind, form.ipAddress, form.tcpPort]).toEqual([kind, host, tcpPort]);
    expect(form.serialPort).toBe(kind === 'serial' ? port : '');
    expect(form.status.title).toBe('Casa nu a fost încă verificată');
  });

  test('tcpParts', () => {
    expect(tcpParts('tcp://1.2.3.4:')).toEqual({ host: '1.2.3.4', port: 3999 });
  });

  test('a failed verification is released as failed, a failed prepare too', async () => {
    const seen: string[] = [];
    const fake = new FakeApi({ driver_verify: { ok: false, error: 'Echipamentul nu raspunde' } });
    const form = new ConnectionForm(fake.api, hooks(seen), { port: 'COM1', type: 'datecs', baudRate: 115200 });
    await form.verify();
    expect(form.status).toEqual({ kind: 'danger', title: 'Casa nu a răspuns', detail: 'Echipamentul nu raspunde' });
    const stopping = new ConnectionForm(fake.api, { ...hooks(seen), prepare: async () => Promise.reject(new Error('Driverul nu s-a oprit')) }, null);
    await stopping.detect();
    expect(stopping.status).toEqual({ kind: 'danger', title: 'Casa nu a fost găsită', detail: 'Driverul nu s-a oprit' });
    expect(seen).toEqual(['prepare', 'release false', 'release false']);
    expect(fake.commands()).toEqual(['driver_verify']);
  });

  test('the connected status follows the host while resting', () => {
    const form = new ConnectionForm(new FakeApi().api, hooks(), { port: 'COM1', type: 'datecs', baudRate: 115200 }, { model: 'FP-700', serial_number: 'DT1' });
    expect(form.status).toEqual({ kind: 'success', title: 'Casa e conectată la driver', detail: 'FP-700 · seria DT1 · COM1' });
    form.follow(null);
    expect(form.status.title).toBe('Casa nu a fost încă verificată');
    form.status = { kind: 'danger', title: 'Casa nu a răspuns' };
    form.follow({ model: 'FP-700', serial_number: null });
    expect(form.status.title).toBe('Casa nu a răspuns');
  });
});

describe('setup assistant', () => {
  const DEVICE: DetectedDevice = { port: 'tcp://192.168.1.50:3999', equipment_type: 'datecs', baud_rate: 115200, model: 'FP-700', serial_number: 'DT1' };
  const hooks = { prepare: async () => undefined, release: async () => undefined };

  test.each([
    [{ echipament: { port: 'COM2', tipEchipament: 'daisy', baudRate: 0 }, rulare: { rezident: false, embedded: false } }, { port: 'COM2', type: 'daisy', baudRate: 115200 }, 'rezident', 'bonuri'],
    [{ echipament: { port: '' }, rulare: { embedded: true, directorBonuri: 'in' } }, null, 'embedded', 'in'],
  ])('opening reads the saved connection and mode', async (config, initial, mode, directory) => {
    const wizard = new SetupWizard(new FakeApi({ driver_config_get: { ok: true, config } }).api, hooks);
    await wizard.open();
    expect([wizard.initial, wizard.mode, wizard.directory, wizard.read]).toEqual([initial, mode, directory, true]);
  });

  test('a failed read shows its text and the form still appears', async () => {
    const wizard = new SetupWizard(new FakeApi({ driver_config_get: { ok: false } }).api, hooks);
    await wizard.open();
    expect(wizard.error).toBe('Configurația nu a putut fi citită.');
    expect(wizard.read).toBe(true);
  });

  test('leaving the run-mode step reads again and writes the device and the mode; a refusal stays', async () => {
    const disk = { versiune: 12, echipament: { port: 'COM1', numarOperator: 3 }, rulare: { rezident: false, embedded: true, directorBonuri: 'vechi', httpPort: 9000 } };
    const fake = new FakeApi({ driver_config_get: () => ({ ok: true, config: structuredClone(disk) }), driver_config_set: { ok: false } });
    const wizard = new SetupWizard(fake.api, hooks);
    await wizard.open();
    wizard.step = 1;
    await wizard.next();
    expect(wizard.step).toBe(1);
    wizard.verified(DEVICE);
    await wizard.next();
    wizard.mode = 'rezident';
    wizard.directory = '  /srv/bonuri ';
    await wizard.next();
    expect(wizard.step).toBe(2);
    expect(wizard.error).toBe('Configurația nu a putut fi salvată.');
    fake.script.driver_config_set = { ok: true };
    await wizard.next();
    expect(wizard.step).toBe(3);
    expect(fake.calls.at(-1)!.args.config).toEqual({
      versiune: 12,
      echipament: { port: 'tcp://192.168.1.50:3999', numarOperator: 3, tipEchipament: 'datecs', baudRate: 115200 },
      rulare: { rezident: true, embedded: false, directorBonuri: '/srv/bonuri', httpPort: 9000 },
    });
    wizard.back();
    expect(wizard.step).toBe(3);
  });

  test('"changed" forgets the device; "individual" keeps the directory; a failed chooser is the error', async () => {
    const fake = new FakeApi({ driver_config_get: { ok: true, config: { rulare: { directorBonuri: 'b' } } }, driver_config_set: { ok: true }, pick_directory: fails('Fereastra de alegere nu a putut fi deschisă: x') });
    const wizard = new SetupWizard(fake.api, hooks);
    await wizard.open();
    wizard.verified(DEVICE);
    wizard.changed();
    expect(wizard.device).toBeNull();
    await wizard.pickDirectory();
    expect(wizard.error).toBe('Fereastra de alegere nu a putut fi deschisă: x');
    wizard.verified(DEVICE);
    wizard.mode = 'individual';
    wizard.directory = '';
    wizard.step = 2;
    expect(wizard.canContinue).toBe(true);
    expect(await wizard.save()).toBe(true);
    expect((fake.calls.at(-1)!.args.config as { rulare: unknown }).rulare).toEqual({ directorBonuri: 'b', rezident: false, embedded: false });
  });
});
