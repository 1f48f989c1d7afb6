// The Cloud tab of the built driver's configuration server (the test build, whose cloud service
// is the fake cloud service on loopback) in a real browser, with the device simulator over TCP:
// a code the service refuses and one it accepts, the switch off and on, a UUID the service does
// not know and the restore of the real one. After each step config.json, the key files and what
// the service received are checked.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const b = require('./browser_support');

const ENROLLED = '6f1c2d3e-4a5b-4c6d-8e7f-9a0b1c2d3e4f';
const UNKNOWN = '11111111-2222-4333-8444-555555555555';

async function waitForMessage(page, pattern) {
  await page.waitForFunction((source) => {
    const m = document.getElementById('cloud-message');
    return !m.hidden && new RegExp(source).test(m.textContent);
  }, pattern.source, { timeout: 60000 }).catch(async (e) => {
    throw new Error(`${e.message}; the message line: ${await page.textContent('#cloud-message')}`);
  });
  return {
    text: await page.textContent('#cloud-message'),
    kind: await page.getAttribute('#cloud-message', 'class'),
  };
}

// The Base64 of the public half of the key in a PEM key file.
function publicKeyOf(file) {
  const jwk = crypto.createPublicKey(crypto.createPrivateKey(fs.readFileSync(file))).export({ format: 'jwk' });
  return Buffer.from(jwk.x, 'base64url').toString('base64');
}

