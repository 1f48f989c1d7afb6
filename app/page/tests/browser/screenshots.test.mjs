// Screenshots of every section and of the page's dialogs, light and dark, kept under
// test-artifacts/page in the build folder for a look by eye.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { baseScript, configAnswer, fullConfig, launch, openPage, screenshot, STOPPED } from './support.mjs';

let env;
before(async () => (env = await launch()));
after(() => env.close());

const SECTIONS = [
  ['acasa', 'Acasă'], ['operatiuni', 'Operațiuni'], ['jurnale', 'Jurnale'], ['setari', 'Setări'], ['echipament', 'Echipament'],
  ['rulare', 'Rulare'], ['general', 'General'], ['plati', 'Plăți'], ['tva', 'Cote TVA'], ['raport-z', 'Raport Z și XML'],
  ['cloud', 'Cloud'], ['aplicatie', 'Aplicație'],
];

const LOG = [
  '2026-03-15T08:00:00+02:00 INF Morvane versiune 2.0.1',
  '2026-03-15T08:00:01+02:00 INF Pornire driver morvane v2.0.1 in modul rezident',
  '2026-03-15T08:00:02+02:00 INF API-ul aplicatiei Morvane pornit pe 127.0.0.1:40001',
  '2026-03-15T09:12:40+02:00 WRN Hartia se termina',
  '2026-03-15T09:30:05+02:00 ERR Bonul bon_0042.inp nu a fost tiparit: linia 3 nu este valida',
  '2026-03-15T09:31:00+02:00 INF Bonul bon_0043.inp a fost tiparit',
];

async function richPage(theme, fragment) {
  const config = fullConfig();
  config.rulare.httpServerActiv = true;
  config.cloud = { active: true, enrollmentUUID: '6f1c2a7e-3b44-4f0a-9e61-2d8c5b7a9f10' };
  const script = baseScript({
    driver_config_get: { value: { ...configAnswer(), config } },
    driver_ports: { value: { ok: true, ports: ['/dev/ttyUSB0', '/dev/ttyS0'], configured_port: 'tcp://192.168.1.50:3999' } },
    driver_logs: { value: LOG },
    device: {
      '/status/lastsync': { value: { status: 200, body: { success: true, content: { lastSyncDate: '2026-03-14T21:05:09Z', lastSyncZNum: 412, lastSyncState: 'TRIMIS' } } } },
      '/status': { value: { status: 200, body: { success: true, content: { name: 'FP-700', serialNumber: 'DT654321', firmwareRevision: '1.00RO', firmwareDate: '12.03.2024', currentDate: '2026-03-15 10:20:30', isZReportRequired: false, isFiscalized: true, ecrMode: 'Vânzare', firm: { fiscalNumber: '4400123456', cif: 'RO12345678' } } } } },
      '/status/network': { value: { status: 200, body: { success: true, content: { macAddress: '001A2B3C4D5E', dhcpActive: false, ipAddress: '192.168.1.50', netmask: '255.255.255.0', gateway: '192.168.1.1', lanPort: 3999 } } } },
    },
  });
  const page = await openPage(env, { theme, fragment, script });
  const events = [
    { event: 'ready', message: 'Driverul rulează.', time: '2026-03-15T06:00:02Z', fields: {} },
    { event: 'paper_low', message: 'Hârtia se termină.', time: '2026-03-15T07:12:40Z', fields: {} },
    { event: 'receipt_failed', message: 'Linia 3 nu este validă', time: '2026-03-15T07:30:05Z', fields: { receipt: 'bon_0042.inp', source: 'scan' } },
  ];
  for (const e of events) await page.fake.emit('driver://event', e);
  await page.fake.emit('update://available', { current_version: '2.0.1', available: true, version: '2.1.0', notes: null, date: null });
  return page;
}

for (const theme of ['light', 'dark']) {
  test(`every section, ${theme}`, async () => {
    const page = await richPage(theme, 'acasa');
    assert.equal(await page.locator('#app').getAttribute('data-theme'), theme);
    const nav = page.getByRole('navigation');
    for (const [id, label] of SECTIONS.filter(([id]) => id !== 'setari')) {
      if (!(await nav.getByRole('button', { name: label, exact: true }).count())) await nav.getByRole('button', { name: 'Setări' }).click();
      await nav.getByRole('button', { name: label, exact: true }).click();
      await page.locator('h1', { hasText: label }).waitFor();
      if (id === 'jurnale') {
        await screenshot(page, `${theme}-${id}-evenimente`);
        await page.getByRole('tab', { name: 'Jurnalul driverului' }).click();
      }
      await screenshot(page, `${theme}-${id}`, { whole: id !== 'jurnale' });
    }
    await page.finish();
    // The group's own entry is reached only through the address.
    const group = await richPage(theme, 'setari');
    await group.locator('h1', { hasText: 'Setări' }).waitFor();
    await screenshot(group, `${theme}-setari`);
    await group.finish();
  });

  test(`dialogs, notices and the splash, ${theme}`, async () => {
    const page = await richPage(theme, 'acasa');
    await page.getByRole('button', { name: /Raport Z/ }).click();
    await screenshot(page, `${theme}-dialog-raport-z`);
    await page.keyboard.press('Escape');
    await page.getByRole('button', { name: /Depunere numerar/ }).click();
    await page.getByLabel('Suma (lei)').fill('150,5');
    await screenshot(page, `${theme}-dialog-depunere`);
    await page.keyboard.press('Escape');
    await page.getByRole('button', { name: /Raport X/ }).click();
    await page.getByText('Raport X: gata.').waitFor();
    await page.getByRole('navigation').getByRole('button', { name: 'Operațiuni' }).click();
    await page.getByRole('button', { name: 'Raport X' }).click();
    await page.getByText('Raport X: gata.').waitFor();
    await screenshot(page, `${theme}-operatiuni-rezultat`);
    await page.getByRole('button', { name: 'Citește de pe casă' }).click();
    await page.getByText('Rețea').waitFor();
    await screenshot(page, `${theme}-operatiuni-informatii`, { whole: true });
    await page.finish();

    const stopped = await openPage(env, {
      theme,
      script: baseScript({
        driver_status: { value: { state: 'stopped', reason: { kind: 'failed', code: 1, message: 'Problema la conectarea dispozitivului: dial tcp 192.168.1.50:3999: i/o timeout' } } },
        driver_start: { error: 'Asistentul folosește casa. Driverul poate porni după ce se termină.' },
      }),
    });
    await stopped.getByRole('button', { name: /Deschide sertarul/ }).click();
    await stopped.getByRole('dialog', { name: 'Driverul e oprit' }).waitFor();
    await screenshot(stopped, `${theme}-dialog-driver-oprit`);
    await stopped.getByRole('button', { name: 'Renunță' }).click();
    await screenshot(stopped, `${theme}-notificare-pornire`);
    await stopped.finish();

    const individual = await openPage(env, { theme, fragment: 'asistent', script: baseScript({ driver_status: { value: STOPPED }, driver_config_get: { value: configAnswer({ mode: 'individual' }) } }) });
    await screenshot(individual, `${theme}-asistent`);
    await individual.getByRole('button', { name: 'Închide asistentul' }).click();
    await screenshot(individual, `${theme}-mod-individual`);
    await individual.finish();

    const splash = await openPage(env, { theme, wait: false, script: baseScript({ driver_status: { hold: 'never' } }) });
    await splash.locator('.splash').getByText('Se pornește Morvane...').waitFor();
    await screenshot(splash, `${theme}-splash`);
    await splash.finish();
  });
}
