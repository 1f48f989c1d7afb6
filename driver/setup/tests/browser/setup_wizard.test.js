// The first-run wizard of the built driver (-start-config) in a real browser, from a first-run
// configuration to a working one against the device simulator on a pseudo-terminal: the check
// of the connection finds the device, the run mode is chosen, config.json loses its first-run
// marker, and closing the wizard ends the driver. Each step is kept as a screenshot.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const b = require('./browser_support');

test('the wizard takes a first run to a working configuration', async () => {
  const dir = b.tempDir('morvane-wizard-');
  const sim = await b.simulatorOnPty(dir);
  const first = await b.firstRunConfig(dir);
  assert.deepEqual(first.initialSetup, {});
  // The device the shop plugged in is the port the configuration names.
  first.echipament.port = sim.tty;
  b.writeConfig(dir, first);

  const driver = b.startProgram(process.env.MORVANE, ['-start-config'], dir);
  const browser = await b.launchBrowser();
  try {
    await b.serverUp();
    assert.match(driver.out, /Driverul nu este configurat\. Asistentul de configurare: http:\/\/127\.0\.0\.1:8585\/setup\n/);
    const page = browser.page;
    await page.goto(b.BASE + '/');
    assert.equal(new URL(page.url()).pathname, '/setup');
    await b.screenshot(page, 'wizard-1-bun-venit');

    await page.click('#btn-next');
    await page.waitForSelector('section[data-step="2"]:not([hidden])');
    await page.waitForSelector(`#serial-port option[value="${sim.tty}"]`, { state: 'attached' });
    assert.equal(await page.textContent('#device-status-title'), 'Dispozitivul nu a fost încă detectat');
    await b.screenshot(page, 'wizard-2-dispozitiv');

    // "Următorul" stays on step 2 without a port; the configured one is selected here.
    assert.equal(await page.inputValue('#serial-port'), sim.tty);
    await page.click('#btn-verify');
    await page.waitForSelector('#device-status.status-ok', { timeout: 25000 });
    const state = await b.simulatorState(sim);
    assert.equal(await page.textContent('#device-status-title'), 'Dispozitivul este conectat');
    assert.equal(await page.textContent('#device-status-line'),
      `${state.modelName} · seria ${state.serialNumber} · ${sim.tty} · 115200 baud`);
    await b.screenshot(page, 'wizard-2-verificat');

    // The verification survives a reload of the wizard.
    await page.reload();
    await page.click('#btn-next');
    assert.equal(await page.textContent('#device-status-title'), 'Dispozitivul este conectat');

    await page.click('#btn-next');
    await page.waitForSelector('section[data-step="3"]:not([hidden])');
    assert.equal(await page.textContent('#btn-next'), 'Finalizează');
    assert.ok(await page.isHidden('#receipt-directory-group'));
    await page.check('#mode-resident');
    assert.ok(await page.isVisible('#receipt-directory-group'));
    await page.fill('#receipt-directory', '');
    await page.click('#btn-next');
    // A resident run needs its folder: the page stays and asks for it.
    assert.ok(await page.evaluate(() => document.activeElement.id === 'receipt-directory'));
    await page.fill('#receipt-directory', 'bonuri-magazin');
    await b.screenshot(page, 'wizard-3-rulare');

    await Promise.all([page.waitForNavigation(), page.click('#btn-next')]);
    assert.match(await page.textContent('#setup-done'), /Configurarea este gata/);
    assert.match(await page.textContent('#setup-done'), /Mod Rezident/);
    assert.match(await page.textContent('#setup-done'), /bonuri-magazin/);
    await b.screenshot(page, 'wizard-4-final');

    const saved = b.readConfig(dir);
    assert.equal(saved.initialSetup, undefined);
    assert.equal(saved.echipament.port, sim.tty);
    assert.equal(saved.echipament.tipEchipament, 'datecs');
    assert.equal(saved.echipament.baudRate, 115200);
    assert.equal(saved.rulare.rezident, true);
    assert.equal(saved.rulare.embedded, false);
    assert.equal(saved.rulare.directorBonuri, 'bonuri-magazin');

    // The finished wizard leads to the whole configuration page, with the wizard's buttons.
    await page.goto(b.BASE + '/setup');
    assert.equal(new URL(page.url()).pathname, '/');
    await page.goto(b.BASE + '/?from_setup=1');
    assert.ok(await page.isVisible('#btn-save-exit'));

    page.once('dialog', (d) => d.accept());
    await page.click('.dropdown-toggle');
    await Promise.all([page.waitForNavigation(), page.click('#btn-close-setup')]);
    assert.match(await page.textContent('#setup-done'), /Morvane s-a oprit/);
    await b.screenshot(page, 'wizard-5-oprit');
    const code = await Promise.race([driver.exited, new Promise((r) => setTimeout(() => r('running'), 10000))]);
    assert.equal(code, 0, driver.err);
    assert.deepEqual(page.errors, []);
  } finally {
    await browser.close();
    await b.stop(driver);
    await b.stop(sim);
  }
});
