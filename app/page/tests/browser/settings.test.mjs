// The driver-settings views in the browser: every field of every table present and editing its
// key, the conditions of the fields, the field kinds, the payment mapping and the save bar's
// saving around a running driver.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { fullConfig, launch, liveScript, openPage, screenshot, until } from './support.mjs';

let env;
before(async () => (env = await launch()));
after(() => env.close());

const nav = (page) => page.getByRole('navigation', { name: 'Secțiuni' });
const main = (page) => page.locator('main');
const savebar = (page) => page.getByRole('region', { name: 'Salvarea configurației' });

async function edit(page, [label, , , kind, value]) {
  const control = main(page).getByLabel(label, { exact: true });
  if (kind === 'toggle') await control.setChecked(value);
  else if (kind === 'select') await control.selectOption(value);
  else await control.fill(String(value));
}

async function save(page) {
  await savebar(page).getByRole('button', { name: 'Salvează' }).click();
  await savebar(page).getByText('Configurația a fost salvată').waitFor();
}

// [label, section, key, kind, value typed]
const VIEWS = [
  {
    name: 'Echipament',
    fragment: 'echipament',
    config: fullConfig(),
    fields: [
      ['Număr operator', 'echipament', 'numarOperator', 'number', 7],
      ['Parolă operator', 'echipament', 'parolaOperator', 'password', '4711'],
      ['Număr logic', 'echipament', 'numarLogic', 'number', 3],
      ['Timp de așteptare (secunde)', 'echipament', 'connTimeout', 'number', 45],
    ],
    absent: [],
  },
  {
    name: 'Rulare, rezident with the HTTP server switched on',
    fragment: 'rulare',
    config: fullConfig(),
    fields: [
      ['Director monitorizat', 'rulare', 'directorBonuri', 'browse', '/srv/bonuri'],
      ['Server FTP', 'rulare', 'ftpServer', 'text', '192.168.1.5:21'],
      ['Utilizator', 'rulare', 'ftpUtilizator', 'text', 'Anonymous'],
      ['Parolă', 'rulare', 'ftpParola', 'password', 'ftp-secret'],
      ['Directorul bonurilor pe FTP', 'rulare', 'ftpDirectorBonuri', 'text', 'bonuri/generate'],
      ['Verificare la (secunde)', 'rulare', 'ftpIntervalVerificareInSecunde', 'number', 120],
      ['Server HTTP pentru bonuri', 'rulare', 'httpServerActiv', 'toggle', true],
      ['Port', 'rulare', 'httpPort', 'number', 8091],
      ['Utilizator (Basic Auth)', 'rulare', 'httpUtilizator', 'text', 'casa'],
      ['Parolă (Basic Auth)', 'rulare', 'httpParola', 'password', 'web-secret'],
      ['Permite listarea directoarelor de bonuri', 'rulare', 'httpPermiteListareDirBonuri', 'toggle', true],
      ['Nivelul jurnalului', 'rulare', 'logLevel', 'select', 'debug'],
    ],
    absent: ['Accesibil din rețea', 'CORS'],
  },
  {
    name: 'Rulare, embedded',
    fragment: 'rulare',
    config: fullConfig({ mode: 'embedded' }),
    fields: [
      ['Accesibil din rețea', 'rulare', 'httpServerActiv', 'toggle', true],
      ['Port', 'rulare', 'httpPort', 'number', 9000],
      ['Utilizator (Basic Auth)', 'rulare', 'httpUtilizator', 'text', 'api'],
      ['Parolă (Basic Auth)', 'rulare', 'httpParola', 'password', 'p'],
      ['CORS', 'rulare', 'corsActiv', 'toggle', true],
      ['Nivelul jurnalului', 'rulare', 'logLevel', 'select', 'error'],
    ],
    absent: ['Director monitorizat', 'Server FTP', 'Server HTTP pentru bonuri', 'Permite listarea directoarelor de bonuri'],
  },
  {
    name: 'Rulare, individual',
    fragment: 'rulare',
    config: fullConfig({ mode: 'individual' }),
    fields: [['Nivelul jurnalului', 'rulare', 'logLevel', 'select', 'debug']],
    absent: ['Director monitorizat', 'Server FTP', 'Server HTTP pentru bonuri', 'Accesibil din rețea', 'Port', 'CORS'],
  },
  {
    name: 'General',
    fragment: 'general',
    config: fullConfig(),
    fields: [
      ['Bonuri executate', 'general', 'directorBonuriExecutate', 'browse', '/srv/executate'],
      ['Fișiere de răspuns', 'general', 'directorBonuriRaspuns', 'browse', '/srv/raspuns'],
      ['Păstrează bonurile (zile)', 'general', 'intervalPastrareBonuriInDirector', 'number', 10],
      ['Extensii acceptate', 'general', 'extensieFisierBon', 'text', 'inp, txt'],
      ['Verifică totalul bonului înainte de tipărire', 'general', 'prevalidareValoareBon', 'toggle', true],
      ['Scrie codul erorii în fișierul de răspuns', 'general', 'raspundeCuNrEroareInFisierRaspuns', 'toggle', true],
      ['Creează fișierul cu numărul bonului fiscal', 'general', 'generareFisierCuNrBonFiscal', 'toggle', true],
      ['Text pentru CIF-ul clientului', 'general', 'transformaCifDinTextPublicitarInFactura', 'text', 'CUI client:'],
      ['Proxy pentru email', 'general', 'httpProxy', 'text', 'http://10.0.0.1:8080'],
    ],
    absent: [],
  },
  {
    name: 'Raport Z și XML, Daisy',
    fragment: 'raport-z',
    config: fullConfig({ type: 'daisy', port: '/dev/ttyUSB0' }),
    fields: [
      ['Tipărește raportul Z automat', 'general', 'tiparesteRaportZAutomat', 'toggle', false],
      ['Tipărește raportul PLU înaintea raportului Z', 'general', 'tiparesteRaportPluInainteDeRaportZ', 'toggle', true],
      ['Trimite raportul Z pe email', 'general', 'trimiteRaportZPeEmail', 'text', 'a@firma.ro, b@firma.ro'],
      ['Oprește tipărirea după', 'general', 'nrMaximRapoarteZNetrimise', 'number', 5],
      ['Trimite notificare după', 'general', 'nrMaximRapoarteZNetrimiseNotificare', 'number', 3],
      ['Directorul exportului', 'general', 'directorRapoarteAnaf', 'browse', '/srv/anaf'],
      ['Ziua exportului lunar', 'general', 'ziDinLunaPentruExtragereAutomataFisiereXml', 'number', 5],
      ['Trimite XML-urile pe email', 'general', 'trimiteFisiereXmlPeEmail', 'text', 'anaf@firma.ro'],
    ],
    absent: [],
  },
  {
    name: 'Raport Z și XML, Datecs',
    fragment: 'raport-z',
    config: fullConfig(),
    fields: [['Tipărește raportul Z automat', 'general', 'tiparesteRaportZAutomat', 'toggle', false]],
    absent: ['Tipărește raportul PLU înaintea raportului Z'],
  },
];

