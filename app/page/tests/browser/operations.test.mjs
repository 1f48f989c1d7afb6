// The operations view in the browser: its requests, Daisy's buttons, the periodic report and
// export bounds, the cash amount, the three reads of the device's information.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { baseScript, configAnswer, launch, openPage, STOPPED, until } from './support.mjs';

let env;
before(async () => (env = await launch()));
after(() => env.close());

const sent = async (page) => (await page.fake.requests()).filter((r) => r.path !== '/status/lastsync');
const open = (script) => openPage(env, { fragment: 'operatiuni', script });
const result = (page) => page.locator('[data-testid=result]');

const STATUS = { name: 'FP-700', serialNumber: 'DT654321', firmwareRevision: '1.00RO', firmwareDate: '12.03.2024', currentDate: '2026-03-15 10:20:30', isZReportRequired: true, isFiscalized: true, ecrMode: 'Vânzare', firm: { fiscalNumber: '4400123456', cif: '' } };
const LASTSYNC = { lastSyncDate: '2026-03-14T21:05:09Z', lastSyncZNum: 412, lastSyncState: 'TRIMIS' };
const NETWORK = { macAddress: '001A2B3C4D5E', dhcpActive: true, ipAddress: '192.168.1.50', netmask: '255.255.255.0', gateway: '192.168.1.1', lanPort: 3999 };
const ok = (content) => ({ value: { status: 200, body: { success: true, content } } });
const infoScript = (type) => baseScript({
  driver_config_get: { value: configAnswer({ type }) },
  device: { '/status': ok(STATUS), '/status/lastsync': ok(LASTSYNC), '/status/network': ok(NETWORK) },
});

test('the reports: Daisy has two more; X, Z after its confirmation and the departments report', async () => {
  const datecs = await open();
  for (const name of ['Raport Z PLU', 'Raport X pe operatori']) assert.equal(await datecs.getByRole('button', { name }).count(), 0);
  await datecs.getByRole('button', { name: 'Raport pe departamente' }).click();
  await result(datecs).getByText('Raport pe departamente: gata.').waitFor();
  await datecs.getByRole('button', { name: 'Raport Z', exact: true }).click();
  const dialog = datecs.getByRole('dialog', { name: 'Raport Z' });
  await dialog.getByRole('button', { name: 'Renunță' }).click();
  assert.deepEqual((await sent(datecs)).map((r) => r.path), ['/reports/departments']);
  await datecs.getByRole('button', { name: 'Raport Z', exact: true }).click();
  await dialog.getByRole('button', { name: 'Tipărește raportul Z' }).click();
  await result(datecs).getByText('Raport Z: gata.').waitFor();
  await datecs.finish();

  const daisy = await open(baseScript({ driver_config_get: { value: configAnswer({ type: 'daisy', port: '/dev/ttyUSB0' }) } }));
  await daisy.getByRole('button', { name: 'Raport Z PLU' }).click();
  await result(daisy).getByText('Raport Z PLU: gata.').waitFor();
  await daisy.getByRole('button', { name: 'Raport X pe operatori' }).click();
  await result(daisy).getByText('Raport X pe operatori: gata.').waitFor();
  assert.deepEqual((await sent(daisy)).map((r) => `${r.method} ${r.path}`), ['POST /reports/plu', 'POST /reports/operators']);
  await daisy.finish();
});

