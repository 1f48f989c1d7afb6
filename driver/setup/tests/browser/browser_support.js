// What the browser tests of the configuration pages share: Debian's chromium driven headless
// through playwright-core (never a browser download), the programs under test started in a
// temporary working directory of their own, the fixed server port 8585 on loopback, and the
// screenshots kept as test artefacts.
'use strict';

const { chromium } = require('playwright-core');
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');

const BASE = 'http://127.0.0.1:8585';
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const SCREENSHOTS = process.env.SCREENSHOTS || path.join(os.tmpdir(), 'morvane-screenshots');

// A fresh folder, removed when the test program ends well; kept for a look after a failure.
function tempDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  process.on('exit', (code) => {
    if (code !== 0) return;
    try { fs.rmSync(dir, { recursive: true, force: true }); } catch (e) { /* a browser still writing */ }
  });
  return dir;
}

// A child process whose output is collected; it dies with the test. `env` adds to the test's
// own environment.
function startProgram(program, args, cwd, env = {}) {
  const child = spawn(program, args, { cwd, env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  child.out = '';
  child.err = '';
  child.stdout.on('data', (d) => { child.out += d; });
  child.stderr.on('data', (d) => { child.err += d; });
  child.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve(signal ? -1 : code)));
  process.on('exit', () => { try { child.kill('SIGKILL'); } catch (e) { /* gone */ } });
  return child;
}

async function waitFor(check, what, limitMs = 20000) {
  const until = Date.now() + limitMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > until) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

function get(pathname) {
  return new Promise((resolve) => {
    const req = http.get(BASE + pathname, (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body }));
    });
    req.on('error', () => resolve(null));
  });
}

// Waits until the configuration server answers on port 8585.
function serverUp() {
  return waitFor(async () => (await get('/assets/config.css')) !== null, 'the configuration server');
}

// Ends a program by its process id and waits for it.
async function stop(child, limitMs = 10000) {
  if (child.exitCode !== null) return child.exitCode;
  child.kill('SIGTERM');
  const code = await Promise.race([child.exited, new Promise((r) => setTimeout(() => r('timeout'), limitMs))]);
  if (code === 'timeout') child.kill('SIGKILL');
  return code;
}

function readConfig(dir) {
  return JSON.parse(fs.readFileSync(path.join(dir, 'config.json'), 'utf8'));
}

function writeConfig(dir, cfg) {
  fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify(cfg, null, 2));
}

// The first-run config.json as the driver writes it: a -start-config run in an empty folder.
async function firstRunConfig(dir) {
  const driver = startProgram(process.env.MORVANE, ['-start-config'], dir);
  await waitFor(() => fs.existsSync(path.join(dir, 'config.json')) && driver.out.includes('Asistentul'),
    'the first-run config.json');
  await serverUp();
  await stop(driver);
  return readConfig(dir);
}

// The device simulator started with `transport` (and `more`) in `dir`; its first output line
// is the device's address, its second the control port.
async function simulator(dir, type, transport, more) {
  const sim = startProgram(process.env.MORVANE_DEVSIM,
    ['--type', type, '--control', 'tcp:127.0.0.1:0', ...transport, ...more], dir);
  await waitFor(() => sim.out.split('\n').length > 2, 'the device simulator');
  const lines = sim.out.split('\n');
  sim.address = lines[0];
  sim.controlPort = Number(lines[1].split(' ')[1]);
  return sim;
}

// The device simulator on a pseudo-terminal in `dir`; `tty` is the port to configure.
async function simulatorOnPty(dir, type = 'datecs') {
  const tty = path.join(dir, 'ttyDEVSIM');
  const sim = await simulator(dir, type, ['--pty', tty, '--baud', '115200'], []);
  sim.tty = tty;
  return sim;
}

// The device simulator on a loopback TCP port; `port` is the device port to configure.
async function simulatorOnTcp(dir, type = 'datecs', more = []) {
  const sim = await simulator(dir, type, ['--tcp', '127.0.0.1:0'], more);
  sim.port = 'tcp://127.0.0.1:' + sim.address;
  return sim;
}

// One request on the simulator's control channel; resolves with the answer.
function simulatorControl(sim, request) {
  const net = require('node:net');
  return new Promise((resolve, reject) => {
    const socket = net.connect(sim.controlPort, '127.0.0.1', () => socket.write(JSON.stringify(request) + '\n'));
    let data = '';
    socket.on('data', (d) => {
      data += d;
      if (data.includes('\n')) {
        socket.end();
        resolve(JSON.parse(data));
      }
    });
    socket.on('error', reject);
  });
}

