// The page's frame in the browser: the start sequence, the notice, the header, the sidebar,
// the tray and update events, the theme and the context menu.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { baseScript, configAnswer, DIST, launch, openPage, RUNNING, STOPPED, until } from './support.mjs';

let env;
before(async () => (env = await launch()));
after(() => env.close());

const textOf = (page, selector) => page.locator(selector).innerText();

test('start: subscriptions, then the reads in order, then the start of a stopped resident driver; the splash until then', async () => {
  const page = await openPage(env, {
    script: baseScript({ driver_status: { value: STOPPED }, driver_config_get: { hold: 'config' } }),
    wait: false,
  });
  await page.locator('.splash').getByText('Se pornește Morvane...').waitFor();
  assert.match(await textOf(page, '.splash'), /versiunea 2\.0\.1/);
  await until(async () => (await page.fake.held('config')) === 1, 'the configuration read');
  await page.fake.release('config', { value: configAnswer() });
  await page.locator('.splash').waitFor({ state: 'detached' });
  const calls = await page.fake.calls();
  const listened = calls.filter((c) => c.command === 'listen').map((c) => c.args.event);
  assert.deepEqual(listened.sort(), ['driver://error', 'driver://event', 'driver://log', 'driver://state', 'tray://action', 'update://available']);
  const firstCommand = calls.findIndex((c) => c.command !== 'listen');
  assert.ok(calls.slice(firstCommand).every((c) => c.command !== 'listen'), 'every subscription comes before the reads');
  assert.deepEqual(await page.fake.commands().then((c) => c.filter((n) => n !== 'listen')), [
    'driver_status', 'driver_logs', 'driver_working_directory', 'settings_get', 'driver_config_get', 'driver_start',
  ]);
  await page.fake.emit('driver://state', { state: 'starting' });
  assert.equal(await textOf(page, '[data-testid=driver-badge]'), 'Driverul pornește...');
  await page.fake.emit('driver://state', RUNNING);
  assert.equal(await textOf(page, '[data-testid=driver-badge]'), 'Driverul rulează');
  await page.finish();
});

test('a page without the shell\'s bridge shows the missing link, and the application\'s build has no sample back end', async () => {
  const page = await openPage(env, { script: null });
  assert.equal(await textOf(page, '[data-testid=start-error]'), 'Legătura cu aplicația Morvane lipsește.');
  assert.match(await textOf(page, '.notice'), /Morvane nu poate porni driverul/);
  await page.finish();
  const assets = fs.readdirSync(`${DIST}/assets`);
  assert.equal(assets.length + 1, 8, `the page is eight files: ${assets}`);
  for (const name of assets) {
    const text = fs.readFileSync(`${DIST}/assets/${name}`, 'latin1');
    assert.ok(!text.includes('Driver de exemplu') && !text.includes('DT123456'), `${name} holds sample data`);
  }
});

test('a refused start of the page stays until its own next start; one of the tray ends with a change of state or with its mark', async () => {
  const page = await openPage(env, {
    script: baseScript({ driver_status: { value: STOPPED }, driver_start: { sequence: [{ error: 'Driverul rulează deja.' }, { value: null }] } }),
  });
  const notice = '[data-testid=start-error]';
  assert.equal(await textOf(page, notice), 'Driverul rulează deja.');
  await page.fake.emit('driver://state', { state: 'starting' });
  await page.fake.emit('driver://state', STOPPED);
  assert.equal(await textOf(page, notice), 'Driverul rulează deja.', 'another start than the page\'s own');
  await page.getByRole('banner').getByRole('button', { name: 'Pornește' }).click();
  await page.locator(notice).waitFor({ state: 'detached' });

  const busy = 'O operație folosește casa. Driverul poate porni după ce se termină.';
  await page.fake.emit('driver://error', busy);
  assert.equal(await textOf(page, notice), busy);
  await page.fake.emit('driver://state', STOPPED);
  assert.equal(await textOf(page, notice), busy, 'the same state again is no change');
  await page.fake.emit('driver://error', null);
  assert.equal(await page.locator(notice).count(), 0, 'the mark that refused it was cleared');
  await page.fake.emit('driver://error', busy);
  await page.fake.emit('driver://state', { state: 'starting' });
  assert.equal(await page.locator(notice).count(), 0);
  await page.finish();
});

