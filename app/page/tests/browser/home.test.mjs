// The home view in the browser: the tray's reports, the quick actions one at a time, the
// stopped-driver question, the cash dialog's amount, the cards and the last events.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { baseScript, configAnswer, launch, openPage, RUNNING, STOPPED, until } from './support.mjs';

let env;
// What the view sent besides its own reads of the ANAF card.
const sent = async (page) => (await page.fake.requests()).filter((r) => r.path !== '/status/lastsync');
before(async () => (env = await launch()));
after(() => env.close());

const OK = { value: { status: 200, body: { success: true } } };
const stoppedResident = () =>
  baseScript({
    driver_status: { value: STOPPED },
    settings_get: { value: { settings: { theme: 'system', start_minimized: true, autostart_driver: false, notifications: { paper: true, receipts: true, device: true } }, autostart: false, autostart_error: null } },
  });

test('tray "x" prints the X report once; "z" only opens the confirmation', async () => {
  const page = await openPage(env, { fragment: 'jurnale' });
  await page.fake.emit('tray://action', 'x');
  assert.equal(await page.locator('h1').innerText(), 'Acasă');
  await page.locator('[data-testid=result]').getByText('Raport X: gata.').waitFor();
  assert.deepEqual(await sent(page), [{ method: 'POST', path: '/reports/x', query: [], body: null }]);

  await page.fake.emit('tray://action', 'z');
  const dialog = page.getByRole('dialog', { name: 'Raport Z' });
  await dialog.waitFor();
  assert.match(await dialog.innerText(), /Raportul Z închide ziua fiscală și se transmite la ANAF\. Nu se poate anula\./);
  assert.match(await dialog.innerText(), /După raportul Z, bonurile noi intră în ziua fiscală următoare\./);
  assert.equal((await sent(page)).length, 1);
  await page.keyboard.press('Escape');
  assert.equal(await dialog.count(), 0);
  assert.equal((await sent(page)).length, 1);

  await page.getByRole('button', { name: /Raport Z/ }).click();
  await dialog.getByRole('button', { name: 'Tipărește raportul Z' }).click();
  await page.locator('[data-testid=result]').getByText('Raport Z: gata.').waitFor();
  assert.deepEqual((await sent(page)).map((r) => r.path), ['/reports/x', '/reports/z']);
  await page.finish();
});

test('a stopped resident driver asks first: declined sends nothing, yes sends the request and never starts the driver', async () => {
  const page = await openPage(env, { script: stoppedResident() });
  assert.match(await page.locator('.home').innerText(), /Cu driverul oprit, Morvane pornește casa doar pentru operație, apoi o eliberează\./);
  await page.getByRole('button', { name: /Raport X/ }).click();
  const guard = page.getByRole('dialog', { name: 'Driverul e oprit' });
  await guard.getByText('Driverul e oprit. Pornești driverul pentru această operațiune?').waitFor();
  assert.match(await guard.innerText(), /Driverul folosește casa doar cât durează operațiunea, apoi rămâne oprit\./);
  await guard.getByRole('button', { name: 'Renunță' }).click();
  assert.equal(await guard.count(), 0);
  assert.equal(await page.locator('[data-testid=result]').count(), 0);
  assert.deepEqual(await sent(page), []);
  assert.ok(await page.getByRole('button', { name: /Raport X/ }).isEnabled());

  await page.getByRole('button', { name: /Deschide sertarul/ }).click();
  await page.locator('.dialog-backdrop').click({ position: { x: 5, y: 5 } });
  assert.equal(await guard.count(), 0);
  assert.deepEqual(await sent(page), []);

  await page.getByRole('button', { name: /Raport X/ }).click();
  await guard.getByRole('button', { name: 'Pornește pentru operațiune' }).click();
  await page.locator('[data-testid=result]').getByText('Raport X: gata.').waitFor();
  assert.deepEqual((await sent(page)).map((r) => r.path), ['/reports/x']);
  assert.ok(!(await page.fake.commands()).includes('driver_start'));
  await page.finish();
});

test('while one quick action runs every other is disabled and the running one reads "Se trimite..."', async () => {
  const page = await openPage(env, { script: baseScript({ device: { '/drawer/open': { hold: 'drawer' } } }) });
  await page.getByRole('button', { name: /Deschide sertarul/ }).click();
  await page.getByRole('button', { name: /Se trimite\.\.\./ }).waitFor();
  for (const name of ['Raport X', 'Raport Z', 'Depunere numerar', 'Retragere numerar', 'Alte operațiuni']) {
    assert.ok(await page.getByRole('button', { name: new RegExp(name) }).isDisabled(), `${name} is disabled`);
  }
  await page.getByRole('button', { name: /Raport X/ }).click({ force: true });
  await page.fake.release('drawer', { value: { status: 400, body: { success: false, errorMessages: [{ message: 'Bonul este in executie. Incercati din nou!' }] } } });
  await page.locator('[data-testid=result]').getByText('Deschiderea sertarului: Bonul este in executie. Incercati din nou!').waitFor();
  assert.deepEqual((await sent(page)).map((r) => r.path), ['/drawer/open']);
  assert.ok(await page.getByRole('button', { name: /Raport X/ }).isEnabled());
  await page.finish();
});

