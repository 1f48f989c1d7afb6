// The connection form of "Echipament" in the browser: its initial state, the TCP and USB/COM
// fields, the check and the searches, and the driver stopped around each use of the register.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { fullConfig, launch, liveScript, openPage, screenshot, until } from './support.mjs';

let env;
before(async () => (env = await launch()));
after(() => env.close());

const main = (page) => page.locator('main');
const status = (page) => page.locator('[data-testid=connection-status]');
const savebar = (page) => page.getByRole('region', { name: 'Salvarea configurației' });
const kinds = (page) => page.getByRole('radiogroup', { name: 'Tipul conexiunii' });
const device = (port, serial = 'DT654321', type = 'datecs') => ({ port, equipment_type: type, baud_rate: 115200, model: 'FP-700', serial_number: serial });
const PORTS = { value: { ok: true, ports: ['/dev/ttyUSB0', '/dev/ttyS0'], configured_port: '' } };
const driverCommands = async (page) => (await page.fake.commands()).filter((c) => c === 'driver_start' || c === 'driver_stop');

function open(config, overrides = {}, on = true) {
  return openPage(env, { fragment: 'echipament', script: liveScript({ on, config, driver_ports: PORTS, ...overrides }) });
}

test('a saved "tcp://" address without a port opens TCP with 3999 and the connected status of the running driver', async () => {
  const page = await open(fullConfig({ port: 'tcp://192.168.1.50' }));
  assert.equal(await kinds(page).getByLabel(/TCP\/IP/).isChecked(), true);
  assert.equal(await main(page).getByLabel('Adresa IP a casei').inputValue(), '192.168.1.50');
  assert.equal(await main(page).getByLabel('Port', { exact: true }).inputValue(), '3999');
  await status(page).getByText('Casa e conectată la driver').waitFor();
  assert.match(await status(page).innerText(), /FP-700 · seria DT654321 · 192\.168\.1\.50/);
  assert.equal(await status(page).locator('[aria-live=polite]').count(), 1);
  assert.match(await page.getByTestId('saved-connection').innerText(), /^Conexiunea salvată: tcp:\/\/192\.168\.1\.50 \(datecs, 115200 baud\)\. Detectarea/);
  // The connected status follows the driver.
  await page.fake.emit('driver://state', { state: 'stopping' });
  await status(page).getByText('Casa nu a fost încă verificată').waitFor();
  await page.finish();
});

test('TCP with "Daisy" chosen switches to "Datecs"; over TCP Daisy cannot be chosen', async () => {
  const page = await open(fullConfig({ type: 'daisy', port: '/dev/ttyUSB3' }), {}, false);
  const type = main(page).getByLabel('Tip echipament');
  assert.equal(await type.inputValue(), 'daisy');
  assert.equal(await main(page).getByLabel('Port', { exact: true }).inputValue(), '/dev/ttyUSB3');
  // The saved port comes first, then the ports listed.
  assert.deepEqual(await main(page).getByLabel('Port', { exact: true }).locator('option').allInnerTexts(), ['/dev/ttyUSB3', '/dev/ttyUSB0', '/dev/ttyS0']);
  await kinds(page).getByLabel(/TCP\/IP/).check();
  assert.equal(await type.inputValue(), 'datecs');
  assert.equal(await type.locator('option[value=daisy]').isDisabled(), true);
  await main(page).getByText('Prin rețea se conectează doar casele Datecs.').waitFor();
  await page.finish();
});

test('verifying over TCP with an empty address calls nothing and stops nothing', async () => {
  const page = await open(fullConfig());
  await main(page).getByLabel('Adresa IP a casei').fill('  ');
  await main(page).getByRole('button', { name: 'Verifică' }).click();
  await status(page).getByText('Introduceți adresa IP a casei').waitFor();
  const commands = await page.fake.commands();
  assert.ok(!commands.includes('driver_verify') && !commands.includes('driver_stop'), commands.join(' '));
  await page.finish();
});

test('a network search that finds two devices lists both; picking one fills address and port', async () => {
  const page = await open(fullConfig(), {
    driver_detect: {
      value: { ok: false, saved: false, devices: [device('tcp://192.168.1.50:3999'), device('tcp://192.168.1.51:4000', 'DT777777')], error: 'Au fost gasite 2 case in retea. Configuratia nu a fost modificata.' },
    },
  });
  await main(page).getByRole('button', { name: 'Caută în rețea' }).click();
  await status(page).getByText('Au fost găsite 2 case').waitFor();
  assert.match(await status(page).innerText(), /Alegeți casa folosită de acest calculator\./);
  const detect = (await page.fake.calls()).find((c) => c.command === 'driver_detect');
  assert.deepEqual(detect.args, { connection: 'tcp', network: null, tcpPort: 3999 });
  // The search failed to choose: the driver, stopped for it, runs again at once.
  assert.deepEqual(await driverCommands(page), ['driver_stop', 'driver_start']);
  const found = page.getByRole('list', { name: 'Casele găsite' });
  assert.deepEqual(await found.locator('li').allInnerTexts(), [
    '192.168.1.50:3999\nFP-700 · seria DT654321\nFolosește',
    '192.168.1.51:4000\nFP-700 · seria DT777777\nFolosește',
  ]);
  await screenshot(page, 'light-echipament-doua-case', { whole: true });
  await found.locator('li').nth(1).getByRole('button', { name: 'Folosește' }).click();
  await status(page).getByText('Casa a fost aleasă').waitFor();
  assert.match(await status(page).innerText(), /FP-700 · seria DT777777 · 192\.168\.1\.51:4000/);
  assert.equal(await main(page).getByLabel('Adresa IP a casei').inputValue(), '192.168.1.51');
  assert.equal(await main(page).getByLabel('Port', { exact: true }).inputValue(), '4000');
  assert.equal(await found.count(), 0);
  assert.match(await savebar(page).innerText(), /Driverul repornește după salvare\./);
  await savebar(page).getByRole('button', { name: 'Salvează' }).click();
  await savebar(page).getByText('Configurația a fost salvată').waitFor();
  const disk = await page.fake.disk();
  assert.deepEqual([disk.echipament.port, disk.echipament.tipEchipament, disk.echipament.baudRate], ['tcp://192.168.1.51:4000', 'datecs', 115200]);
  await page.finish();
});