test('an unreadable configuration: the notice, no start, and its error in the settings sections', async () => {
  const page = await openPage(env, {
    script: baseScript({ driver_status: { value: STOPPED }, driver_config_get: { value: { ok: false, error: 'Fisierul de configuratie este invalid: unexpected end of JSON input' } } }),
  });
  assert.equal(await textOf(page, '[data-testid=start-error]'), 'Fisierul de configuratie este invalid: unexpected end of JSON input');
  assert.ok(!(await page.fake.commands()).includes('driver_start'));
  await page.getByRole('button', { name: 'Setări' }).click();
  assert.equal(await textOf(page, 'h1'), 'Echipament');
  assert.equal(await textOf(page, '.loading'), 'Fisierul de configuratie este invalid: unexpected end of JSON input');
  assert.equal(await page.locator('.savebar').count(), 0);
  await page.finish();
});

test('fragments: a section, the assistant, anything else the home view; mode "individual" never starts', async () => {
  const operations = await openPage(env, { fragment: 'operatiuni' });
  assert.equal(await textOf(operations, 'h1'), 'Operațiuni');
  await operations.finish();

  const unknown = await openPage(env, { fragment: 'nimic' });
  assert.equal(await textOf(unknown, 'h1'), 'Acasă');
  await unknown.finish();

  const group = await openPage(env, { fragment: 'setari' });
  assert.equal(await textOf(group, 'h1'), 'Setări');
  assert.match(await textOf(group, '.pending'), /Configurarea driverului și a aplicației\.\s+Ecranul se completează în pașii următori\./);
  await group.finish();

  const wizard = await openPage(env, {
    fragment: 'asistent',
    script: baseScript({ driver_status: { value: STOPPED }, driver_config_get: { value: configAnswer({ mode: 'individual' }) } }),
  });
  await wizard.getByRole('dialog', { name: 'Configurarea Morvane' }).waitFor();
  assert.ok(!(await wizard.fake.commands()).includes('driver_start'));
  assert.match(await textOf(wizard, 'header.header'), /Mod individual: programul de vânzare pornește Morvane pentru fiecare bon/);
  await wizard.fake.emit('tray://action', 'z');
  await wizard.fake.emit('tray://action', 'x');
  assert.equal(await wizard.getByRole('dialog', { name: 'Raport Z' }).count(), 0);
  assert.ok(!(await wizard.fake.commands()).includes('device_request'));
  await wizard.getByRole('button', { name: 'Închide asistentul' }).click();
  assert.equal(await wizard.getByRole('dialog').count(), 0);
  await wizard.finish();

  const firstRun = await openPage(env, { script: baseScript({ driver_status: { value: STOPPED }, driver_config_get: { value: configAnswer({ firstRun: true }) } }) });
  await firstRun.getByRole('dialog', { name: 'Configurarea Morvane' }).waitFor();
  assert.ok(!(await firstRun.fake.commands()).includes('driver_start'));
  await firstRun.finish();
});

test('header: the running device, the serial copied, stop, the failure of a stopped driver', async () => {
  const page = await openPage(env);
  const header = page.locator('header.header');
  assert.match(await header.innerText(), /FP-700/);
  await page.getByTitle('Copiază seria').click();
  await page.getByTitle('Copiază seria').getByText('Copiat').waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'DT654321');
  await page.getByTitle('Copiază seria').getByText('Copiat').waitFor({ state: 'detached', timeout: 10000 });
  await page.getByRole('button', { name: 'Oprește' }).click();
  await until(async () => (await page.fake.commands()).includes('driver_stop'), 'driver_stop');
  await page.fake.emit('driver://state', { state: 'stopping' });
  assert.ok(await page.getByRole('button', { name: 'Pornește' }).isDisabled());
  await page.fake.emit('driver://state', { state: 'stopped', reason: { kind: 'failed', code: 1, message: 'Problema la conectarea dispozitivului: dial tcp 192.168.1.50:3999: connection refused' } });
  assert.equal(await textOf(page, '[data-testid=driver-badge]'), 'Driverul s-a oprit cu eroare');
  assert.equal(await header.locator('.failure').getAttribute('title'), 'Problema la conectarea dispozitivului: dial tcp 192.168.1.50:3999: connection refused');
  await page.getByRole('button', { name: 'Pornește' }).click();
  await until(async () => (await page.fake.commands()).filter((c) => c === 'driver_start').length === 1, 'driver_start');
  await page.finish();
});