// One operation for the whole page: the views shown again show it in flight and then its result,
// and no view (nor the tray's report) can start a second one meanwhile.
test('a deposit in flight survives a change of view; the tray\'s "x" meanwhile is refused with the waiting text', async () => {
  const page = await openPage(env, { script: baseScript({ device: { '/money/deposit': { hold: 'deposit' } } }) });
  const nav = page.getByRole('navigation', { name: 'Secțiuni' });
  await page.getByRole('button', { name: /Depunere numerar/ }).click();
  const dialog = page.getByRole('dialog', { name: 'Depunere numerar' });
  await dialog.getByLabel('Suma (lei)').fill('10');
  await dialog.getByRole('button', { name: 'Depune' }).click();
  await page.getByRole('button', { name: /Se trimite\.\.\./ }).waitFor();

  await nav.getByRole('button', { name: 'Operațiuni' }).click();
  for (const name of ['Raport X', 'Deschide sertarul', 'Citește de pe casă']) {
    assert.ok(await page.getByRole('main').getByRole('button', { name }).isDisabled(), `${name} is disabled in Operațiuni`);
  }
  await nav.getByRole('button', { name: 'Acasă' }).click();
  await page.getByRole('button', { name: /Se trimite\.\.\./ }).waitFor();
  for (const name of ['Raport X', 'Raport Z', 'Retragere numerar', 'Deschide sertarul']) {
    assert.ok(await page.getByRole('button', { name: new RegExp(name) }).isDisabled(), `${name} is disabled`);
  }
  await page.fake.emit('tray://action', 'x');
  await page.locator('[data-testid=result]').getByText('Raport X: Așteptați terminarea operației în curs.').waitFor();
  await page.fake.release('deposit', OK);
  await page.locator('[data-testid=result]').getByText('Depunere 10 lei: gata.').waitFor();
  assert.deepEqual((await sent(page)).map((r) => r.path), ['/money/deposit']);
  await nav.getByRole('button', { name: 'Operațiuni' }).click();
  await page.locator('[data-testid=result]').getByText('Depunere 10 lei: gata.').waitFor();
  await page.finish();
});

test('an X report of the operations view in flight shows on the home view', async () => {
  const page = await openPage(env, { fragment: 'operatiuni', script: baseScript({ device: { '/reports/x': { hold: 'x' } } }) });
  await page.getByRole('main').getByRole('button', { name: 'Raport X' }).click();
  await page.getByRole('button', { name: 'Se tipărește...' }).waitFor();
  await page.getByRole('navigation', { name: 'Secțiuni' }).getByRole('button', { name: 'Acasă' }).click();
  await page.getByRole('button', { name: /Se trimite\.\.\./ }).waitFor();
  assert.ok(await page.getByRole('button', { name: /Se trimite\.\.\./ }).isDisabled());
  await page.fake.release('x', OK);
  await page.locator('[data-testid=result]').getByText('Raport X: gata.').waitFor();
  assert.deepEqual((await sent(page)).map((r) => r.path), ['/reports/x']);
  await page.finish();
});

test('the cash dialog: "0,00" keeps "Depune" disabled; the amount is rounded on its digits and sent with a point', async () => {
  const page = await openPage(env);
  await page.getByRole('button', { name: /Depunere numerar/ }).click();
  const dialog = page.getByRole('dialog', { name: 'Depunere numerar' });
  const amount = dialog.getByLabel('Suma (lei)');
  assert.equal(await amount.getAttribute('placeholder'), '0,00');
  assert.equal(await amount.getAttribute('inputmode'), 'decimal');
  const confirm = dialog.getByRole('button', { name: 'Depune' });
  for (const text of ['0,00', '0,004', 'abc', '1e3', '0x10', '-5']) {
    await amount.fill(text);
    assert.ok(await confirm.isDisabled(), `"${text}" is no amount`);
  }
  await amount.fill('12,345');
  await confirm.click();
  assert.equal(await dialog.count(), 0);
  await page.locator('[data-testid=result]').getByText('Depunere 12.35 lei: gata.').waitFor();
  assert.deepEqual((await sent(page)).at(-1), { method: 'POST', path: '/money/deposit', query: [['amount', '12.35']], body: null });

  await page.getByRole('button', { name: /Retragere numerar/ }).click();
  const withdraw = page.getByRole('dialog', { name: 'Retragere numerar' });
  assert.equal(await withdraw.getByLabel('Suma (lei)').inputValue(), '');
  await withdraw.getByLabel('Suma (lei)').fill('1,005');
  await withdraw.getByLabel('Suma (lei)').press('Enter');
  await page.locator('[data-testid=result]').getByText('Retragere 1.01 lei: gata.').waitFor();
  assert.deepEqual((await sent(page)).at(-1).query, [['amount', '1.01']]);
  await page.finish();
});

