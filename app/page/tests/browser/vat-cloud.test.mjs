// The VAT and cloud views in the browser: reading and programming the rates of a Datecs
// register, Daisy's hint, the enrolment around a stopped driver and the cloud switch.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { fullConfig, launch, liveScript, openPage, screenshot, until } from './support.mjs';

let env;
before(async () => (env = await launch()));
after(() => env.close());

const main = (page) => page.locator('main');
const vatGroups = (states = ['taxable', 'taxable', 'taxable', 'disabled', 'disabled'], values = ['19.00', '9.00', '5.00', '0.00', '0.00']) => [
  ...['A', 'B', 'C', 'D', 'E'].map((group, i) => ({ group, value: values[i], state: states[i] })),
  { group: 'F', value: '0.00', state: 'non_taxable' },
  { group: 'G', value: '0.00', state: 'exempt' },
];
const vat = (more = {}, groups = vatGroups()) => ({
  value: { status: 200, body: { success: true, content: { vats: groups, changed: false, vatChanges: 48, remainingChanges: 48, zReportRequired: false, vatRegistered: true, ...more } } },
});
const inputOf = (page, group) => main(page).getByLabel(`Cota nouă pentru grupa ${group}`);
const programButton = (page) => main(page).getByRole('button', { name: 'Programează cotele noi' });

function openVat(device, theme = 'light', config = fullConfig()) {
  return openPage(env, { theme, fragment: 'tva', script: liveScript({ on: true, config, device: { '/cloud/vat': device } }) });
}

for (const theme of ['light', 'dark']) {
  test(`VAT: read, the input rule, the confirmation, programmed, ${theme}`, async () => {
    const page = await openVat({ sequence: [vat(), vat({ changed: true, remainingChanges: 47 }, vatGroups(undefined, ['21.00', '9.00', '5.00', '0.00', '0.00']))] }, theme);
    await main(page).getByText('Citiți cotele de pe casă ca să le vedeți sau să le modificați.').waitFor();
    await main(page).getByRole('button', { name: 'Citește de pe casă' }).click();
    await inputOf(page, 'A').waitFor();
    assert.deepEqual((await page.fake.requests()).filter((r) => r.path === '/cloud/vat'), [{ method: 'GET', path: '/cloud/vat', query: [], body: null }]);
    const rows = await main(page).locator('tbody tr').evaluateAll((trs) => trs.map((tr) => [...tr.cells].slice(0, 2).map((c) => c.innerText).join(' ')));
    assert.deepEqual(rows, ['A 19.00%', 'B 9.00%', 'C 5.00%', 'D Inactivă', 'E Inactivă', 'F Neimpozabil', 'G Scutit']);
    assert.deepEqual(await main(page).locator('tbody tr td:nth-child(3)').allInnerTexts(), ['', '', '', '', '', 'fixă', 'fixă']);
    assert.equal(await inputOf(page, 'A').inputValue(), '19.00');
    assert.equal(await inputOf(page, 'D').inputValue(), '');
    assert.equal(await inputOf(page, 'D').getAttribute('placeholder'), 'inactivă');
    assert.equal(await inputOf(page, 'D').getAttribute('inputmode'), 'decimal');
    assert.match(await main(page).innerText(), /Programări rămase: 48 \(cel mult 51 în memoria fiscală\)/);
    assert.equal(await programButton(page).isDisabled(), true, 'nothing changed');
    for (const [text, enabled] of [['11.5', false], ['100', false], ['nouă', false], ['19.0', true], ['19.00', false], ['21', true]]) {
      await inputOf(page, 'A').fill(text);
      assert.equal(await programButton(page).isEnabled(), enabled, text);
    }
    await inputOf(page, 'D').fill('5.00');
    await programButton(page).click();
    const dialog = page.getByRole('dialog', { name: 'Programarea cotelor TVA' });
    await dialog.getByText('Programarea se scrie în memoria fiscală și nu se poate anula.').waitFor();
    await screenshot(page, `${theme}-tva-confirmare`);
    await dialog.getByRole('button', { name: 'Renunță' }).click();
    assert.equal((await page.fake.requests()).filter((r) => r.method === 'POST').length, 0);
    await programButton(page).click();
    await dialog.getByRole('button', { name: 'Programează' }).click();
    await main(page).getByText('Cotele au fost programate').waitFor();
    assert.deepEqual((await page.fake.requests()).at(-1), { method: 'POST', path: '/cloud/vat', query: [], body: { rates: ['21', '9.00', '5.00', '5.00', 'disabled'] } });
    assert.equal(await inputOf(page, 'A').inputValue(), '21.00');
    assert.equal(await inputOf(page, 'D').inputValue(), '');
    assert.match(await main(page).innerText(), /Programări rămase: 47/);
    await screenshot(page, `${theme}-tva-programate`, { whole: true });
    await page.finish();
  });
}