test('a periodic report by dates from 1 to 15 March 2026 sends 01-03-26 and 15-03-26; changing the interval empties the bounds', async () => {
  const page = await open();
  const print = page.getByRole('button', { name: 'Tipărește raportul' });
  const periodic = page.getByRole('region', { name: 'Rapoarte periodice' });
  assert.ok(await print.isDisabled());
  await periodic.getByText('Completați numerele de raport Z „De la” și „Până la”.').waitFor();
  await periodic.getByLabel('De la').fill('3');
  await periodic.getByLabel('Până la').fill(' 7 ');
  assert.ok(await print.isEnabled());
  await periodic.getByLabel('Intervalul').selectOption('date');
  assert.equal(await periodic.getByLabel('De la').inputValue(), '');
  assert.ok(await print.isDisabled());
  await periodic.getByText('Alegeți datele „De la” și „Până la”.').waitFor();
  await periodic.getByLabel('Raportul').selectOption('detailed');
  // Dates are typed day.month.year; an empty field shows only the form's pattern.
  assert.equal(await periodic.getByLabel('De la').getAttribute('placeholder'), 'zz.ll.aaaa');
  await periodic.getByLabel('De la').fill('1.3.2026');
  assert.ok(await print.isDisabled());
  await periodic.getByLabel('Până la').fill('31.02.2026');
  assert.equal(await periodic.getByLabel('Până la').getAttribute('aria-invalid'), 'true');
  assert.ok(await print.isDisabled(), 'a day the month does not have is no date');
  await periodic.getByLabel('Până la').fill('15.03.2026');
  assert.equal(await periodic.getByLabel('Până la').getAttribute('aria-invalid'), null);
  await print.click();
  await result(page).getByText('Raport detaliat pe perioadă: gata.').waitFor();
  assert.deepEqual((await sent(page)).at(-1), { method: 'POST', path: '/reports/detailed/date', query: [['from', '01-03-26'], ['to', '15-03-26']], body: null });

  await periodic.getByLabel('Intervalul').selectOption('z');
  await periodic.getByLabel('Raportul').selectOption('summary');
  await periodic.getByLabel('De la').fill('3');
  await periodic.getByLabel('Până la').fill('7');
  await print.click();
  await result(page).getByText('Raport sumar pe numere Z: gata.').waitFor();
  assert.deepEqual((await sent(page)).at(-1).query, [['from', '3'], ['to', '7']]);
  assert.equal((await sent(page)).at(-1).path, '/reports/summary/z');
  await page.finish();
});

test('a deposit typed as 150,5 is sent as 150.5 and labelled so; a success empties the amount; a failure keeps it', async () => {
  const page = await open(baseScript({ device: { '/money/withdraw': { value: { status: 400, body: { success: false, errorMessages: [{ message: 'Suma depaseste numerarul din casa' }] } } } } }));
  const cash = page.getByRole('region', { name: 'Numerar și sertar' });
  const button = cash.getByRole('button', { name: 'Depune' });
  await cash.getByText('Introduceți suma în lei.').waitFor();
  await cash.getByLabel('Suma (lei)').fill('0,00');
  assert.ok(await button.isDisabled());
  await cash.getByLabel('Suma (lei)').fill('150,5');
  assert.equal(await cash.getByText('Introduceți suma în lei.').count(), 0);
  await button.click();
  await result(page).getByText('Depunere 150.5 lei: gata.').waitFor();
  assert.deepEqual((await sent(page)).at(-1), { method: 'POST', path: '/money/deposit', query: [['amount', '150.5']], body: null });
  assert.equal(await cash.getByLabel('Suma (lei)').inputValue(), '');

  await cash.getByLabel('Operația').selectOption('withdraw');
  await cash.getByLabel('Suma (lei)').fill('20');
  await cash.getByRole('button', { name: 'Retrage' }).click();
  await result(page).getByText('Retragere 20 lei: nu a reușit').waitFor();
  assert.match(await result(page).innerText(), /Suma depaseste numerarul din casa/);
  assert.equal(await cash.getByLabel('Suma (lei)').inputValue(), '20');

  await cash.getByRole('button', { name: 'Deschide sertarul' }).click();
  await result(page).getByText('Deschiderea sertarului: gata.').waitFor();
  await cash.getByRole('button', { name: 'Potrivește data și ora casei după calculator' }).click();
  await result(page).getByText('Data și ora casei: gata.').waitFor();
  assert.deepEqual((await sent(page)).slice(-2).map((r) => r.path), ['/drawer/open', '/datetime/sync']);
  await page.finish();
});

test('the XML export sends its interval in the body', async () => {
  const page = await open(baseScript({ device: { '/anaf/xml': { value: { status: 400, body: { success: false, errorMessages: [{ message: 'Casa nu a intors fisiere XML pentru intervalul ales.' }] } } } } }));
  const xml = page.getByRole('region', { name: 'Export XML ANAF' });
  assert.match(await xml.innerText(), /Fișierele se salvează în directorul ANAF din Setări > Raport Z și XML\./);
  const button = xml.getByRole('button', { name: 'Exportă' });
  assert.ok(await button.isDisabled());
  await xml.getByLabel('De la').fill('01.02.2026');
  await xml.getByLabel('Până la').fill('28/02/2026');
  await button.click();
  await result(page).getByText('Export XML ANAF: nu a reușit').waitFor();
  assert.deepEqual((await sent(page)).at(-1), { method: 'POST', path: '/anaf/xml', query: [], body: { by: 'date', from: '01-02-26', to: '28-02-26' } });
  await xml.getByLabel('Intervalul').selectOption('z');
  await xml.getByText('Completați numerele de raport Z „De la” și „Până la”.').waitFor();
  await page.finish();
});