test('sidebar: groups open their first child, the support link, the update offered', async () => {
  const page = await openPage(env, { script: baseScript({ open_support_email: { error: 'Clientul de e-mail nu a putut fi deschis: No such file or directory (os error 2). Scrie-ne la suport@morvane.invalid.' } }) });
  const nav = page.getByRole('navigation', { name: 'Secțiuni' });
  assert.equal(await nav.getByRole('button', { name: 'Echipament' }).count(), 0);
  await nav.getByRole('button', { name: 'Setări' }).click();
  assert.equal(await nav.getByRole('button', { name: 'Echipament' }).getAttribute('aria-current'), 'page');
  assert.equal(await page.locator('.heading .group').textContent(), 'Setări');
  await page.getByRole('region', { name: 'Conexiunea cu casa' }).waitFor();
  await nav.getByRole('button', { name: 'Cote TVA' }).click();
  assert.equal(await textOf(page, 'h1'), 'Cote TVA');
  await nav.getByRole('button', { name: 'Jurnale' }).click();
  assert.equal(await nav.getByRole('button', { name: 'Echipament' }).count(), 0);

  await nav.getByTitle('Scrie-ne un e-mail').click();
  await nav.getByText('Clientul de e-mail nu a putut fi deschis').waitFor();
  assert.equal(page.url().startsWith(env.server.base), true);
  assert.ok((await page.fake.commands()).includes('open_support_email'));
  assert.match(await nav.innerText(), /v2\.0\.1/);

  await page.fake.emit('update://available', { current_version: '2.0.1', available: true, version: '2.1.0', notes: 'x', date: '2026-03-01' });
  const update = nav.getByRole('button', { name: /Versiune nouă: v2\.1\.0 →/ });
  await update.click();
  assert.equal(await textOf(page, 'h1'), 'Aplicație');
  await page.fake.emit('update://available', { current_version: '2.0.1', available: false, version: null, notes: null, date: null });
  assert.equal(await update.count(), 0);
  await page.finish();
});

test('theme: the stored choice, the settings\' theme replacing it, the desktop preference for "system"', async () => {
  const dark = await openPage(env, { theme: 'dark', storage: { 'morvane.theme': 'nimic' } });
  assert.equal(await dark.locator('#app').getAttribute('data-theme'), 'dark');
  await dark.finish();

  const stored = await openPage(env, { theme: 'dark', storage: { 'morvane.theme': 'light' }, script: baseScript({ settings_get: { error: 'x' } }) });
  assert.equal(await stored.locator('#app').getAttribute('data-theme'), 'light');
  await stored.finish();

  const settings = baseScript();
  settings.settings_get.value.settings.theme = 'dark';
  const page = await openPage(env, { theme: 'light', script: settings });
  assert.equal(await page.locator('#app').getAttribute('data-theme'), 'dark');
  assert.equal(await page.evaluate(() => localStorage.getItem('morvane.theme')), 'dark');
  assert.deepEqual((await page.fake.themes()).at(-1), 'dark');
  assert.match(await page.locator('img[alt=Morvane]').getAttribute('src'), /logo-dark/);
  await page.finish();
});

test('the context menu opens only over editable text or a selection', async () => {
  const page = await openPage(env, { fragment: 'operatiuni' });
  const prevented = (selector) =>
    page.evaluate((s) => {
      const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
      document.querySelector(s).dispatchEvent(e);
      return e.defaultPrevented;
    }, selector);
  assert.equal(await prevented('h1'), true);
  assert.equal(await prevented('#cash-amount'), false);
  assert.equal(await prevented('#periodic-kind'), true);
  await page.evaluate(() => window.getSelection().selectAllChildren(document.querySelector('h1')));
  assert.equal(await prevented('h1'), false);
  await page.finish();
});
