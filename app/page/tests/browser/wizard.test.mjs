// The setup assistant in the browser: its four steps from a first run, the save on leaving the
// run-mode step, the outputs to the frame, and screenshots of every step, light and dark.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { fullConfig, launch, liveScript, openPage, screenshot, until } from './support.mjs';

let env;
before(async () => (env = await launch()));
after(() => env.close());

const dialog = (page) => page.getByRole('dialog', { name: 'Configurarea Morvane' });
const button = (page, name) => dialog(page).getByRole('button', { name, exact: true });
const FOUND = { port: '/dev/ttyUSB0', equipment_type: 'datecs', baud_rate: 115200, model: 'FP-700', serial_number: 'DT654321' };
const PORTS = { value: { ok: true, ports: ['/dev/ttyUSB0', '/dev/ttyS0'], configured_port: '' } };
const firstRun = () => fullConfig({ port: '' });
const steps = async (page) => dialog(page).locator('.steps li').evaluateAll((items) => items.map((li) => `${li.textContent.replace(/\s+/g, ' ').trim()}${li.getAttribute('aria-current') ? '*' : ''}`));

for (const theme of ['light', 'dark']) {
  test(`a first run through the four steps, ${theme}`, async () => {
    const script = liveScript({
      on: false,
      firstRun: true,
      config: firstRun(),
      driver_ports: PORTS,
      driver_detect: { hold: 'detect' },
      pick_directory: { value: ' /srv/bonuri ' },
      driver_config_set: { hold: 'save' },
    });
    const page = await openPage(env, { theme, script });
    await dialog(page).waitFor();
    assert.ok(!(await page.fake.commands()).includes('driver_start'), 'a first run starts nothing');
    assert.match(await dialog(page).innerText(), /Bun venit la Morvane/);
    assert.match(await dialog(page).innerText(), /Pe casă este ales modul Conexiune PC\./);
    assert.deepEqual(await steps(page), ['1 Bun venit*', '2 Conexiunea', '3 Modul de rulare', '4 Gata']);
    assert.equal(await button(page, 'Înapoi').isDisabled(), true);
    await screenshot(page, `${theme}-asistent-1-bun-venit`);

    await button(page, 'Continuă').click();
    await dialog(page).getByRole('heading', { name: 'Conexiunea cu casa' }).waitFor();
    assert.equal(await button(page, 'Continuă').isDisabled(), true, 'continuing needs a verified device');
    const kinds = dialog(page).getByRole('radiogroup', { name: 'Tipul conexiunii' });
    assert.equal(await kinds.getByLabel(/USB \/ COM/).isChecked(), true);
    await dialog(page).getByRole('button', { name: 'Detectează automat' }).click();
    await until(async () => (await page.fake.held('detect')) === 1, 'the detection');
    assert.equal(await button(page, 'Închide asistentul').isDisabled(), true);
    assert.equal(await button(page, 'Înapoi').isDisabled(), true);
    await dialog(page).getByText('Se caută casa pe porturile USB/COM...').waitFor();
    await screenshot(page, `${theme}-asistent-2-cautare`);
    await page.fake.release('detect', { value: { ok: true, saved: false, device: FOUND } });
    await dialog(page).getByText('Casa a fost găsită').waitFor();
    assert.equal(await button(page, 'Închide asistentul').isDisabled(), false);
    await screenshot(page, `${theme}-asistent-2-conexiunea`);

    await button(page, 'Continuă').click();
    await dialog(page).getByRole('heading', { name: 'Cum va fi folosit Morvane?' }).waitFor();
    assert.deepEqual(await steps(page), ['Bun venit', 'Conexiunea', '3 Modul de rulare*', '4 Gata']);
    const modes = dialog(page).getByRole('radiogroup', { name: 'Modul de rulare' });
    assert.equal(await modes.getByLabel(/Rezident/).isChecked(), true);
    const directory = dialog(page).getByLabel('Directorul de bonuri');
    assert.equal(await directory.inputValue(), 'bonuri');
    await directory.fill('');
    assert.equal(await button(page, 'Salvează și continuă').isDisabled(), true);
    await dialog(page).getByRole('button', { name: 'Alege...' }).click();
    await until(async () => (await directory.inputValue()) === ' /srv/bonuri ', 'the chosen folder');
    await screenshot(page, `${theme}-asistent-3-modul`);
    await button(page, 'Salvează și continuă').click();
    await until(async () => (await page.fake.held('save')) === 1, 'the save');
    await button(page, 'Se salvează...').waitFor();
    assert.equal(await button(page, 'Se salvează...').isDisabled(), true);
    assert.equal(await button(page, 'Închide asistentul').isDisabled(), true);
    const written = (await page.fake.configsSet()).at(-1);
    const expected = firstRun();
    Object.assign(expected.echipament, { port: '/dev/ttyUSB0', tipEchipament: 'datecs', baudRate: 115200 });
    Object.assign(expected.rulare, { rezident: true, embedded: false, directorBonuri: '/srv/bonuri' });
    assert.deepEqual(written, expected);
    await page.fake.release('save', { value: { ok: true } });

    await dialog(page).getByRole('heading', { name: 'Morvane este configurat' }).waitFor();
    const summary = await dialog(page).locator('.summary').innerText();
    assert.match(summary, /Casa\s+FP-700, seria DT654321/);
    assert.match(summary, /Conexiunea\s+\/dev\/ttyUSB0/);
    assert.match(summary, /Modul\s+Rezident/);
    assert.match(await dialog(page).innerText(), /Puneți fișierele de bon în directorul \/srv\/bonuri; Morvane le tipărește pe rând\./);
    assert.equal(await dialog(page).locator('code').innerText(), '/srv/bonuri');
    assert.deepEqual(await steps(page), ['Bun venit', 'Conexiunea', 'Modul de rulare', '4 Gata*']);
    assert.equal(await button(page, 'Înapoi').isDisabled(), true, 'there is no way back from "Gata"');
    await screenshot(page, `${theme}-asistent-4-gata`);

    const before = (await page.fake.commands()).length;
    await button(page, 'Pornește Morvane').click();
    await dialog(page).waitFor({ state: 'detached' });
    await until(async () => (await page.fake.commands()).includes('driver_start'), 'the driver started');
    assert.deepEqual((await page.fake.commands()).slice(before).filter((c) => c !== 'device_request'), ['driver_config_get', 'driver_status', 'driver_start']);
    await page.locator('[data-testid=driver-badge]').getByText('Driverul rulează').waitFor();
    await page.finish();
  });
}

