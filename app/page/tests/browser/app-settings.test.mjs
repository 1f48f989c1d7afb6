// The application settings view in the browser: the read first, each change saved as the whole
// copy, the theme, autostart and its failure, the test notification, and the update section with
// release notes shown as text.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { baseScript, launch, openPage, screenshot, until } from './support.mjs';

let env;
before(async () => (env = await launch()));
after(() => env.close());

const main = (page) => page.locator('main');
const SETTINGS = { theme: 'system', start_minimized: true, autostart_driver: true, notifications: { paper: true, receipts: true, device: true } };
const settingsSet = async (page) => (await page.fake.calls()).filter((c) => c.command === 'settings_set').map((c) => c.args.settings);

function open(overrides = {}, theme = 'light') {
  const script = baseScript({ settings_set: { value: SETTINGS }, autostart_set: { value: true }, notification_test: { value: null }, ...overrides });
  return openPage(env, { theme, fragment: 'aplicatie', script });
}

test('the read comes first; each toggle saves the whole copy with the current theme; the theme applies and is saved', async () => {
  const page = await open({ settings_set: { value: { ...SETTINGS, notifications: { ...SETTINGS.notifications, receipts: false } } } });
  const startup = page.getByRole('region', { name: 'Pornire' });
  await startup.waitFor();
  await main(page).getByLabel('Bonuri netipărite').uncheck();
  await until(async () => (await settingsSet(page)).length === 1, 'settings_set');
  assert.deepEqual((await settingsSet(page))[0], { ...SETTINGS, notifications: { paper: true, receipts: false, device: true } });

  await main(page).getByRole('group', { name: 'Tema' }).getByLabel('Întunecat').check();
  assert.equal(await page.locator('#app').getAttribute('data-theme'), 'dark');
  await until(async () => (await settingsSet(page)).length === 2, 'the theme saved');
  assert.equal((await settingsSet(page))[1].theme, 'dark');
  assert.equal(await page.evaluate(() => localStorage.getItem('morvane.theme')), 'dark');
  assert.equal((await page.fake.themes()).at(-1), 'dark');
  assert.match(await main(page).innerText(), /„Sistem” urmează tema aleasă în sistemul de operare\./);
  await page.finish();
});

test('settings that could not be read keep their defaults, appear, and are not saved', async () => {
  // The frame's own read fails too, and is ignored there.
  const page = await open({ settings_get: { error: 'Comanda nu a putut rula: x' } });
  await page.getByTestId('app-error').getByText('Comanda nu a putut rula: x').waitFor();
  await page.getByRole('region', { name: 'Notificări' }).waitFor();
  await main(page).getByLabel('Hârtia').uncheck();
  await main(page).getByRole('group', { name: 'Tema' }).getByLabel('Luminos').check();
  await new Promise((r) => setTimeout(r, 100));
  assert.deepEqual(await settingsSet(page), []);
  await page.finish();
});

test('autostart: off disables "rămâne în tray" and keeps its value; a refused entry flips back with its text', async () => {
  const page = await open({
    autostart_set: { sequence: [{ value: false }, { error: 'Pornirea cu sistemul nu poate fi activată: Permission denied (os error 13)' }] },
  });
  const autostart = main(page).getByLabel('Pornește Morvane odată cu sistemul');
  const tray = main(page).getByLabel('La pornirea cu sistemul, rămâne în tray');
  assert.equal(await autostart.isChecked(), true);
  assert.equal(await tray.isEnabled(), true);
  await autostart.uncheck();
  await until(async () => (await page.fake.commands()).includes('autostart_set'), 'autostart_set');
  assert.equal(await tray.isDisabled(), true);
  assert.equal(await tray.isChecked(), true, 'the value is kept');
  assert.deepEqual((await page.fake.calls()).find((c) => c.command === 'autostart_set').args, { enabled: false });
  assert.deepEqual(await settingsSet(page), [], 'the entry is not a setting of settings.json');
  await autostart.click();
  await page.getByTestId('app-error').getByText('Pornirea cu sistemul nu poate fi activată: Permission denied (os error 13)').waitFor();
  assert.equal(await autostart.isChecked(), false);
  await page.finish();
});

test('an autostart path error from the read is shown; the test notification and its failure', async () => {
  const page = await open({
    settings_get: { value: { settings: SETTINGS, autostart: false, autostart_error: 'Directorul de configurare al utilizatorului nu poate fi găsit.' } },
    notification_test: { sequence: [{ value: null }, { error: 'Notificarea nu a putut fi afișată: no notification daemon' }] },
  });
  await page.getByTestId('app-error').getByText('Directorul de configurare al utilizatorului nu poate fi găsit.').waitFor();
  assert.equal(await main(page).getByLabel('Pornește Morvane odată cu sistemul').isChecked(), false);
  await main(page).getByRole('button', { name: 'Trimite o notificare de probă' }).click();
  await main(page).getByRole('button', { name: 'Notificare trimisă' }).waitFor();
  await main(page).getByRole('button', { name: 'Notificare trimisă' }).click();
  await page.getByTestId('app-error').getByText('Notificarea nu a putut fi afișată: no notification daemon').waitFor();
  await page.finish();
});

