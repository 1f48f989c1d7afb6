import { describe, expect, test } from 'vitest';
import { DriverModel } from '../../src/lib/services/driver-model.svelte';
import { Shell } from '../../src/lib/shell/shell.svelte';
import { Theme, THEME_KEY } from '../../src/lib/shell/theme.svelte';
import { FakeApi, fails } from './fake-api';

function memoryStorage(initial: Record<string, string> = {}) {
  const items = new Map(Object.entries(initial));
  return { getItem: (k: string) => items.get(k) ?? null, setItem: (k: string, v: string) => void items.set(k, v), items };
}

function makeShell(script: Record<string, unknown> = {}, stored: Record<string, string> = {}) {
  const fake = new FakeApi(script);
  const storage = memoryStorage(stored);
  const windowThemes: (string | null)[] = [];
  const theme = new Theme({ storage, media: null, setWindowTheme: async (t) => void windowThemes.push(t) });
  const model = new DriverModel(fake.api);
  const shell = new Shell(fake.api, model, theme);
  return { fake, shell, model, theme, storage, windowThemes };
}

const config = (rulare: Record<string, unknown>, more: Record<string, unknown> = {}) => ({
  ok: true,
  requires_initial_setup: false,
  config: { versiune: 12, echipament: { port: 'COM1' }, rulare, general: {} },
  ...more,
});