test('cards: driver, register and the ANAF read made once the driver runs', async () => {
  const page = await openPage(env, {
    script: baseScript({
      driver_status: { value: STOPPED },
      driver_config_get: { value: configAnswer({ mode: 'embedded', port: '/dev/ttyUSB0' }) },
      device: { '/status/lastsync': { sequence: [{ value: { status: 200, body: { success: true, content: { lastSyncDate: '0001-01-01T00:00:00Z', lastSyncZNum: 41, lastSyncState: 'NETRIMIS' } } } }, { value: { status: 500, body: 'x' } }] } },
    }),
  });
  const driver = page.locator('[data-testid=card-driver]');
  const register = page.locator('[data-testid=card-register]');
  const anaf = page.locator('[data-testid=card-anaf]');
  assert.match(await driver.innerText(), /Driver oprit\s+—\s+Pornește din antet/);
  assert.match(await register.innerText(), /Nu este conectată\s+—\s+\/dev\/ttyUSB0/);
  assert.match(await anaf.innerText(), /Necitit\s+—\s+Cu driverul pornit/);
  assert.deepEqual(await page.fake.requests(), []);

  await page.fake.emit('driver://state', { state: 'running', mode: 'embedded', http_port: 8090, model: 'FP-700', serial_number: 'DT654321', app_port: 40001 });
  await anaf.getByText('Ultimul Z: nr. 41').waitFor();
  assert.match(await anaf.innerText(), /Netransmis\s+Ultimul Z: nr\. 41\s+niciodată/);
  assert.match(await driver.innerText(), /Driverul rulează\s+Mod embedded\s+API local pe 127\.0\.0\.1:8090/);
  assert.match(await register.innerText(), /Conectată\s+FP-700 · DT654321/);
  assert.deepEqual(await page.fake.requests(), [{ method: 'GET', path: '/status/lastsync', query: [], body: null }]);

  // A failed read keeps what was read before.
  await page.fake.emit('driver://state', STOPPED);
  await page.fake.emit('driver://state', RUNNING);
  await until(async () => (await page.fake.requests()).length === 2, 'the second read');
  assert.match(await anaf.innerText(), /Ultimul Z: nr\. 41/);
  assert.match(await driver.innerText(), /Mod rezident\s+Scanează directorul de bonuri/);
  assert.equal(await driver.getByRole('button', { name: 'directorul de bonuri: /home/casier/.local/share/Morvane/bonuri' }).getAttribute('title'), '/home/casier/.local/share/Morvane/bonuri');
  await page.finish();
});

test('the last events: five newest, the name without a message, the receipt beneath, the button to the logs', async () => {
  const page = await openPage(env);
  const events = page.getByRole('region', { name: 'Ultimele evenimente' });
  await events.getByText('Niciun eveniment de la pornirea aplicației.').waitFor();
  assert.ok(await events.getByRole('button', { name: 'Jurnalul driverului' }).isVisible());
  for (let i = 1; i <= 5; i++) await page.fake.emit('driver://event', { event: 'ready', message: `eveniment ${i}`, time: '2026-03-15T10:0' + i + ':00Z', fields: {} });
  await page.fake.emit('driver://event', { event: 'receipt_failed', message: null, time: 'nu e o dată', fields: { receipt: 'bon_0042.inp', source: 'scan' } });
  // Events are drawn once per animation frame: the last one shown means all of them are.
  await events.getByText('bon_0042.inp').waitFor();
  const items = events.locator('li');
  assert.equal(await items.count(), 5);
  assert.match(await items.nth(0).innerText(), /^receipt_failed\s+bon_0042\.inp$/);
  assert.match(await items.nth(1).innerText(), /^12:05\s+eveniment 5$/);
  assert.equal(await items.nth(0).locator('.dot').getAttribute('class').then((c) => c.includes('tone-danger')), true);
  await events.getByRole('button', { name: 'Toate evenimentele (6)' }).click();
  assert.equal(await page.locator('h1').innerText(), 'Jurnale');
  await page.finish();
});

test('"Alte operațiuni" goes to the operations view', async () => {
  const page = await openPage(env);
  await page.getByRole('button', { name: /Alte operațiuni/ }).click();
  assert.equal(await page.locator('h1').innerText(), 'Operațiuni');
  await page.finish();
});