for (const view of VIEWS) {
  test(`${view.name}: every field present and editing its key`, async () => {
    const page = await openPage(env, { fragment: view.fragment, script: liveScript({ on: false, config: structuredClone(view.config) }) });
    for (const label of view.absent) assert.equal(await main(page).getByLabel(label, { exact: true }).count(), 0, `${label} is absent`);
    for (const field of view.fields) await edit(page, field);
    assert.match(await savebar(page).innerText(), /Aveți modificări nesalvate în Setări\./);
    await save(page);
    const expected = structuredClone(view.config);
    for (const [, section, key, , value] of view.fields) expected[section][key] = value;
    assert.deepEqual(await page.fake.disk(), expected);
    await page.finish();
  });
}

test('"Server web" is absent in mode "individual"; choosing a mode sets rezident and embedded', async () => {
  const page = await openPage(env, { fragment: 'rulare', script: liveScript({ on: false, config: fullConfig({ mode: 'individual' }) }) });
  assert.equal(await page.getByRole('region', { name: 'Server web' }).count(), 0);
  const modes = page.getByRole('radiogroup', { name: 'Modul de rulare' });
  await modes.getByLabel(/Embedded/).check();
  await page.getByRole('region', { name: 'Server web' }).waitFor();
  await modes.getByLabel(/Rezident/).check();
  await page.getByRole('region', { name: 'FTP' }).waitFor();
  await save(page);
  const disk = await page.fake.disk();
  assert.deepEqual([disk.rulare.rezident, disk.rulare.embedded], [true, false]);
  await page.finish();
});