test('the network, embedded: the summary names the network and the API documentation; a refused save stays', async () => {
  const script = liveScript({
    on: false,
    config: fullConfig({ port: '' }),
    driver_ports: PORTS,
    driver_verify: { value: { ok: true, saved: false, device: { ...FOUND, port: 'tcp://192.168.1.50:3999' } } },
    driver_config_set: { sequence: [{ value: { ok: false, error: 'adresa de IP nu este scrisa in format corect' } }, { value: { ok: true } }] },
  });
  const page = await openPage(env, { fragment: 'asistent', script });
  await button(page, 'Continuă').click();
  await dialog(page).getByRole('radiogroup', { name: 'Tipul conexiunii' }).getByLabel(/TCP\/IP/).check();
  await dialog(page).getByLabel('Adresa IP a casei').fill('192.168.1.50');
  await dialog(page).getByRole('button', { name: 'Verifică' }).click();
  await dialog(page).getByText('Casa răspunde').waitFor();
  assert.deepEqual((await page.fake.calls()).find((c) => c.command === 'driver_verify').args, { port: 'tcp://192.168.1.50:3999', equipmentType: 'datecs', baudRate: 115200 });
  await button(page, 'Continuă').click();
  await dialog(page).getByRole('radiogroup', { name: 'Modul de rulare' }).getByLabel(/Embedded/).check();
  assert.equal(await dialog(page).getByLabel('Directorul de bonuri').count(), 0);
  await button(page, 'Salvează și continuă').click();
  const alert = dialog(page).getByRole('alert');
  await alert.getByText('Nu s-a putut continua').waitFor();
  assert.match(await alert.innerText(), /adresa de IP nu este scrisa in format corect/);
  await screenshot(page, 'light-asistent-eroare');
  assert.match(await dialog(page).innerText(), /Cum va fi folosit Morvane\?/);
  await button(page, 'Înapoi').click();
  assert.equal(await alert.count(), 0, '"Înapoi" clears the error');
  await button(page, 'Continuă').click();
  await button(page, 'Salvează și continuă').click();
  await dialog(page).getByRole('heading', { name: 'Morvane este configurat' }).waitFor();
  assert.match(await dialog(page).locator('.summary').innerText(), /Conexiunea\s+rețea 192\.168\.1\.50:3999/);
  assert.match(await dialog(page).innerText(), /Programul de vânzare trimite bonurile la serviciul web local Morvane\.\s+Documentația API: https:\/\/docs\.morvane\.invalid/);
  const written = (await page.fake.configsSet()).at(-1);
  assert.deepEqual([written.rulare.rezident, written.rulare.embedded, written.rulare.directorBonuri, written.echipament.port], [false, true, 'bonuri', 'tcp://192.168.1.50:3999']);
  await screenshot(page, 'light-asistent-4-embedded');
  await page.finish();
});

