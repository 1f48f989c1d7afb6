// What the browser tests of the configuration pages share: Debian's chromium driven headless
// through playwright-core (never a browser download), the programs under test started in a
// temporary working directory of their own, the fixed server port 8585 on loopback, and the
// screenshots kept as test artefacts.
'use strict';

const { chromium } = require('playwright-core');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');

const BASE = 'http://127.0.0.1:8585';
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const SCREENSHOTS = process.env.SCREENSHOTS || path.join(os.tmpdir(), 'morvane-screenshots');

function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// A child process whose output is collected; it dies with the test.
function startProgram(program, args, cwd) {
  const child = spawn(program, args, { cwd, stdio: ['ignore', 'pipe', 'pipe'] });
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

// The device simulator on a pseudo-terminal in `dir`; resolves with its port and control port.
async function simulatorOnPty(dir, type = 'datecs') {
  const tty = path.join(dir, 'ttyDEVSIM');
  const sim = startProgram(process.env.MORVANE_DEVSIM,
    ['--type', type, '--control', 'tcp:127.0.0.1:0', '--pty', tty, '--baud', '115200'], dir);
  await waitFor(() => sim.out.split('\n').length > 2, 'the device simulator');
  sim.tty = tty;
  sim.controlPort = Number(sim.out.split('\n')[1].split(' ')[1]);
  return sim;
}

function simulatorState(sim) {
  const net = require('node:net');
  return new Promise((resolve, reject) => {
    const socket = net.connect(sim.controlPort, '127.0.0.1', () => socket.write('{"op":"state"}\n'));
    let data = '';
    socket.on('data', (d) => {
      data += d;
      if (data.includes('\n')) {
        socket.end();
        resolve(JSON.parse(data).state);
      }
    });
    socket.on('error', reject);
  });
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
  firstRunConfig, simulatorOnPty, simulatorState, launchBrowser, screenshot,
};