test('field kinds: the password eye, "Alege..." and its failure, numbers emptied, fractions refused', async () => {
  const script = liveScript({ on: false, pick_directory: { sequence: [{ value: '/srv/bonuri noi' }, { value: null }, { error: 'Fereastra de alegere nu a putut fi deschisă: canceled' }] } });
  const page = await openPage(env, { fragment: 'echipament', script });
  const password = main(page).getByLabel('Parolă operator', { exact: true });
  const eye = main(page).getByRole('button', { name: 'Arată parola' });
  assert.equal(await password.getAttribute('type'), 'password');
  assert.equal(await password.getAttribute('autocomplete'), 'off');
  assert.equal(await eye.getAttribute('aria-pressed'), 'false');
  await eye.click();
  const hide = main(page).getByRole('button', { name: 'Ascunde parola' });
  assert.equal(await hide.getAttribute('aria-pressed'), 'true');
  assert.equal(await password.getAttribute('type'), 'text');
  assert.equal(await password.inputValue(), '8356');
  assert.match(await main(page).innerText(), /Parola utilizatorului din casă \(implicit 8356\)\./);
  await hide.click();
  assert.equal(await password.getAttribute('type'), 'password');

  // A fraction or an exponent is not stored; the field shows its limits.
  const timeout = main(page).getByLabel('Timp de așteptare (secunde)', { exact: true });
  await timeout.fill('12.5');
  await main(page).getByText('Introduceți un număr întreg între 5 și 120.').waitFor();
  assert.equal(await savebar(page).count(), 0, 'nothing changed');
  await timeout.fill('1e2');
  assert.equal(await savebar(page).count(), 0);
  await timeout.fill('200');
  await main(page).getByText('Introduceți un număr întreg între 5 și 120.').waitFor();
  await timeout.fill('60');
  assert.equal(await main(page).getByText('Introduceți un număr întreg între 5 și 120.').count(), 0);
  // An emptied number stores 0 and stays empty while typed.
  await main(page).getByLabel('Număr logic', { exact: true }).fill('');
  assert.equal(await main(page).getByLabel('Număr logic', { exact: true }).inputValue(), '');
  await save(page);
  const disk = await page.fake.disk();
  assert.deepEqual([disk.echipament.connTimeout, disk.echipament.numarLogic], [60, 0]);

  await nav(page).getByRole('button', { name: 'Rulare' }).click();
  const directory = page.getByRole('region', { name: 'Directorul de bonuri' });
  await directory.getByRole('button', { name: 'Alege...' }).click();
  await until(async () => (await directory.getByLabel('Director monitorizat').inputValue()) === '/srv/bonuri noi', 'the chosen folder');
  assert.deepEqual((await page.fake.calls()).filter((c) => c.command === 'pick_directory').map((c) => c.args), [{ start: 'bonuri' }]);
  await directory.getByRole('button', { name: 'Alege...' }).click();
  await until(async () => (await page.fake.calls()).filter((c) => c.command === 'pick_directory').length === 2, 'a cancelled chooser');
  assert.equal(await directory.getByLabel('Director monitorizat').inputValue(), '/srv/bonuri noi');
  await directory.getByRole('button', { name: 'Alege...' }).click();
  await directory.getByRole('alert').getByText('Fereastra de alegere nu a putut fi deschisă: canceled').waitFor();
  assert.equal((await page.fake.calls()).filter((c) => c.command === 'pick_directory').at(-1).args.start, '/srv/bonuri noi');
  await page.finish();
});