for (const theme of ['light', 'dark']) {
  test(`updates: an offer with notes as text, the install and its refusal, never both at once, ${theme}`, async () => {
    const notes = 'Ce este nou:\n- <b>x</b> rămâne text\n- **nu** e Markdown';
    const page = await open(
      {
        update_check: { hold: 'check' },
        update_install: { hold: 'install' },
      },
      theme,
    );
    const updates = page.getByRole('region', { name: 'Actualizări' });
    assert.match(await updates.innerText(), /Morvane caută singur versiunile noi, la pornire și apoi la câteva ore\. Driverul inclus se actualizează odată cu aplicația\./);
    await updates.getByRole('button', { name: 'Caută actualizări' }).click();
    await updates.getByRole('button', { name: 'Se caută...' }).waitFor();
    assert.equal(await updates.getByRole('button', { name: 'Se caută...' }).isDisabled(), true);
    await page.fake.release('check', { value: { current_version: '2.0.1', available: true, version: '2.1.0', notes, date: '2026-03-10' } });
    const offer = page.getByTestId('update-offer');
    await offer.waitFor();
    assert.match(await offer.innerText(), /^Versiunea 2\.1\.0 este disponibilă \(instalată: 2\.0\.1\)\./);
    assert.equal(await offer.locator('strong').innerText(), 'Versiunea 2.1.0 este disponibilă');
    assert.equal(await page.getByTestId('update-notes').textContent(), notes);
    assert.equal(await page.getByTestId('update-notes').locator('b, strong').count(), 0);
    assert.equal(await page.getByTestId('update-notes').innerText(), notes, 'the line breaks are kept');
    await screenshot(page, `${theme}-aplicatie-actualizare`, { whole: true });

    await offer.getByRole('button', { name: 'Instalează și repornește' }).click();
    await offer.getByRole('button', { name: 'Se instalează...' }).waitFor();
    assert.equal(await updates.getByRole('button', { name: 'Caută actualizări' }).isDisabled(), true);
    await page.fake.release('install', { error: 'Asistentul folosește casa. Actualizarea poate începe după ce se termină.' });
    await page.getByTestId('update-error').getByText('Asistentul folosește casa. Actualizarea poate începe după ce se termină.').waitFor();
    assert.equal(await updates.getByRole('button', { name: 'Caută actualizări' }).isEnabled(), true);
    assert.deepEqual((await page.fake.commands()).filter((c) => c.startsWith('update_')), ['update_check', 'update_install']);
    await page.finish();
  });
}

test('an update check that finds nothing, and one that fails', async () => {
  const page = await open({
    update_check: { sequence: [{ value: { current_version: '2.0.1', available: false, version: null, notes: null, date: null } }, { error: 'Actualizarea nu a reușit: error sending request' }] },
  });
  const updates = page.getByRole('region', { name: 'Actualizări' });
  await updates.getByRole('button', { name: 'Caută actualizări' }).click();
  assert.equal(await page.getByTestId('update-current').innerText(), 'Aplicația este la zi (versiunea 2.0.1).');
  await updates.getByRole('button', { name: 'Caută actualizări' }).click();
  await page.getByTestId('update-error').getByText('Actualizarea nu a reușit: error sending request').waitFor();
  await page.finish();
});

test('three quick toggles give two saves; the file ends with the third', async () => {
  const page = await open({ settings_set: { hold: 'save' } });
  await page.getByRole('region', { name: 'Notificări' }).waitFor();
  await main(page).getByLabel('Hârtia').uncheck();
  await main(page).getByLabel('Bonuri netipărite').uncheck();
  await main(page).getByLabel('Casa și driverul').uncheck();
  assert.equal((await settingsSet(page)).length, 1);
  await page.fake.release('save', { value: { ...SETTINGS, notifications: { paper: false, receipts: true, device: true } } });
  await until(async () => (await settingsSet(page)).length === 2, 'the second save');
  // The overtaken answer did not put "Bonuri netipărite" back.
  assert.equal(await main(page).getByLabel('Bonuri netipărite').isChecked(), false);
  const last = (await settingsSet(page)).at(-1);
  assert.deepEqual(last.notifications, { paper: false, receipts: false, device: false });
  await page.fake.release('save', { value: last });
  await new Promise((r) => setTimeout(r, 100));
  assert.equal((await settingsSet(page)).length, 2);
  assert.equal(await main(page).getByLabel('Casa și driverul').isChecked(), false);
  await page.finish();
});
