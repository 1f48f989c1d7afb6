// The Cloud tab of the configuration page in a real browser, against the configuration server
// with the stand-in of the cloud's endpoint: the conditions, a refused and an accepted
// enrollment, the switch with its confirmation, a new enrollment restored from a UUID, and a
// form change that withdraws readiness until it is saved.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const b = require('./browser_support');

const UUID = '0f8fad5b-d9cb-469f-a165-70867728950e';

async function message(page) {
  await page.waitForSelector('#cloud-message:not([hidden])');
  return {
    text: await page.textContent('#cloud-message'),
    kind: await page.getAttribute('#cloud-message', 'class'),
  };
}

async function waitForMessage(page, pattern) {
  await page.waitForFunction((source) => new RegExp(source).test(document.getElementById('cloud-message').textContent),
    pattern.source);
  return message(page);
}

test('the cloud tab enrolls, switches and restores', async () => {
  const dir = b.tempDir('morvane-cloud-tab-');
  const cfg = await b.firstRunConfig(dir);
  delete cfg.initialSetup;
  cfg.echipament.port = '/dev/ttyS7';
  cfg.rulare.rezident = true;
  b.writeConfig(dir, cfg);

  const host = b.startProgram(process.env.CONFIG_HOST, [], dir);
  const browser = await b.launchBrowser();
  try {
    await b.serverUp();
    const page = browser.page;
    await page.goto(b.BASE + '/');
    await page.click('#tab-cloud');
    assert.equal(await page.locator('#cloud-step-prepare .badge.text-bg-success').count(), 2);
    assert.equal(await page.textContent('#cloud-readiness'), 'Condițiile salvate sunt îndeplinite.');
    await b.screenshot(page, 'cloud-1-conditii');

    // A change on the Rulare tab that is not saved yet withdraws readiness.
    await page.click('#tab-rulare');
    await page.check('#f-embedded');
    await page.click('#tab-cloud');
    assert.equal(await page.textContent('#cloud-readiness'), 'Salvati modificarile configuratiei inainte de a continua.');
    assert.ok(await page.isDisabled('#cloud-continue'));
    await page.reload();
    await page.click('#tab-cloud');
    assert.ok(await page.isEnabled('#cloud-continue'));

    await page.click('#cloud-continue');
    await page.waitForSelector('#cloud-step-enroll:not([hidden])');
    assert.ok(await page.evaluate(() => document.activeElement.id === 'cloud-code'));
    await page.press('#cloud-code', 'Enter');
    assert.equal((await message(page)).text, 'Introduceți codul temporar din aplicația web.');
    await b.screenshot(page, 'cloud-2-inrolare');

    await page.fill('#cloud-code', 'COD-GRESIT');
    await page.click('#cloud-enroll');
    let m = await waitForMessage(page, /codul temporar nu a fost acceptat/);
    assert.match(m.kind, /alert-danger/);
    assert.equal(b.readConfig(dir).cloud.enrollmentUUID, '');

    await page.fill('#cloud-code', ' COD-BUN-123 ');
    await page.click('#cloud-enroll');
    m = await waitForMessage(page, /Echipamentul a fost înrolat/);
    assert.match(m.text, /^Echipamentul a fost înrolat\. Reporniți driverul pentru pornirea Cloud\. Ceasul calculatorului este cu 2m0s în urmă/);
    assert.match(m.kind, /alert-warning/);
    assert.ok(await page.isVisible('#cloud-manage'));
    assert.ok(await page.isHidden('#cloud-wizard'));
    assert.equal(await page.textContent('#cloud-uuid-value'), UUID);
    assert.ok(await page.isChecked('#cloud-active'));
    assert.deepEqual(b.readConfig(dir).cloud, { active: true, enrollmentUUID: UUID });
    await b.screenshot(page, 'cloud-3-inrolat');

    // Turning the cloud off asks first; cancelling sends nothing.
    page.once('dialog', (d) => d.dismiss());
    await page.click('#cloud-active');
    assert.ok(await page.isChecked('#cloud-active'));
    assert.equal(b.readConfig(dir).cloud.active, true);
    page.once('dialog', (d) => d.accept());
    await page.click('#cloud-active');
    m = await waitForMessage(page, /Configurația Cloud a fost salvată/);
    assert.equal(m.text, 'Configurația Cloud a fost salvată. Reporniți driverul pentru aplicare.');
    assert.deepEqual(b.readConfig(dir).cloud, { active: false, enrollmentUUID: UUID });
    assert.ok(await page.isVisible('#cloud-reenroll'));
    await b.screenshot(page, 'cloud-4-dezactivat');

    // A new enrollment from the management part: the wizard again, restored from a UUID in
    // capitals.
    await page.click('#cloud-new-enrollment');
    assert.ok(await page.isVisible('#cloud-cancel'));
    await page.click('#cloud-continue');
    await page.click('#cloud-restore-toggle');
    await page.fill('#cloud-uuid', 'not-a-uuid');
    await page.press('#cloud-uuid', 'Enter');
    assert.equal((await message(page)).text, 'Introduceți un UUID de înrolare valid.');
    await page.fill('#cloud-uuid', 'ABCDEF01-2345-6789-ABCD-EF0123456789');
    await page.click('#cloud-restore');
    m = await waitForMessage(page, /restaurată/);
    assert.equal(m.text, 'Înrolarea Cloud a fost restaurată. Reporniți driverul pentru pornirea conexiunii.');
    assert.match(m.kind, /alert-success/);
    assert.deepEqual(b.readConfig(dir).cloud, { active: true, enrollmentUUID: 'abcdef01-2345-6789-abcd-ef0123456789' });
    await b.screenshot(page, 'cloud-5-restaurat');

    // A fresh page opens on the management part.
    await page.goto(b.BASE + '/');
    await page.click('#tab-cloud');
    assert.ok(await page.isVisible('#cloud-manage'));
    assert.equal(await page.textContent('#cloud-uuid-value'), 'abcdef01-2345-6789-abcd-ef0123456789');
    assert.deepEqual(page.errors, []);
  } finally {
    await browser.close();
    await b.stop(host);
  }
});