test('VAT: rates already on the device, a Z report due, a firm without VAT, an exempt C, a failed read', async () => {
  const page = await openVat({
    sequence: [
      vat({ zReportRequired: true, vatRegistered: false }),
      vat({}, vatGroups(['taxable', 'taxable', 'exempt', 'disabled', 'disabled'])),
      { value: { status: 400, body: { success: false, errorMessages: [{ message: 'Bonul este in executie. Incercati din nou!' }] } } },
      vat(),
      vat({ changed: false }),
    ],
  });
  const read = main(page).getByRole('button', { name: 'Citește de pe casă' });
  await read.click();
  await main(page).getByText('Faceți întâi raportul Z: cotele se schimbă doar fără bonuri după ultimul Z.').waitFor();
  await main(page).getByText('Firma nu este plătitoare de TVA: cotele nu se pot schimba.').waitFor();
  await inputOf(page, 'A').fill('21');
  assert.equal(await programButton(page).isDisabled(), true);

  await read.click();
  await main(page).getByTestId('vat-fixed').waitFor();
  assert.equal(
    (await main(page).getByTestId('vat-fixed').innerText()).trim(),
    'Grupa C este scutit: din aplicație cotele A–E se programează doar ca procente sau inactive. Folosiți morvane -tva.',
  );
  assert.equal(await inputOf(page, 'C').isDisabled(), true);
  await inputOf(page, 'A').fill('21');
  assert.equal(await programButton(page).isDisabled(), true);
  await screenshot(page, 'light-tva-scutit', { whole: true });

  await read.click();
  await main(page).getByText('Citirea cotelor TVA nu a reușit').waitFor();
  assert.match(await main(page).innerText(), /Bonul este in executie\. Incercati din nou!/);
  assert.equal(await inputOf(page, 'C').isDisabled(), true, 'the previous table stays');

  await read.click();
  await until(async () => (await inputOf(page, 'C').isDisabled()) === false, 'the new table');
  assert.equal(await main(page).getByText('Citirea cotelor TVA nu a reușit').count(), 0);
  await inputOf(page, 'B').fill('11');
  await programButton(page).click();
  await page.getByRole('dialog', { name: 'Programarea cotelor TVA' }).getByRole('button', { name: 'Programează' }).click();
  await main(page).getByText('Cotele erau deja pe casă').waitFor();
  await page.finish();
});

test('VAT on a Daisy device: only the warning, nothing read', async () => {
  const page = await openVat(vat(), 'light', fullConfig({ type: 'daisy', port: '/dev/ttyUSB0' }));
  assert.equal(
    (await main(page).locator('.notice').innerText()).trim(),
    'Din aplicație, cotele TVA se citesc și se modifică doar pe casele Datecs. Pe Daisy folosiți morvane -tva.',
  );
  assert.equal(await main(page).locator('code').innerText(), 'morvane -tva');
  assert.equal(await main(page).getByRole('button', { name: 'Citește de pe casă' }).count(), 0);
  assert.equal((await page.fake.requests()).filter((r) => r.path === '/cloud/vat').length, 0);
  await screenshot(page, 'light-tva-daisy');
  await page.finish();
});

const enrolled = () => {
  const config = fullConfig();
  config.cloud = { active: true, enrollmentUUID: '6f1c2a7e-3b44-4f0a-9e61-2d8c5b7a9f10' };
  return config;
};