test('the cloud tab enrolls, switches and restores against the cloud service', async () => {
  const dir = b.tempDir('morvane-cloud-enrollment-');
  const file = (name) => path.join(dir, name);
  // Three documents in the journal: an enrollment starts the uploads after the third.
  const journal = [10, 11, 12].map((h) => ({ time: `02-03-26 ${h}:00:00`, type: 4, z: 12, lines: ['BON NEFISCAL'] }));
  fs.writeFileSync(file('device-state.json'), JSON.stringify({ journal: { firstNumber: 1, firstZ: 12, documents: journal } }));
  const sim = await b.simulatorOnTcp(dir, 'datecs', ['--state', file('device-state.json')]);
  // The service's clock runs two minutes ahead: the enrollment's answer carries the warning.
  const cloud = await b.startFakeCloud({ codes: ['ENROLL-OK'], enrollUuid: ENROLLED, clockOffset: 120 });

  const cfg = await b.firstRunConfig(dir);
  delete cfg.initialSetup;
  cfg.echipament.tipEchipament = 'datecs';
  cfg.echipament.port = sim.port;
  cfg.echipament.connTimeout = 3;
  cfg.rulare.rezident = true;
  b.writeConfig(dir, cfg);
  const untouched = (c) => { const { cloud: _, ...rest } = c; return rest; };
  const before = untouched(b.readConfig(dir));

  const driver = b.startProgram(process.env.MORVANE_CLOUDTEST, ['-start-config'], dir,
    { MORVANE_TEST_CLOUD_SERVICE: cloud.serviceFile });
  const browser = await b.launchBrowser();
  try {
    await b.serverUp();
    const device = await b.simulatorState(sim);
    const page = browser.page;
    await page.goto(b.BASE + '/');
    await page.click('#tab-cloud');
    assert.equal(await page.textContent('#cloud-readiness'), 'Condițiile salvate sunt îndeplinite.');
    await page.click('#cloud-continue');
    await page.waitForSelector('#cloud-step-enroll:not([hidden])');

    // A code the service refuses: its text, nothing saved, and the new key left pending only.
    await page.fill('#cloud-code', 'COD-EXPIRAT');
    await page.click('#cloud-enroll');
    let m = await waitForMessage(page, /invalid_enrollment_code/);
    assert.equal(m.text, 'cloud HTTP 400 (invalid_enrollment_code): Codul temporar de înrolare este invalid, ' +
      'expirat sau a fost deja folosit. Generați un cod nou din Cloud și încercați din nou.');
    assert.match(m.kind, /alert-danger/);
    assert.deepEqual(b.readConfig(dir).cloud, { active: false, enrollmentUUID: '' });
    assert.ok(!fs.existsSync(file('cloud-private.pem')));
    assert.ok(fs.existsSync(file('cloud-private.pending.pem')));
    await b.screenshot(page, 'cloud-service-1-cod-refuzat');

    await page.fill('#cloud-code', '  ENROLL-OK ');
    await page.click('#cloud-enroll');
    m = await waitForMessage(page, /Echipamentul a fost înrolat/);
    assert.match(m.text, /^Echipamentul a fost înrolat\. Reporniți driverul pentru pornirea Cloud\. Ceasul calculatorului este cu \S+ în urmă față de ora serverului Morvane\./);
    assert.match(m.kind, /alert-warning/);
    assert.equal(await page.inputValue('#cloud-code'), '');
    assert.ok(await page.isVisible('#cloud-manage'));
    assert.equal(await page.textContent('#cloud-uuid-value'), ENROLLED);
    assert.ok(await page.isChecked('#cloud-active'));
    assert.deepEqual(b.readConfig(dir).cloud, { active: true, enrollmentUUID: ENROLLED });
    assert.deepEqual(untouched(b.readConfig(dir)), before);
    assert.equal(fs.statSync(file('cloud-private.pem')).mode & 0o777, 0o600);
    assert.ok(!fs.existsSync(file('cloud-private.pending.pem')));
    await b.screenshot(page, 'cloud-service-2-inrolat');

    // What the service received: two signed enrollments, the second with the trimmed code, the
    // key now in the key file, the device as the simulator describes it and its journal's end.
    let requests = cloud.requests();
    assert.deepEqual(requests.map((r) => [r.path, r.signature]),
      [['/driver_api/v1/enrollments', 'valid'], ['/driver_api/v1/enrollments', 'valid']]);
    assert.equal(requests[0].body.code, 'COD-EXPIRAT');
    const enrollment = requests[1].body;
    assert.equal(enrollment.code, 'ENROLL-OK');
    assert.equal(enrollment.publicKey, publicKeyOf(file('cloud-private.pem')));
    assert.notEqual(requests[0].body.publicKey, enrollment.publicKey);
    assert.equal(requests[1].header('X-Morvane-Device-UUID'), '');
    assert.equal(requests[1].header('X-Morvane-Device-Serial'), device.serialNumber);
    assert.equal(enrollment.device.serialNumber, device.serialNumber);
    assert.equal(enrollment.device.model, 'datecs | ' + device.modelName);
    assert.equal(enrollment.device.runMode, 'resident');
    assert.equal(enrollment.device.driverVersion, '2.0.1');
    assert.equal(enrollment.initialCursor.documentNumber, 3);
    assert.match(enrollment.initialDeviceTimestamp, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d$/);

    // Off, after the confirmation: the enrollment stays and the device is not touched.
    const connects = async () => (await b.simulatorControl(sim, { op: 'stats' })).stats.connects;
    const connectsBefore = await connects();
    page.once('dialog', (d) => d.accept());
    await page.click('#cloud-active');
    m = await waitForMessage(page, /Configurația Cloud a fost salvată/);
    assert.equal(m.text, 'Configurația Cloud a fost salvată. Reporniți driverul pentru aplicare.');
    assert.deepEqual(b.readConfig(dir).cloud, { active: false, enrollmentUUID: ENROLLED });
    assert.ok(await page.isVisible('#cloud-reenroll'));
    assert.equal(await connects(), connectsBefore);
    await b.waitFor(() => fs.readFileSync(file('morvane.log'), 'utf8').split('\n').filter((l) => l).map(JSON.parse)
      .find((r) => r.msg === 'Cloud a fost dezactivat; inrolarea ramane, iar reactivarea nu cere un cod nou' &&
        r.enrollment_uuid === ENROLLED), 'the record of the switch turned off');
    await b.screenshot(page, 'cloud-service-3-dezactivat');

    // On again: no new code and no call of the service, but the device must answer.
    await page.click('#cloud-active');
    await waitForMessage(page, /Configurația Cloud a fost salvată/);
    assert.deepEqual(b.readConfig(dir).cloud, { active: true, enrollmentUUID: ENROLLED });
    assert.ok(await page.isHidden('#cloud-reenroll'));
    assert.ok(await connects() > connectsBefore);
    assert.equal(cloud.requests().length, 2);

    // Off once more, and from the wizard a UUID the service does not know, then the real one
    // in capitals.
    page.once('dialog', (d) => d.accept());
    await page.click('#cloud-active');
    await waitForMessage(page, /Configurația Cloud a fost salvată/);
    await page.click('#cloud-new-enrollment');
    await page.click('#cloud-continue');
    await page.click('#cloud-restore-toggle');
    await page.fill('#cloud-uuid', UNKNOWN);
    await page.click('#cloud-restore');
    m = await waitForMessage(page, /UUID-ul nu a putut fi verificat/);
    assert.equal(m.text, 'UUID-ul nu a putut fi verificat: cloud HTTP 401 (invalid_signature): Semnătura cererii ' +
      'Cloud nu a putut fi verificată. Reporniți driverul și încercați din nou.');
    assert.match(m.kind, /alert-danger/);
    assert.deepEqual(b.readConfig(dir).cloud, { active: false, enrollmentUUID: ENROLLED });
    await b.screenshot(page, 'cloud-service-4-uuid-necunoscut');

    await page.fill('#cloud-uuid', ENROLLED.toUpperCase());
    await page.click('#cloud-restore');
    m = await waitForMessage(page, /restaurată/);
    assert.match(m.text, /^Înrolarea Cloud a fost restaurată\. Reporniți driverul pentru pornirea conexiunii\./);
    assert.ok(await page.isVisible('#cloud-manage'));
    assert.equal(await page.textContent('#cloud-uuid-value'), ENROLLED);
    assert.deepEqual(b.readConfig(dir).cloud, { active: true, enrollmentUUID: ENROLLED });
    await b.screenshot(page, 'cloud-service-5-restaurat');

    // Each restore is one heartbeat signed with the enrolled key, carrying the device alone.
    requests = cloud.requests().slice(2);
    assert.deepEqual(requests.map((r) => [r.path, r.header('X-Morvane-Device-UUID'), r.signature]),
      [['/driver_api/v1/heartbeat', UNKNOWN, 'invalid'], ['/driver_api/v1/heartbeat', ENROLLED, 'valid']]);
    assert.equal(requests[1].body.device.serialNumber, device.serialNumber);
    assert.equal(requests[1].body.anaf, undefined);

    // A fresh page opens on the management part; the key is nowhere in the page or the log.
    await page.goto(b.BASE + '/');
    await page.click('#tab-cloud');
    assert.ok(await page.isVisible('#cloud-manage'));
    const key = fs.readFileSync(file('cloud-private.pem'), 'utf8');
    const keyBody = key.split('\n').filter((l) => l && !l.startsWith('-----')).join('');
    for (const text of [await page.content(), fs.readFileSync(file('morvane.log'), 'utf8'), driver.out, driver.err])
      assert.ok(!text.includes(keyBody) && !text.includes('PRIVATE KEY'));
    assert.deepEqual(page.errors, []);
  } finally {
    await browser.close();
    await b.stop(driver);
    await b.stop(cloud);
    await b.stop(sim);
  }
});