describe('start sequence', () => {
  test('reads everything at once and starts a stopped resident driver', async () => {
    const { fake, shell } = makeShell({ driver_config_get: config({ rezident: true }) });
    await shell.mount('');
    expect(fake.commands()).toEqual([
      'driver_status', 'driver_logs', 'driver_working_directory', 'settings_get', 'driver_config_get', 'driver_start',
    ]);
    expect(fake.listening).toEqual(expect.arrayContaining(['tray://action', 'update://available', 'driver://state', 'driver://error']));
    expect(shell.section).toBe('acasa');
    expect(shell.mode).toBe('rezident');
    expect(shell.starting).toBe(false);
    expect(shell.store.draft).toEqual(config({ rezident: true }).config);
    expect(shell.store.dirty).toBe(false);
    expect(shell.workingDirectory).toBe('/home/casier/.local/share/Morvane');
  });

  test.each([
    ['operatiuni', 'operatiuni', false],
    ['setari', 'setari', false],
    ['asistent', 'acasa', true],
    ['nimic', 'acasa', false],
    ['', 'acasa', false],
  ])('fragment %j shows %s', async (fragment, section, wizard) => {
    const { shell } = makeShell();
    await shell.mount(fragment);
    expect(shell.section).toBe(section);
    expect(shell.wizardOpen).toBe(wizard);
  });

  test('a first run opens the assistant and starts nothing, even with autostart on', async () => {
    const { fake, shell } = makeShell({ driver_config_get: config({ rezident: true }, { requires_initial_setup: true }) });
    await shell.mount('');
    expect(shell.wizardOpen).toBe(true);
    expect(fake.commands()).not.toContain('driver_start');
    expect(shell.store.draft).not.toBeNull();
  });

  test('mode "individual" never starts the driver', async () => {
    const { fake, shell } = makeShell({ driver_config_get: config({ rezident: false, embedded: false }) });
    await shell.mount('');
    expect(shell.mode).toBe('individual');
    expect(fake.commands()).not.toContain('driver_start');
  });

  test('a driver that already runs, or autostart off, is not started', async () => {
    const running = makeShell({ driver_status: { state: 'running', mode: 'embedded', http_port: 1, model: 'm', serial_number: 's', app_port: 2 }, driver_config_get: config({ embedded: true }) });
    await running.shell.mount('');
    expect(running.fake.commands()).not.toContain('driver_start');
    const off = makeShell({ settings_get: { settings: { theme: 'dark', start_minimized: true, autostart_driver: false, notifications: {} }, autostart: false, autostart_error: null } });
    await off.shell.mount('');
    expect(off.fake.commands()).not.toContain('driver_start');
    expect(off.theme.choice).toBe('dark');
    expect(off.storage.items.get(THEME_KEY)).toBe('dark');
    expect(off.windowThemes.at(-1)).toBe('dark');
  });

  test('unreadable settings are ignored and the driver starts', async () => {
    const { fake, shell } = makeShell({ settings_get: fails('x') });
    await shell.mount('');
    expect(fake.commands()).toContain('driver_start');
    expect(shell.startError).toBe('');
  });

  test('a refused start shows as the driver start error', async () => {
    const { shell, model } = makeShell({ driver_start: fails('Asistentul folosește casa. Driverul poate porni după ce se termină.') });
    await shell.mount('');
    expect(model.error).toBe('Asistentul folosește casa. Driverul poate porni după ce se termină.');
    expect(shell.store.draft).not.toBeNull();
  });

  test.each([
    ['not ok with its error', { ok: false, error: 'Fisierul de configuratie este invalid: x' }, 'Fisierul de configuratie este invalid: x'],
    ['not ok without an error', { ok: false }, 'Configurația nu a putut fi citită.'],
    ['a failed command', fails('Driverul a răspuns într-un format neașteptat.'), 'Driverul a răspuns într-un format neașteptat.'],
  ])('a configuration %s: start error, no start, no draft', async (_n, answer, text) => {
    const { fake, shell } = makeShell({ driver_config_get: answer });
    await shell.mount('');
    expect(shell.startError).toBe(text);
    expect(fake.commands()).not.toContain('driver_start');
    expect(shell.store.draft).toBeNull();
    expect(shell.starting).toBe(false);
  });

  test('a driver lock held by an earlier driver: no start until the lock is this application\'s, then one', async () => {
    const waiting = { state: 'stopped', reason: null, driver_lock: { kind: 'held_elsewhere' } };
    const { fake, shell, model } = makeShell({ driver_status: waiting, driver_config_get: config({ rezident: true }) });
    await shell.mount('');
    expect(fake.commands()).not.toContain('driver_start');
    expect([shell.startError, model.error]).toEqual(['', '']);
    fake.emit('driver://state', waiting);
    expect(fake.commands()).not.toContain('driver_start');
    fake.emit('driver://state', { state: 'stopped', reason: null });
    fake.emit('driver://state', { state: 'stopped', reason: null, driver_lock: { kind: 'held_elsewhere' } });
    fake.emit('driver://state', { state: 'stopped', reason: null });
    await Promise.resolve();
    expect(fake.commands().filter((c) => c === 'driver_start')).toEqual(['driver_start']);
  });

  test.each([
    ['the driver was started meanwhile (the tray)', { rezident: true }, [{ state: 'starting' }, { state: 'stopped', reason: { kind: 'requested' } }]],
    ['the mode is "individual" by then', { rezident: true }, 'individual'],
  ])('a lock that comes free starts nothing when %s', async (_n, rulare, then) => {
    const waiting = { state: 'stopped', reason: null, driver_lock: { kind: 'unavailable', message: 'Driverul nu poate porni: x' } };
    const { fake, shell } = makeShell({ driver_status: waiting, driver_config_get: config(rulare) });
    await shell.mount('');
    if (then === 'individual') {
      shell.mode = 'individual';
      fake.emit('driver://state', { state: 'stopped', reason: null });
    } else {
      for (const state of then as unknown[]) fake.emit('driver://state', state);
    }
    await Promise.resolve();
    expect(fake.commands()).not.toContain('driver_start');
  });

  test('the start waits for the settings, the configuration and the state together', async () => {
    let settingsAnswer: (value: unknown) => void = () => undefined;
    const { fake, shell } = makeShell({
      driver_config_get: config({ rezident: true }),
      settings_get: () => new Promise((resolve) => (settingsAnswer = resolve)),
    });
    const mounted = shell.mount('');
    await new Promise((r) => setTimeout(r, 0));
    // Every read is out before the slowest is answered; the start waits for it.
    expect(fake.commands()).toEqual(['driver_status', 'driver_logs', 'driver_working_directory', 'settings_get', 'driver_config_get']);
    expect(shell.starting).toBe(true);
    settingsAnswer({ settings: { theme: 'dark', autostart_driver: false } });
    await mounted;
    expect(fake.commands()).not.toContain('driver_start');
    expect(shell.theme.choice).toBe('dark');
    expect(shell.starting).toBe(false);
  });

  test('the frame is laid out and drawn, under the splash, before the driver is started; a failed start draws it too', async () => {
    const fake = new FakeApi({ driver_config_get: config({ rezident: true }) });
    const theme = new Theme({ storage: memoryStorage(), media: null, setWindowTheme: async () => undefined });
    let drawn: () => void = () => undefined;
    const shell = new Shell(fake.api, new DriverModel(fake.api), theme, () => new Promise<void>((resolve) => (drawn = resolve)));
    const mounted = shell.mount('');
    await new Promise((r) => setTimeout(r, 0));
    // The answers are in: the frame is there under the splash, and the driver waits for its drawing.
    expect(shell.framed).toBe(true);
    expect(shell.starting).toBe(true);
    expect(fake.commands()).not.toContain('driver_start');
    drawn();
    await mounted;
    expect(fake.commands()).toContain('driver_start');
    expect(shell.starting).toBe(false);

    const failing = makeShell({ driver_config_get: fails('nu') }).shell;
    await failing.mount('');
    expect(failing.framed).toBe(true);
  });

  test.each([['driver_status'], ['driver_working_directory'], ['driver_config_get']])('a failing %s ends the sequence with its text: no start', async (command) => {
    const { fake, shell } = makeShell({ [command]: fails('nu'), driver_config_get: command === 'driver_config_get' ? fails('nu') : config({ rezident: true }) });
    await shell.mount('');
    expect(shell.startError).toBe('nu');
    expect(shell.store.error).toBe('nu');
    expect(fake.commands()).not.toContain('driver_start');
    expect(shell.starting).toBe(false);
  });
});