for (const theme of ['light', 'dark']) {
  test(`cloud: the conditions, an enrolment around the stopped driver, the switch of this computer, ${theme}`, async () => {
    const script = liveScript({
      on: true,
      driver_cloud_enroll: { hold: 'enroll' },
      open_cloud_new_device: { sequence: [{ value: null }, { error: 'Browserul nu a putut fi deschis: x. Deschideți https://cloud.morvane.invalid/cloud/devices/new.' }] },
    });
    const page = await openPage(env, { theme, fragment: 'cloud', script });
    const conditions = page.getByRole('region', { name: 'Condiții' });
    assert.deepEqual(await conditions.locator('li').evaluateAll((lis) => lis.map((li) => `${li.innerText.trim()} ${li.dataset.met}`)), [
      'Casă Datecs true',
      'Mod rezident sau embedded true',
    ]);
    const link = main(page).getByRole('link', { name: 'cloud.morvane.invalid/cloud/devices/new' });
    assert.equal(await link.getAttribute('title'), 'Deschide pagina în browser');
    await link.click();
    await until(async () => (await page.fake.commands()).includes('open_cloud_new_device'), 'the new-device page');
    assert.ok(page.url().startsWith(env.server.base), 'the page did not navigate');
    await link.click();
    await main(page).getByText('Browserul nu a putut fi deschis: x. Deschideți https://cloud.morvane.invalid/cloud/devices/new.').waitFor();

    const enrol = main(page).getByRole('button', { name: 'Înrolează' });
    assert.equal(await enrol.isDisabled(), true);
    await main(page).getByLabel('Codul temporar').fill('  K7Q-2MX  ');
    assert.equal(await main(page).getByLabel('Codul temporar').getAttribute('autocomplete'), 'off');
    await enrol.click();
    await until(async () => (await page.fake.held('enroll')) === 1, 'the enrolment');
    await main(page).getByRole('button', { name: 'Se înrolează...' }).waitFor();
    assert.deepEqual((await page.fake.calls()).find((c) => c.command === 'driver_cloud_enroll').args, { code: 'K7Q-2MX', uuid: null });
    assert.equal((await page.fake.driverState()).state, 'stopped');
    await page.fake.setDisk(enrolled());
    const before = (await page.fake.commands()).length;
    await page.fake.release('enroll', { value: { ok: true, warning: 'Ceasul casei difera de cel al calculatorului cu 3 minute.' } });
    await main(page).getByTestId('enrol-result').getByText('Echipamentul a fost înrolat în Morvane Cloud. Ceasul casei difera de cel al calculatorului cu 3 minute.').waitFor();
    await until(async () => (await page.fake.commands()).includes('driver_start'), 'the driver started again');
    assert.deepEqual((await page.fake.commands()).slice(before).filter((c) => c !== 'driver_status' && c !== 'device_request'), ['driver_config_get', 'driver_start']);
    assert.equal(await main(page).getByLabel('Codul temporar').inputValue(), '');
    await main(page).getByText('Echipamentul este înrolat:').waitFor();
    assert.equal(await main(page).locator('.notice code').first().innerText(), '6f1c2a7e-3b44-4f0a-9e61-2d8c5b7a9f10');
    await screenshot(page, `${theme}-cloud-inrolat`, { whole: true });

    // The cloud switch is a draft setting: the save bar saves it, and enrolment waits meanwhile.
    await main(page).getByLabel('Morvane Cloud activ').uncheck();
    await main(page).getByLabel('Am').selectOption('uuid');
    await main(page).getByLabel('UUID-ul').fill('6f1c2a7e');
    assert.equal(await main(page).getByRole('button', { name: 'Restaurează' }).isDisabled(), true);
    await main(page).getByText('Salvați întâi modificările.').waitFor();
    const savebar = page.getByRole('region', { name: 'Salvarea configurației' });
    await savebar.getByRole('button', { name: 'Salvează' }).click();
    await savebar.getByText('Configurația a fost salvată').waitFor();
    assert.equal((await page.fake.disk()).cloud.active, false);
    assert.equal(await main(page).getByRole('button', { name: 'Restaurează' }).isEnabled(), true);
    await page.finish();
  });
}

test('cloud: unmet conditions, and a refused enrolment resumes the driver', async () => {
  const daisy = await openPage(env, { fragment: 'cloud', script: liveScript({ on: false, config: fullConfig({ type: 'daisy', mode: 'individual' }) }) });
  assert.deepEqual(await daisy.getByRole('region', { name: 'Condiții' }).locator('li').evaluateAll((lis) => lis.map((li) => li.dataset.met)), ['false', 'false']);
  await main(daisy).getByLabel('Codul temporar').fill('K7Q');
  assert.equal(await main(daisy).getByRole('button', { name: 'Înrolează' }).isDisabled(), true);
  await main(daisy).getByText('Îndepliniți întâi condițiile de mai sus.').waitFor();
  await screenshot(daisy, 'light-cloud-conditii');
  await daisy.finish();

  const page = await openPage(env, { fragment: 'cloud', script: liveScript({ on: true, driver_cloud_enroll: { value: { ok: false, error: 'Inrolarea Cloud a esuat: codul a expirat' } } }) });
  await main(page).getByLabel('Codul temporar').fill('K7Q');
  await main(page).getByRole('button', { name: 'Înrolează' }).click();
  await main(page).getByTestId('enrol-result').getByText('Inrolarea Cloud a esuat: codul a expirat').waitFor();
  await until(async () => (await page.fake.commands()).includes('driver_start'), 'the driver started again');
  assert.equal(await main(page).getByLabel('Codul temporar').inputValue(), 'K7Q');
  await page.finish();
});