async function simulatorState(sim) {
  return (await simulatorControl(sim, { op: 'state' })).state;
}

// A test CA and the certificate it issued for `host` and 127.0.0.1, made in `dir` with the
// openssl tool.
function testPki(dir, host) {
  const file = (name) => path.join(dir, name);
  const openssl = (args) => execFileSync('openssl', args, { stdio: 'ignore' });
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes'];
  openssl(['req', '-x509', ...ec, '-keyout', file('ca.key'), '-out', file('ca.pem'), '-days', '2',
    '-subj', '/CN=morvane browser test CA', '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign,cRLSign']);
  fs.writeFileSync(file('server.ext'), `subjectAltName=IP:127.0.0.1,DNS:${host}\n` +
    'basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n');
  openssl(['req', '-new', ...ec, '-keyout', file('server.key'), '-out', file('server.csr'),
    '-subj', '/CN=' + host]);
  openssl(['x509', '-req', '-in', file('server.csr'), '-CA', file('ca.pem'), '-CAkey', file('ca.key'),
    '-CAcreateserial', '-out', file('server.pem'), '-days', '2', '-extfile', file('server.ext')]);
  return { ca: file('ca.pem'), cert: file('server.pem'), key: file('server.key') };
}

const FAKES = path.resolve(__dirname, '../../../../tests/fakes');

// The fake cloud service (tests/fakes/fake_cloud.py) on loopback HTTPS under the signed host
// "cloud.test", in a folder of its own. `serviceFile` is what the test build of the driver reads
// its cloud service from (MORVANE_TEST_CLOUD_SERVICE); `control` rewrites the fake's control
// file; `requests` gives what it received, bodies decoded as JSON.
async function startFakeCloud(control = {}) {
  const host = 'cloud.test';
  const dir = tempDir('morvane-fake-cloud-');
  const file = (name) => path.join(dir, name);
  const pki = testPki(dir, host);
  const setControl = (c) => {
    fs.writeFileSync(file('control.json.tmp'), JSON.stringify(c));
    fs.renameSync(file('control.json.tmp'), file('control.json'));
  };
  setControl(control);
  const fake = startProgram('/usr/bin/python3', [path.join(FAKES, 'fake_cloud.py'), '--cert', pki.cert,
    '--key', pki.key, '--log', file('requests.jsonl'), '--control', file('control.json'),
    '--key-out', file('key.txt'), '--host', host], dir);
  const port = Number((await waitFor(() => /^PORT (\d+)\n/.exec(fake.out), 'the fake cloud service'))[1]);
  fake.serviceFile = file('cloud-service.json');
  fs.writeFileSync(fake.serviceFile, JSON.stringify({
    baseUrl: `https://${host}:${port}`, signedHost: host, responseKey: fs.readFileSync(file('key.txt'), 'utf8'),
    caFile: pki.ca, resolve: [`${host}:${port}:127.0.0.1`],
  }));
  fake.control = setControl;
  fake.requests = () => {
    if (!fs.existsSync(file('requests.jsonl'))) return [];
    return fs.readFileSync(file('requests.jsonl'), 'utf8').split('\n').filter((l) => l).map((l) => {
      const r = JSON.parse(l);
      const body = Buffer.from(r.body, 'hex').toString('utf8');
      return {
        path: r.path, signature: r.signature, fault: r.fault, body: body ? JSON.parse(body) : null,
        header: (name) => (r.headers.find(([k]) => k.toLowerCase() === name.toLowerCase()) || [])[1],
      };
    });
  };
  return fake;
}

async function launchBrowser() {
  const profile = tempDir('morvane-chromium-');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    viewport: { width: 1200, height: 900 },
  });
  const page = context.pages()[0] || await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  return { context, page, close: () => context.close() };
}

async function screenshot(page, name) {
  fs.mkdirSync(SCREENSHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SCREENSHOTS, name + '.png'), fullPage: true });
}

module.exports = {
  BASE, tempDir, startProgram, waitFor, get, serverUp, stop, readConfig, writeConfig,
  firstRunConfig, simulatorOnPty, simulatorOnTcp, simulatorControl, simulatorState, startFakeCloud,
  launchBrowser, screenshot,
};