describe('frame', () => {
  test('tray "x" and "z" go to the home view unless the assistant is open', async () => {
    const { fake, shell } = makeShell();
    await shell.mount('jurnale');
    fake.emit('tray://action', 'z');
    expect(shell.section).toBe('acasa');
    expect(shell.trayRequest).toBe('z');
    shell.trayHandled();
    shell.navigate('jurnale');
    fake.emit('tray://action', 'q');
    expect(shell.section).toBe('jurnale');
    shell.openWizard();
    fake.emit('tray://action', 'x');
    expect(shell.trayRequest).toBeNull();
    expect(shell.section).toBe('jurnale');
  });

  test('"update://available" offers its version while available', async () => {
    const { fake, shell } = makeShell();
    await shell.mount('');
    fake.emit('update://available', { current_version: '2.0.1', available: true, version: '2.1.0', notes: null, date: null });
    expect(shell.updateVersion).toBe('2.1.0');
    fake.emit('update://available', { current_version: '2.0.1', available: false, version: null, notes: null, date: null });
    expect(shell.updateVersion).toBeNull();
  });

  test('the support link\'s failure is kept for beneath the link', async () => {
    const { shell } = makeShell({ open_support_email: fails('Clientul de e-mail nu a putut fi deschis: x. Scrie-ne la a@b.') });
    await shell.openSupport();
    expect(shell.supportError).toBe('Clientul de e-mail nu a putut fi deschis: x. Scrie-ne la a@b.');
  });
});

describe('the page\'s one operation runner', () => {
  test('asks the frame\'s guard, so a stopped resident driver is asked about first', async () => {
    const { fake, shell } = makeShell({ settings_get: { settings: { autostart_driver: false } } });
    await shell.mount('');
    const running = shell.runner.run('x', 'Raport X', { method: 'POST', path: '/reports/x' });
    await Promise.resolve();
    expect(shell.asking).toBe(true);
    expect(shell.runner.running).toBe('x');
    shell.answerGuard(true);
    expect(await running).toMatchObject({ success: true, message: 'Raport X: gata.' });
    expect(fake.commands()).toContain('device_request');
  });
});