test('"Plăți": the nine names at 0-8, a name twice refuses the save, "Revino la implicit"', async () => {
  const page = await openPage(env, { fragment: 'plati', script: liveScript({ on: false }) });
  const view = main(page);
  const codes = await view.locator('tbody code').allInnerTexts();
  assert.deepEqual(codes, ['0', '1', '2', '3', '4', '5', '6', '7', '8']);
  const shown = [];
  for (const code of codes) shown.push(await view.getByLabel(`Codul ${code}`, { exact: true }).evaluate((s) => s.selectedOptions[0].textContent));
  assert.deepEqual(shown, ['Numerar', 'Card', 'Credit', 'Tichete de masă', 'Tichete valorice', 'Voucher', 'Plată modernă', 'Card și avans numerar', 'Alte metode']);
  const options = await view.getByLabel('Codul 0', { exact: true }).locator('option').evaluateAll((os) => os.map((o) => `${o.value}=${o.textContent}`));
  assert.equal(options.length, 9);

  await view.getByLabel('Codul 1', { exact: true }).selectOption('NUMERAR');
  const alert = view.getByRole('alert');
  await alert.getByText('Fiecare modalitate poate apărea o singură dată. Configurația nu se poate salva până nu corectați corespondența.').waitFor();
  assert.equal(await view.getByLabel('Codul 0', { exact: true }).getAttribute('aria-invalid'), 'true');
  assert.equal(await view.getByLabel('Codul 1', { exact: true }).getAttribute('aria-invalid'), 'true');
  assert.equal(await view.getByLabel('Codul 2', { exact: true }).getAttribute('aria-invalid'), null);
  await screenshot(page, 'light-plati-dublura');
  await savebar(page).getByRole('button', { name: 'Salvează' }).click();
  await savebar(page).getByText('Fiecare modalitate de plată poate apărea o singură dată (Setări > Plăți).').waitFor();
  assert.deepEqual(await page.fake.configsSet(), []);

  await view.getByRole('button', { name: 'Revino la implicit' }).click();
  assert.equal(await alert.count(), 0);
  await save(page);
  const mapping = (await page.fake.disk()).general.mapareModalitatiPlata;
  assert.deepEqual(mapping.map((e) => `${e.pozitie}:${e.modalitate}`), [
    '0:NUMERAR', '1:CARD', '2:CREDIT', '3:TICHETE_MASA', '4:TICHETE_VALORICE', '5:VOUCHER', '6:PLATA_MODERNA', '7:CARD_AVANS_NUMERAR', '8:ALTE_METODE',
  ]);
  await page.finish();
});

test('saving with the driver running: stopped, the disk\'s change of meanwhile kept, started again; discard', async () => {
  const page = await openPage(env, { fragment: 'rulare', script: liveScript({ on: true }) });
  await page.locator('[data-testid=driver-badge]').getByText('Driverul rulează').waitFor();
  await main(page).getByLabel('Server HTTP pentru bonuri', { exact: true }).check();
  await main(page).getByLabel('Port', { exact: true }).fill('8095');
  assert.match(await savebar(page).innerText(), /Aveți modificări nesalvate în Setări\. Driverul repornește după salvare\./);
  // The setup assistant (or the driver) writes a new port meanwhile.
  const changed = fullConfig();
  changed.echipament.port = '/dev/ttyUSB0';
  await page.fake.setDisk(changed);
  const before = (await page.fake.commands()).length;
  await save(page);
  const commands = (await page.fake.commands()).slice(before).filter((c) => c !== 'driver_status');
  assert.deepEqual(commands, ['driver_stop', 'driver_config_get', 'driver_config_set', 'driver_config_get', 'driver_start']);
  const disk = await page.fake.disk();
  assert.deepEqual([disk.rulare.httpPort, disk.rulare.httpServerActiv, disk.echipament.port], [8095, true, '/dev/ttyUSB0']);
  await until(async () => (await page.fake.driverState()).state === 'running', 'the driver running again');
  await savebar(page).getByRole('button', { name: 'Închide' }).click();
  assert.equal(await savebar(page).count(), 0);

  await main(page).getByLabel('Nivelul jurnalului', { exact: true }).selectOption('debug');
  await savebar(page).getByRole('button', { name: 'Renunță' }).click();
  assert.equal(await savebar(page).count(), 0);
  assert.equal(await main(page).getByLabel('Nivelul jurnalului', { exact: true }).inputValue(), 'info');
  await page.finish();
});

test('a save whose re-read fails writes nothing and says why', async () => {
  const script = liveScript({ on: false });
  script.driver_config_get = { sequence: [{ value: { ok: true, requires_initial_setup: false, config: fullConfig() } }, { error: 'Driverul nu a răspuns în 20 de secunde.' }] };
  const page = await openPage(env, { fragment: 'general', script });
  await main(page).getByLabel('Extensii acceptate', { exact: true }).fill('inp, txt');
  await savebar(page).getByRole('button', { name: 'Salvează' }).click();
  await savebar(page)
    .getByText('Configurația de pe disc nu a putut fi recitită, deci nu s-a salvat nimic. Modificările rămân; încercați din nou. (Driverul nu a răspuns în 20 de secunde.)')
    .waitFor();
  assert.deepEqual(await page.fake.configsSet(), []);
  assert.equal(await main(page).getByLabel('Extensii acceptate', { exact: true }).inputValue(), 'inp, txt');
  await page.finish();
});
