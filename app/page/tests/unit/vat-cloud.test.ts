import { describe, expect, test } from 'vitest';
import { ConfigStore } from '../../src/lib/services/config-store.svelte';
import { cloudConditions, CloudEnrolment } from '../../src/lib/settings/cloud.svelte';
import { fixedGroups, programmingAllowed, ratesOf, remainingText, validRate, type VatAnswer } from '../../src/lib/settings/vat';
import { FakeApi, fails } from './fake-api';

const answer = (more: Partial<VatAnswer> = {}, states: string[] = ['taxable', 'taxable', 'taxable', 'disabled', 'disabled']): VatAnswer => ({
  vats: [
    ...['A', 'B', 'C', 'D', 'E'].map((group, i) => ({ group, value: ['19.00', '9.00', '5.00', '0.00', '0.00'][i], state: states[i] })),
    { group: 'F', value: '0.00', state: 'non_taxable' },
  ],
  remainingChanges: 48,
  zReportRequired: false,
  vatRegistered: true,
  ...more,
});
const START = ['19.00', '9.00', '5.00', '', ''];

describe('VAT rates', () => {
  test.each([
    ['19.0', true], ['5.00', true], ['19', true], ['', true], [' 9 ', true], ['0', true],
    ['11.5', false], ['100', false], ['cinci', false], ['5.', false], ['5.000', false], ['-5', false], ['5,00', false],
  ])('%j is valid: %s', (text, valid) => {
    expect(validRate(text)).toBe(valid);
  });

  test.each([
    ['a changed rate', ['21', '9.00', '5.00', '', ''], answer(), false, true],
    ['the current rates', START, answer(), false, false],
    ['the current rates with blanks around', [' 19.00 ', '9.00', '5.00', ' ', ''], answer(), false, false],
    ['an invalid rate beside a change', ['21', '11.5', '5.00', '', ''], answer(), false, false],
    ['while an operation runs', ['21', '9.00', '5.00', '', ''], answer(), true, false],
    ['a Z report required', ['21', '9.00', '5.00', '', ''], answer({ zReportRequired: true }), false, false],
    ['a firm that is not VAT-registered', ['21', '9.00', '5.00', '', ''], answer({ vatRegistered: false }), false, false],
    ['an exempt C', ['21', '9.00', '', '', ''], answer({}, ['taxable', 'taxable', 'exempt', 'disabled', 'disabled']), false, false],
  ])('programming with %s: %s', (_n, inputs, vat, running, allowed) => {
    expect(programmingAllowed(vat, inputs, running)).toBe(allowed);
  });

  test('an exempt C is named; F beyond the five is not', () => {
    expect(fixedGroups(answer({}, ['taxable', 'taxable', 'exempt', 'non_taxable', 'disabled'])).map((g) => g.group)).toEqual(['C', 'D']);
    expect(fixedGroups(answer())).toEqual([]);
  });

  test('the rates sent and the programmings left', () => {
    expect(ratesOf([' 21 ', '9.00', '', '0', ' '])).toEqual(['21', '9.00', 'disabled', '0', 'disabled']);
    expect(remainingText(answer())).toBe('48');
    expect(remainingText(answer({ remainingChanges: undefined, vatChanges: 7 }))).toBe('7');
    expect(remainingText(answer({ remainingChanges: undefined }))).toBe('—');
  });
});

describe('cloud enrolment', () => {
  test.each([
    [{ echipament: { tipEchipament: 'datecs' }, rulare: { rezident: true } }, [true, true]],
    [{ echipament: { tipEchipament: 'daisy' }, rulare: { embedded: true } }, [false, true]],
    [{ echipament: { tipEchipament: 'datecs' }, rulare: { rezident: false, embedded: false } }, [true, false]],
  ])('conditions of %j', (config, met) => {
    expect(cloudConditions(config).map((c) => [c.label, c.met])).toEqual([['Casă Datecs', met[0]], ['Mod rezident sau embedded', met[1]]]);
  });

  const hooks = (asked: string[]) => ({
    isRunning: () => asked.at(-1) !== 'stop',
    stopAndWait: async () => void asked.push('stop'),
    start: async () => (asked.push('start'), true),
    onSavedMode: () => undefined,
  });

  async function setup(enroll: unknown) {
    const fake = new FakeApi({ driver_cloud_enroll: enroll });
    const asked: string[] = [];
    const store = new ConfigStore(fake.api, hooks(asked));
    await store.load();
    const enrolment = new CloudEnrolment(fake.api, store);
    return { fake, asked, store, enrolment };
  }

  test('the button needs the conditions, an input and no unsaved changes', async () => {
    const { store, enrolment } = await setup({ ok: true });
    expect(enrolment.allowed).toBe(false);
    enrolment.input = '   ';
    expect(enrolment.allowed).toBe(false);
    enrolment.input = ' ABC123 ';
    expect(enrolment.allowed).toBe(true);
    expect(enrolment.reason).toBe('');
    store.setValue('rulare', 'httpPort', 1);
    expect(enrolment.allowed).toBe(false);
    expect(enrolment.reason).toBe('Salvați întâi modificările.');
    store.setValue('echipament', 'tipEchipament', 'daisy');
    expect(enrolment.reason).toBe('Îndepliniți întâi condițiile de mai sus.');
  });

  test('a success stops the driver, enrols with the trimmed code, reads the configuration again and starts the driver', async () => {
    const { fake, asked, enrolment } = await setup({ ok: true, warning: 'Ceasul casei difera de cel al calculatorului.' });
    enrolment.input = ' ABC123 ';
    fake.calls.length = 0;
    await enrolment.enroll();
    expect(asked).toEqual(['stop', 'start']);
    expect(fake.calls.map((c) => [c.command, c.args])).toEqual([
      ['driver_cloud_enroll', { code: 'ABC123', uuid: null }],
      ['driver_config_get', {}],
    ]);
    expect(enrolment.input).toBe('');
    expect(enrolment.result).toEqual({ success: true, text: 'Echipamentul a fost înrolat în Morvane Cloud. Ceasul casei difera de cel al calculatorului.' });
    expect(enrolment.running).toBe(false);
  });

  test.each([
    [{ ok: false, error: 'Inrolarea Cloud a esuat: cod expirat' }, 'Inrolarea Cloud a esuat: cod expirat'],
    [{ ok: false }, 'Înrolarea nu a reușit.'],
    [fails('Opriți driverul înainte: casa poate fi folosită de un singur program odată.'), 'Opriți driverul înainte: casa poate fi folosită de un singur program odată.'],
  ])('a failure shows its text and the driver is resumed', async (enroll, text) => {
    const { fake, asked, enrolment } = await setup(enroll);
    enrolment.kind = 'uuid';
    enrolment.input = 'u-1';
    await enrolment.enroll();
    expect(enrolment.result).toEqual({ success: false, text });
    expect(asked).toEqual(['stop', 'start']);
    expect(fake.calls.find((c) => c.command === 'driver_cloud_enroll')!.args).toEqual({ code: null, uuid: 'u-1' });
    expect(enrolment.input).toBe('u-1');
  });
});
