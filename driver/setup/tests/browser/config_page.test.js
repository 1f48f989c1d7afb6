// The configuration page of the built driver (-start-config) in a real browser: fields changed
// on each tab and saved into config.json, the switches that disable other fields, passwords that
// the page never shows, and "Salveaza si Inchide" ending the driver.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const b = require('./browser_support');

test('the configuration page saves what the user changes', async () => {
  const dir = b.tempDir('morvane-config-page-');
  const cfg = await b.firstRunConfig(dir);
  delete cfg.initialSetup;
  cfg.echipament.port = '/dev/ttyS7';
  cfg.echipament.parolaOperator = '7319';
  Object.assign(cfg.rulare, { httpUtilizator: 'casier', httpParola: 'parola-http-9c1', ftpParola: 'parola-ftp-41d' });
  cfg.general.trimiteFisiereXmlPeEmail = 'xml@firma.ro';
  b.writeConfig(dir, cfg);

  const driver = b.startProgram(process.env.MORVANE, ['-start-config'], dir);
  const browser = await b.launchBrowser();
  try {
    await b.serverUp();
    const page = browser.page;
    await page.goto(b.BASE + '/');
    await page.waitForSelector('#f-port option[value="__manual__"]', { state: 'attached' });
    const html = await page.content();
    for (const secret of ['7319', 'parola-http-9c1', 'parola-ftp-41d']) assert.ok(!html.includes(secret), secret);
    await b.screenshot(page, 'config-page-echipament');

    // Echipament: a TCP address typed by hand and another logical number.
    await page.selectOption('#f-port', '__manual__');
    assert.ok(await page.isVisible('#f-port-manual'));
    await page.fill('#f-port-manual', 'tcp://192.168.1.50:3999');
    await page.fill('#f-logic', '2');

    // Rulare: resident mode on, a new FTP password; "Server Activ" stays off, so the HTTP
    // credentials are disabled and the browser does not post them.
    await page.click('#tab-rulare');
    await page.check('#f-rezident');
    await page.fill('#f-ftp-interval', '120');
    await page.fill('#f-ftp-password', 'noua-parola-ftp');
    assert.ok(await page.isDisabled('#f-http-user'));
    assert.ok(await page.isDisabled('#f-http-password'));
    assert.ok(await page.isDisabled('#f-cors'));
    // Embedded turns resident off, and back.
    await page.check('#f-embedded');
    assert.equal(await page.isChecked('#f-rezident'), false);
    assert.ok(await page.isEnabled('#f-cors'));
    await page.check('#f-rezident');
    assert.equal(await page.isChecked('#f-embedded'), false);
    await b.screenshot(page, 'config-page-rulare');

    // General: extensions, and the XML e-mail disabled while no day is set.
    await page.click('#tab-general');
    await page.fill('#f-extensii', 'inp,txt');
    await page.fill('#f-xml-day', '0');
    assert.ok(await page.isDisabled('#f-xml-email'));
    await page.fill('#f-xml-day', '5');
    assert.ok(await page.isEnabled('#f-xml-email'));
    await page.fill('#f-xml-day', '0');
    await page.selectOption('#mapping-table tbody tr:nth-child(1) select', 'CARD');
    await page.selectOption('#mapping-table tbody tr:nth-child(2) select', 'NUMERAR');
    await b.screenshot(page, 'config-page-general');

    await Promise.all([page.waitForNavigation(), page.click('#btn-save')]);
    assert.match(await page.textContent('#page-message'), /Configuratia a fost validata si salvata cu succes!/);
    await b.screenshot(page, 'config-page-saved');

    const saved = b.readConfig(dir);
    assert.equal(saved.echipament.port, 'tcp://192.168.1.50:3999');
    assert.equal(saved.echipament.numarLogic, 2);
    assert.equal(saved.echipament.parolaOperator, '7319');
    assert.equal(saved.rulare.rezident, true);
    assert.equal(saved.rulare.embedded, false);
    assert.equal(saved.rulare.ftpIntervalVerificareInSecunde, 120);
    assert.equal(saved.rulare.ftpParola, 'noua-parola-ftp');
    assert.equal(saved.rulare.httpUtilizator, 'casier');
    assert.equal(saved.rulare.httpParola, 'parola-http-9c1');
    assert.equal(saved.general.extensieFisierBon, 'inp,txt');
    assert.equal(saved.general.trimiteFisiereXmlPeEmail, 'xml@firma.ro');
    assert.deepEqual(saved.general.mapareModalitatiPlata.slice(0, 2),
      [{ modalitate: 'CARD', pozitie: 0 }, { modalitate: 'NUMERAR', pozitie: 1 }]);
    assert.ok(!(await page.content()).includes('noua-parola-ftp'));
    // The page now shows the saved port as a manual address.
    assert.equal(await page.inputValue('#f-port-manual'), 'tcp://192.168.1.50:3999');

    // A refused save keeps config.json and shows why.
    await page.click('#tab-rulare');
    await page.evaluate(() => {
      document.getElementById('f-rezident').checked = true;
      document.getElementById('f-embedded').checked = true;
    });
    await Promise.all([page.waitForNavigation(), page.click('#btn-save')]);
    assert.match(await page.textContent('#page-message'), /Eroare de validare a configuratiei: Doar unul din modurile/);
    assert.deepEqual(b.readConfig(dir), saved);
    await b.screenshot(page, 'config-page-refused');

    // "Salveaza si Inchide" asks first, saves, shows the exit page and ends the driver.
    await page.goto(b.BASE + '/');
    page.once('dialog', (d) => d.accept());
    await Promise.all([page.waitForNavigation(), page.click('#btn-save-exit')]);
    assert.match(await page.textContent('body'), /Configuratie Salvata!/);
    await b.screenshot(page, 'config-page-closed');
    const code = await Promise.race([driver.exited, new Promise((r) => setTimeout(() => r('running'), 10000))]);
    assert.equal(code, 0, driver.err);
    assert.match(driver.err, /Serverul se opreste la cererea utilizatorului\.\.\./);
    for (const secret of ['7319', 'parola-http-9c1', 'noua-parola-ftp']) assert.ok(!driver.err.includes(secret), secret);
    assert.deepEqual(page.errors, []);
  } finally {
    await browser.close();
    await b.stop(driver);
  }
});