test('"Citește de pe casă" reads three times on Datecs, twice on Daisy, and shows the facts', async () => {
  const page = await open(infoScript('datecs'));
  const infoSection = page.getByRole('region', { name: 'Informații casă' });
  await infoSection.getByText('Citiți informațiile ca să vedeți casa, firma și ultima transmitere la ANAF.').waitFor();
  await infoSection.getByRole('button', { name: 'Citește de pe casă' }).click();
  await infoSection.getByText('Rețea').waitFor();
  assert.deepEqual((await page.fake.requests()).slice(-3).map((r) => `${r.method} ${r.path}`), ['GET /status', 'GET /status/lastsync', 'GET /status/network']);
  const facts = await infoSection.locator('dl').innerText();
  for (const line of [
    /Model\s+FP-700/, /Seria\s+DT654321/, /Număr fiscal\s+4400123456/, /CIF\s+—/, /Firmware\s+1\.00RO \(12\.03\.2024\)/,
    /Data și ora casei\s+2026-03-15 10:20:30/, /Mod\s+Vânzare/, /Fiscalizată\s+Da/, /Raport Z necesar\s+Da/,
    /Ultima transmitere ANAF\s+2026-03-14 21:05, Z 412, transmis/,
    /Rețea\s+192\.168\.1\.50 \/ 255\.255\.255\.0, gateway 192\.168\.1\.1, DHCP, port 3999, MAC 00:1A:2B:3C:4D:5E/,
  ]) assert.match(facts, line);
  await result(page).getByText('Informații casă: gata.').waitFor();
  await page.finish();

  const daisy = await open(infoScript('daisy'));
  await daisy.getByRole('button', { name: 'Citește de pe casă' }).click();
  await daisy.getByText('Ultima transmitere ANAF').waitFor();
  const paths = (await daisy.fake.requests()).map((r) => r.path);
  assert.deepEqual(paths.slice(paths.lastIndexOf('/status')), ['/status', '/status/lastsync']);
  assert.equal(await daisy.getByText('Rețea').count(), 0);
  await daisy.finish();
});

test('with the driver stopped the read asks up to three times; declining the first ends it; a failed first read keeps the facts shown', async () => {
  const script = infoScript('datecs');
  script.driver_status = { value: STOPPED };
  script.settings_get.value.settings.autostart_driver = false;
  script.device['/status'] = { sequence: [script.device['/status'], { value: { status: 500, body: '' } }] };
  const page = await open(script);
  const readButton = page.getByRole('button', { name: 'Citește de pe casă' });
  const guard = page.getByRole('dialog', { name: 'Driverul e oprit' });

  await readButton.click();
  await guard.getByRole('button', { name: 'Renunță' }).click();
  assert.deepEqual(await page.fake.requests(), []);
  assert.ok(await readButton.isEnabled());

  await readButton.click();
  for (let i = 0; i < 3; i++) {
    await guard.getByRole('button', { name: 'Pornește pentru operațiune' }).click();
    await until(async () => (await page.fake.requests()).length === i + 1, `read ${i + 1}`);
  }
  await page.getByText('Rețea').waitFor();

  await readButton.click();
  await guard.getByRole('button', { name: 'Pornește pentru operațiune' }).click();
  await result(page).getByText('Informații casă: nu a reușit').waitFor();
  assert.match(await result(page).innerText(), /Casa a răspuns cu eroarea 500\./);
  assert.match(await page.locator('dl').innerText(), /Seria\s+DT654321/);
  assert.ok(!(await page.fake.commands()).includes('driver_start'));
  await page.finish();
});

test('every button is disabled while an operation runs; the running report reads "Se tipărește..."', async () => {
  const page = await open(baseScript({ device: { '/reports/x': { hold: 'x' } } }));
  await page.getByRole('button', { name: 'Raport X' }).click();
  await page.getByRole('button', { name: 'Se tipărește...' }).waitFor();
  for (const name of ['Raport Z', 'Raport pe departamente', 'Deschide sertarul', 'Citește de pe casă']) {
    assert.ok(await page.getByRole('button', { name, exact: true }).isDisabled(), name);
  }
  await page.fake.release('x', { error: 'O operație folosește casa. Încercați din nou după ce se termină.' });
  await result(page).getByText('Raport X: nu a reușit').waitFor();
  assert.match(await result(page).innerText(), /O operație folosește casa\. Încercați din nou după ce se termină\./);
  await page.finish();
});