test('a found device on another port keeps the driver stopped until save or discard, also when leaving the view', async () => {
  const page = await open(fullConfig(), { driver_detect: { value: { ok: true, saved: false, device: { ...device('/dev/ttyUSB0'), baud_rate: 9600 } } } });
  await kinds(page).getByLabel(/USB \/ COM/).check();
  await main(page).getByRole('button', { name: 'Detectează automat' }).click();
  await status(page).getByText('Casa a fost găsită').waitFor();
  assert.deepEqual((await page.fake.calls()).find((c) => c.command === 'driver_detect').args, { connection: 'serial', network: null, tcpPort: null });
  assert.equal(await main(page).getByLabel('Viteză').inputValue(), '9600');
  assert.deepEqual(await driverCommands(page), ['driver_stop']);
  assert.match(await savebar(page).innerText(), /Aveți modificări nesalvate în Setări\. Driverul este oprit până salvați sau renunțați\./);
  await page.getByRole('navigation').getByRole('button', { name: 'Acasă' }).click();
  await page.getByRole('navigation').getByRole('button', { name: 'Setări' }).click();
  assert.deepEqual(await driverCommands(page), ['driver_stop']);
  await savebar(page).getByRole('button', { name: 'Renunță' }).click();
  await until(async () => (await driverCommands(page)).length === 2, 'the start after discarding');
  assert.deepEqual(await driverCommands(page), ['driver_stop', 'driver_start']);
  await status(page).getByText('Casa e conectată la driver').waitFor();
  assert.equal(await kinds(page).getByLabel(/TCP\/IP/).isChecked(), true);
  await page.finish();
});

test('a failed verification resumes the driver at once; every control waits while the register is in use', async () => {
  const page = await open(fullConfig(), { driver_verify: { hold: 'verify' } });
  await main(page).getByLabel('Adresa IP a casei').fill(' 192.168.1.60 ');
  await main(page).getByRole('button', { name: 'Verifică' }).click();
  await status(page).getByText('Se verifică legătura cu casa...').waitFor();
  await until(async () => (await page.fake.held('verify')) === 1, 'the verification');
  for (const control of [main(page).getByRole('button', { name: 'Verifică' }), main(page).getByRole('button', { name: 'Caută în rețea' }), main(page).getByLabel('Adresa IP a casei'), kinds(page).getByLabel(/USB/)]) {
    assert.equal(await control.isDisabled(), true);
  }
  assert.equal(await status(page).locator('.spinner').count(), 1);
  assert.deepEqual((await page.fake.calls()).find((c) => c.command === 'driver_verify').args, { port: 'tcp://192.168.1.60:3999', equipmentType: 'datecs', baudRate: 115200 });
  await page.fake.release('verify', { value: { ok: false, saved: false, error: 'Echipamentul fiscal nu raspunde la tcp://192.168.1.60:3999' } });
  await status(page).getByText('Casa nu a răspuns').waitFor();
  assert.match(await status(page).innerText(), /Echipamentul fiscal nu raspunde la tcp:\/\/192\.168\.1\.60:3999/);
  await until(async () => (await driverCommands(page)).length === 2, 'the driver started again');
  assert.deepEqual(await driverCommands(page), ['driver_stop', 'driver_start']);
  await page.finish();
});

test('ports: refreshed by the button, "Niciun port găsit", a refusal and a failure as warnings', async () => {
  const page = await open(fullConfig({ port: '' }), {
    driver_ports: {
      sequence: [
        { value: { ok: true, ports: [], configured_port: '' } },
        { value: { ok: false, ports: [], configured_port: '', error: 'Porturile seriale nu au putut fi enumerate: permission denied' } },
        { error: 'Comanda nu a putut rula: x' },
        { value: { ok: true, ports: ['/dev/ttyACM0'], configured_port: '' } },
      ],
    },
  }, false);
  const port = main(page).getByLabel('Port', { exact: true });
  await until(async () => (await port.locator('option').allInnerTexts()).join() === 'Niciun port găsit', 'no port');
  const refresh = main(page).getByRole('button', { name: 'Reîncarcă porturile' });
  await refresh.click();
  await status(page).getByText('Porturile nu au putut fi citite').waitFor();
  assert.match(await status(page).innerText(), /permission denied/);
  assert.match(await status(page).locator('.notice').getAttribute('class'), /tone-warning/);
  await refresh.click();
  await status(page).getByText('Comanda nu a putut rula: x').waitFor();
  assert.match(await status(page).locator('.notice').getAttribute('class'), /tone-danger/);
  await refresh.click();
  await until(async () => (await port.inputValue()) === '/dev/ttyACM0', 'the first port chosen');
  await page.finish();
});