test('a configuration in mode "individual" opens with "rezident"; finishing in "individual" starts nothing', async () => {
  const script = liveScript({ on: false, config: fullConfig({ mode: 'individual' }), driver_ports: PORTS, driver_detect: { value: { ok: true, device: FOUND } } });
  const page = await openPage(env, { fragment: 'asistent', script });
  await button(page, 'Continuă').click();
  await dialog(page).getByRole('radiogroup', { name: 'Tipul conexiunii' }).getByLabel(/USB/).check();
  await dialog(page).getByRole('button', { name: 'Detectează automat' }).click();
  await dialog(page).getByText('Casa a fost găsită').waitFor();
  // An edit forgets the verified device.
  await dialog(page).getByLabel('Viteză').selectOption('9600');
  assert.equal(await button(page, 'Continuă').isDisabled(), true);
  await dialog(page).getByRole('button', { name: 'Detectează automat' }).click();
  await dialog(page).getByText('Casa a fost găsită').waitFor();
  await button(page, 'Continuă').click();
  const modes = dialog(page).getByRole('radiogroup', { name: 'Modul de rulare' });
  assert.equal(await modes.getByLabel(/Rezident/).isChecked(), true);
  await modes.getByLabel(/Individual/).check();
  await button(page, 'Salvează și continuă').click();
  await dialog(page).getByText('Programul de vânzare pornește Morvane cu fișierul bonului ca argument.').waitFor();
  const before = (await page.fake.commands()).length;
  await button(page, 'Închide').click();
  await dialog(page).waitFor({ state: 'detached' });
  await until(async () => (await page.fake.commands()).length > before, 'the configuration read again');
  assert.deepEqual((await page.fake.commands()).slice(before), ['driver_config_get']);
  assert.match(await page.locator('header.header').innerText(), /Mod individual/);
  await page.finish();
});

test('with the driver running, a detection stops it; closing the assistant keeps what it saved and starts the driver again', async () => {
  const script = liveScript({ on: true, driver_ports: PORTS, driver_detect: { value: { ok: true, device: FOUND } } });
  const page = await openPage(env, { fragment: 'asistent', script });
  await button(page, 'Continuă').click();
  await dialog(page).getByRole('radiogroup', { name: 'Tipul conexiunii' }).getByLabel(/USB/).check();
  await dialog(page).getByRole('button', { name: 'Detectează automat' }).click();
  await dialog(page).getByText('Casa a fost găsită').waitFor();
  const driver = async () => (await page.fake.commands()).filter((c) => c === 'driver_start' || c === 'driver_stop');
  assert.deepEqual(await driver(), ['driver_stop']);
  await button(page, 'Continuă').click();
  await button(page, 'Salvează și continuă').click();
  await dialog(page).getByRole('heading', { name: 'Morvane este configurat' }).waitFor();
  await button(page, 'Închide asistentul').click();
  await dialog(page).waitFor({ state: 'detached' });
  await until(async () => (await driver()).length === 2, 'the driver started again');
  assert.deepEqual(await driver(), ['driver_stop', 'driver_start']);
  assert.equal((await page.fake.disk()).echipament.port, '/dev/ttyUSB0');
  // The settings hold what the assistant saved.
  await page.getByRole('navigation').getByRole('button', { name: 'Setări' }).click();
  assert.match(await page.getByTestId('saved-connection').innerText(), /Conexiunea salvată: \/dev\/ttyUSB0/);
  await page.finish();
});

test('an unreadable configuration is the assistant\'s error; Escape closes it', async () => {
  const script = liveScript({ on: false, driver_ports: PORTS });
  script.driver_config_get = { sequence: [{ value: { ok: true, requires_initial_setup: true, config: fullConfig() } }, { value: { ok: false } }] };
  const page = await openPage(env, { script });
  await dialog(page).getByText('Configurația nu a putut fi citită.').waitFor();
  await button(page, 'Continuă').click();
  await dialog(page).getByRole('radiogroup', { name: 'Tipul conexiunii' }).waitFor();
  await page.keyboard.press('Escape');
  await dialog(page).waitFor({ state: 'detached' });
  await page.finish();
});