describe('stopped-driver question', () => {
  test.each([
    ['running', { state: 'running', mode: 'rezident', http_port: null, model: null, serial_number: null, app_port: 1 }, { rezident: true }],
    ['mode individual', { state: 'stopped', reason: null }, { rezident: false }],
    ['starting', { state: 'starting' }, { rezident: true }],
  ])('goes on at once when %s', async (_n, state, rulare) => {
    const { shell } = makeShell({ driver_status: state, driver_config_get: config(rulare), settings_get: fails('x'), driver_start: null });
    await shell.mount('');
    shell.model.applyState(state as never);
    expect(await shell.guard()).toBe(true);
    expect(shell.asking).toBe(false);
  });

  test('goes on at once while the mode is unknown', async () => {
    const { shell } = makeShell();
    expect(shell.mode).toBeNull();
    expect(await shell.guard()).toBe(true);
  });

  test('asks with a stopped resident driver; a second request answers the first no', async () => {
    const { fake, shell } = makeShell({ settings_get: { settings: { theme: 'system', autostart_driver: false } } });
    await shell.mount('');
    const first = shell.guard();
    expect(shell.asking).toBe(true);
    const second = shell.guard();
    expect(await first).toBe(false);
    expect(shell.asking).toBe(true);
    shell.answerGuard(true);
    expect(await second).toBe(true);
    expect(shell.asking).toBe(false);
    expect(fake.commands()).not.toContain('driver_start');
  });

  test('the store\'s own stop is no reason to ask', async () => {
    const { shell } = makeShell({ settings_get: { settings: { autostart_driver: false } } });
    await shell.mount('');
    shell.store.driverStopped = true;
    expect(await shell.guard()).toBe(true);
  });
});

describe('theme', () => {
  test('stored choice, any other value counts as system; the desktop preference is followed', () => {
    let listener: ((e: { matches: boolean }) => void) | undefined;
    const media = { matches: true, addEventListener: (_: string, l: (e: { matches: boolean }) => void) => (listener = l) };
    const theme = new Theme({ storage: memoryStorage({ [THEME_KEY]: 'Dark' }), media: media as never, setWindowTheme: async () => undefined });
    expect(theme.choice).toBe('system');
    expect(theme.applied).toBe('dark');
    listener!({ matches: false });
    expect(theme.applied).toBe('light');
    theme.set('dark');
    expect(theme.applied).toBe('dark');
  });

  test('a failing window theme is ignored; "system" passes the desktop default', async () => {
    const seen: (string | null)[] = [];
    const theme = new Theme({ storage: null, media: null, setWindowTheme: async (t) => { seen.push(t); throw new Error('x'); } });
    theme.set('light');
    theme.set('system');
    expect(seen).toEqual([null, 'light', null]);
  });
});

describe('setup assistant outputs', () => {
  const RUNNING = { state: 'running', mode: 'rezident', http_port: null, model: 'FP-700', serial_number: 'DT1', app_port: 4 };

  /** A driver whose state follows driver_start and driver_stop. */
  function live(initial: 'running' | 'stopped', more: Record<string, unknown> = {}) {
    let state: unknown = initial === 'running' ? RUNNING : { state: 'stopped', reason: null };
    const made = makeShell({
      settings_get: { settings: { autostart_driver: false } },
      driver_status: () => state,
      driver_stop: () => void (state = { state: 'stopped', reason: { kind: 'requested' } }),
      driver_start: () => void (state = RUNNING),
      ...more,
    });
    return made;
  }

  test('closing reads the configuration again and resumes a driver the store stopped', async () => {
    const { fake, shell } = live('running');
    await shell.mount('asistent');
    await shell.store.beginDeviceAccess();
    await shell.store.endDeviceAccess();
    expect(shell.store.driverStopped).toBe(true);
    fake.calls.length = 0;
    await shell.closeWizard();
    expect(shell.wizardOpen).toBe(false);
    expect(fake.commands()).toEqual(['driver_config_get', 'driver_start']);
    expect(shell.store.driverStopped).toBe(false);
  });

  test('finishing with a running driver restarts it', async () => {
    const { fake, shell } = live('running');
    await shell.mount('asistent');
    fake.calls.length = 0;
    await shell.finishWizard('embedded');
    expect(shell.mode).toBe('embedded');
    expect(fake.commands().filter((c) => c !== 'driver_status')).toEqual(['driver_config_get', 'driver_stop', 'driver_start']);
  });

  test.each([
    ['rezident', ['driver_config_get', 'driver_status', 'driver_start']],
    ['individual', ['driver_config_get']],
  ] as const)('finishing in mode %s with a stopped driver', async (mode, commands) => {
    const { fake, shell } = live('stopped');
    await shell.mount('asistent');
    fake.calls.length = 0;
    await shell.finishWizard(mode);
    expect(fake.commands()).toEqual(commands);
  });

  test('a refused start after finishing is the driver start error', async () => {
    const { shell, model } = live('stopped', { driver_start: fails('Driverul nu a putut porni: x') });
    await shell.mount('asistent');
    await shell.finishWizard('rezident');
    expect(model.error).toBe('Driverul nu a putut porni: x');
  });
});
