// What the page's browser tests share: the built page (PAGE_DIST) served from a loopback server
// that sends the page's security policy (PAGE_CSP), Debian's chromium driven headless through
// playwright-core (never a browser download), the scripted stand-in of the shell's bridge, and
// the screenshots kept as test artefacts (SCREENSHOTS). A policy violation, a script error or a
// console error fails the test.
import { chromium } from 'playwright-core';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const DIST = process.env.PAGE_DIST || path.resolve(here, '../../dist');
const CSP_FILE = process.env.PAGE_CSP || path.resolve(here, '../../content-security-policy.txt');
const SCREENSHOTS = process.env.SCREENSHOTS || path.join(os.tmpdir(), 'morvane-page-screenshots');
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const FAKE_BRIDGE = fs.readFileSync(path.join(here, 'fake-bridge.js'), 'utf8');

export const POLICY = fs
  .readFileSync(CSP_FILE, 'utf8')
  .split('\n')
  .map((l) => l.trim())
  .filter((l) => l)
  .join('; ');

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png' };

/** The built page on 127.0.0.1, every reply with the policy; only the built files exist. */
export function startServer() {
  const files = new Map();
  const walk = (dir, prefix) => {
    for (const name of fs.readdirSync(dir)) {
      const full = path.join(dir, name);
      if (fs.statSync(full).isDirectory()) walk(full, `${prefix}${name}/`);
      else files.set(`${prefix}${name}`, full);
    }
  };
  walk(DIST, '/');
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const file = files.get(url.pathname === '/' ? '/index.html' : url.pathname);
    const headers = { 'Content-Security-Policy': POLICY, 'X-Content-Type-Options': 'nosniff', 'Cache-Control': 'no-store' };
    if (req.method !== 'GET' || !file) {
      res.writeHead(404, { ...headers, 'Content-Type': 'text/plain' });
      res.end('not found');
      return;
    }
    res.writeHead(200, { ...headers, 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream' });
    res.end(fs.readFileSync(file));
  });
  return new Promise((resolve) =>
    server.listen(0, '127.0.0.1', () => resolve({ base: `http://127.0.0.1:${server.address().port}`, files, close: () => server.close() })),
  );
}

export const STOPPED = { state: 'stopped', reason: null };
export const RUNNING = { state: 'running', mode: 'rezident', http_port: null, model: 'FP-700', serial_number: 'DT654321', app_port: 40001 };

export function configAnswer({ mode = 'rezident', type = 'datecs', port = 'tcp://192.168.1.50:3999', firstRun = false } = {}) {
  return {
    ok: true,
    driver_version: '2.0.1',
    config_exists: true,
    requires_initial_setup: firstRun,
    config: {
      versiune: 12,
      echipament: { port, tipEchipament: type, baudRate: 115200, numarOperator: 1 },
      rulare: { rezident: mode === 'rezident', embedded: mode === 'embedded', directorBonuri: 'bonuri', httpPort: 8090 },
      general: { directorRapoarteAnaf: 'rapoarte-anaf' },
      cloud: { active: false },
    },
  };
}

/** The script of a plain start: a resident driver, running unless `state` says otherwise. */
export function baseScript(overrides = {}) {
  return {
    driver_status: { value: RUNNING },
    driver_logs: { value: ['INF Morvane versiune 2.0.1', 'INF API-ul aplicatiei Morvane pornit pe 127.0.0.1:40001'] },
    driver_working_directory: { value: '/home/casier/.local/share/Morvane' },
    settings_get: {
      value: {
        settings: { theme: 'system', start_minimized: true, autostart_driver: true, notifications: { paper: true, receipts: true, device: true } },
        autostart: true,
        autostart_error: null,
      },
    },
    driver_config_get: { value: configAnswer() },
    driver_start: { value: null },
    driver_stop: { value: null },
    device_request: { value: { status: 200, body: { success: true } } },
    open_support_email: { value: null },
    ...overrides,
  };
}

/** Every key of config.json, as a new configuration of the driver has them. */
export function fullConfig({ mode = 'rezident', type = 'datecs', port = 'tcp://192.168.1.50:3999' } = {}) {
  return {
    versiune: 12,
    echipament: { tipEchipament: type, transport: '', port, baudRate: 115200, numarOperator: 1, parolaOperator: '8356', numarLogic: 1, connTimeout: 30 },
    rulare: {
      rezident: mode === 'rezident', directorBonuri: 'bonuri', ftpServer: '', ftpUtilizator: '', ftpParola: '', ftpDirectorBonuri: '',
      ftpIntervalVerificareInSecunde: 60, httpServerActiv: false, httpPort: 8090, httpUtilizator: '', httpParola: '',
      httpPermiteListareDirBonuri: false, embedded: mode === 'embedded', corsActiv: false, logLevel: 'info',
    },
    general: {
      directorBonuriExecutate: 'executate', directorBonuriRaspuns: 'raspuns', generareFisierCuNrBonFiscal: false, directorRapoarteAnaf: 'rapoarte-anaf',
      extensieFisierBon: 'inp', intervalPastrareBonuriInDirector: 30, tiparesteRaportZAutomat: true, raspundeCuNrEroareInFisierRaspuns: false,
      transformaCifDinTextPublicitarInFactura: '', trimiteRaportZPeEmail: '', prevalidareValoareBon: false, ziDinLunaPentruExtragereAutomataFisiereXml: 0,
      trimiteFisiereXmlPeEmail: '', httpProxy: '', tiparesteRaportPluInainteDeRaportZ: false, nrMaximRapoarteZNetrimise: 0,
      nrMaximRapoarteZNetrimiseNotificare: 0, mapareModalitatiPlata: [],
    },
    cloud: { active: false, enrollmentUUID: '' },
  };
}

/**
 * A start against one driver and one config.json that the page's commands change: the driver
 * running (or not) in the mode of the configuration, which `driver_config_set` writes.
 */
export function liveScript({ on = true, config = fullConfig(), firstRun = false, ...overrides } = {}) {
  const script = baseScript(overrides);
  for (const command of ['driver_status', 'driver_start', 'driver_stop', 'driver_config_get']) if (!(command in overrides)) delete script[command];
  const mode = config.rulare.embedded ? 'embedded' : 'rezident';
  script.live_driver = { on, running: { ...RUNNING, mode, http_port: mode === 'embedded' ? config.rulare.httpPort : null } };
  script.live_config = { config, first_run: firstRun };
  return script;
}

export async function launch() {
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--lang=ro-RO'],
  });
  const server = await startServer();
  return {
    browser,
    server,
    close: async () => {
      await browser.close();
      server.close();
    },
  };
}

/**
 * A fresh page of the built application: `script` for the fake bridge (none: no bridge at
 * all), `theme` the desktop's colour scheme, `fragment` the address's fragment.
 */
export async function openPage(env, { script = baseScript(), theme = 'light', fragment = '', storage = {}, wait = true } = {}) {
  const context = await env.browser.newContext({
    viewport: { width: 1100, height: 720 },
    colorScheme: theme,
    locale: 'ro-RO',
    timezoneId: 'Europe/Bucharest',
  });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: env.server.base });
  const problems = [];
  await context.addInitScript(
    ({ storage }) => {
      window.__violations = [];
      document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`));
      for (const [k, v] of Object.entries(storage)) localStorage.setItem(k, v);
      window.alert = (text) => {
        window.__alerts = (window.__alerts || []).concat([String(text)]);
      };
    },
    { storage },
  );
  if (script) {
    await context.addInitScript(`window.__FAKE_SCRIPT__ = ${JSON.stringify(script)};`);
    await context.addInitScript(FAKE_BRIDGE);
  }
  const page = await context.newPage();
  // Generous limits: the suite runs beside sanitizer-built end-to-end cases that load every core,
  // and a wait only takes this long when something is wrong.
  page.setDefaultTimeout(20000);
  page.setDefaultNavigationTimeout(30000);
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console: ${m.text()}`);
  });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  await page.goto(`${env.server.base}/${fragment ? `#${fragment}` : ''}`);
  if (wait) await page.locator('.splash').waitFor({ state: 'detached' });
  page.fake = {
    calls: () => page.evaluate(() => window.__fake.calls),
    commands: () => page.evaluate(() => window.__fake.commands()),
    requests: () => page.evaluate(() => window.__fake.requests()),
    configsSet: () => page.evaluate(() => window.__fake.calls.filter((c) => c.command === 'driver_config_set').map((c) => c.args.config)),
    driverState: () => page.evaluate(() => window.__fake.driverState()),
    disk: () => page.evaluate(() => window.__fake.disk()),
    setDisk: (config) => page.evaluate((c) => (window.__FAKE_SCRIPT__.live_config.config = c), config),
    emit: (event, payload) => page.evaluate(([e, p]) => window.__fake.emit(e, p), [event, payload]),
    release: (name, entry) => page.evaluate(([n, e]) => window.__fake.release(n, e), [name, entry]),
    held: (name) => page.evaluate((n) => window.__fake.held(n), name),
    themes: () => page.evaluate(() => window.__fake.themes),
  };
  page.finish = async () => {
    const violations = await page.evaluate(() => window.__violations);
    const alerts = await page.evaluate(() => window.__alerts || []);
    await context.close();
    assert.deepEqual([...problems, ...violations.map((v) => `policy: ${v}`), ...alerts.map((a) => `alert: ${a}`)], []);
  };
  return page;
}

/** A screenshot of the window; `whole` makes the window as tall as the scrolled content first. */
export async function screenshot(page, name, { whole = false } = {}) {
  fs.mkdirSync(SCREENSHOTS, { recursive: true });
  const file = path.join(SCREENSHOTS, `${name}.png`);
  const size = page.viewportSize();
  if (whole) {
    const extra = await page.evaluate(() => {
      const content = document.querySelector('.content');
      return content ? content.scrollHeight - content.clientHeight : 0;
    });
    if (extra > 0) await page.setViewportSize({ width: size.width, height: size.height + extra });
  }
  await page.screenshot({ path: file });
  if (whole) await page.setViewportSize(size);
  return file;
}

/** Waits until `check` holds (polled), or fails naming `what`. */
export async function until(check, what, limitMs = 20000) {
  const end = Date.now() + limitMs;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}
