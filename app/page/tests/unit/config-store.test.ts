import { afterEach, describe, expect, test, vi } from 'vitest';
import {
  ConfigStore,
  DUPLICATE_PAYMENTS,
  mergeConfig,
  REREAD_FAILED,
  SAVED_NOTICE_MS,
  type DriverHooks,
} from '../../src/lib/services/config-store.svelte';
import { DriverModel, STOP_TIMEOUT_MESSAGE } from '../../src/lib/services/driver-model.svelte';
import type { RunMode } from '../../src/lib/services/formatters';
import type { Config } from '../../src/lib/services/types';
import { FakeApi, fails } from './fake-api';

type DriverState = 'running' | 'starting' | 'stopping' | 'stopped';

/** The driver as the store sees it: its state, and what was asked of it. */
class FakeDriver implements DriverHooks {
  state: DriverState;
  asked: string[] = [];
  saved: RunMode[] = [];
  /** What a stop leaves behind, or a failure. */
  stopTo: DriverState | Error = 'stopped';
  startWorks = true;
  private pendingStart: (() => void) | null = null;
  holdStart = false;

  constructor(state: DriverState = 'running') {
    this.state = state;
  }
  isRunning = () => this.state === 'running' || this.state === 'starting';
  stopAndWait = async () => {
    this.asked.push('stop');
    if (this.stopTo instanceof Error) throw this.stopTo;
    this.state = this.stopTo;
  };
  start = async () => {
    this.asked.push('start');
    if (this.holdStart) await new Promise<void>((resolve) => (this.pendingStart = resolve));
    if (!this.startWorks) return false;
    this.state = 'running';
    return true;
  };
  onSavedMode = (mode: RunMode) => void this.saved.push(mode);
  releaseStart() {
    this.pendingStart?.();
  }
}

const CONFIG: Config = {
  versiune: 12,
  echipament: { port: 'COM1', tipEchipament: 'datecs', baudRate: 115200 },
  rulare: { rezident: true, embedded: false, httpPort: 8090, directorBonuri: 'bonuri' },
  general: { mapareModalitatiPlata: [] },
  cloud: { active: false },
};
const answer = (config: Config) => ({ ok: true, requires_initial_setup: false, config });
const clone = (c: Config) => JSON.parse(JSON.stringify(c)) as Config;

/** A store over a fake disk: `driver_config_get` reads it, `driver_config_set` writes it. */
async function setup(state: DriverState = 'running', initial: Config = CONFIG) {
  const fake = new FakeApi();
  const disk = { config: clone(initial) };
  fake.script.driver_config_get = () => answer(clone(disk.config));
  fake.script.driver_config_set = ({ config }: Record<string, unknown>) => {
    disk.config = clone(config as Config);
    return { ok: true };
  };
  const driver = new FakeDriver(state);
  const store = new ConfigStore(fake.api, driver);
  await store.load();
  fake.calls.length = 0;
  const rulare = () => store.draft!.rulare as Record<string, unknown>;
  const written = () => fake.calls.filter((c) => c.command === 'driver_config_set').map((c) => c.args.config as Config);
  return { fake, disk, driver, store, rulare, written };
}

describe('merge', () => {
  const base = clone(CONFIG);
  test.each([
    [
      'an unsaved httpPort with a new port on disk: both',
      (e: Config) => ((e.rulare as Record<string, unknown>).httpPort = 8091),
      (d: Config) => ((d.echipament as Record<string, unknown>).port = 'tcp://192.168.1.50:3999'),
      (m: Config) => {
        expect((m.rulare as Record<string, unknown>).httpPort).toBe(8091);
        expect((m.echipament as Record<string, unknown>).port).toBe('tcp://192.168.1.50:3999');
      },
    ],
    [
      'a key the edit removed is removed, a key the disk added stays',
      (e: Config) => delete (e.rulare as Record<string, unknown>).directorBonuri,
      (d: Config) => ((d.rulare as Record<string, unknown>).ftpServer = '10.0.0.2:21'),
      (m: Config) => {
        expect(m.rulare).not.toHaveProperty('directorBonuri');
        expect((m.rulare as Record<string, unknown>).ftpServer).toBe('10.0.0.2:21');
      },
    ],
    [
      'a section missing on disk gets only the changed keys',
      (e: Config) => ((e.cloud as Record<string, unknown>).active = true),
      (d: Config) => delete d.cloud,
      (m: Config) => expect(m.cloud).toEqual({ active: true }),
    ],
    [
      'top-level values and lists are taken whole; untouched keys keep the disk',
      (e: Config) => {
        e.versiune = 13;
        (e.general as Record<string, unknown>).mapareModalitatiPlata = [{ modalitate: 'CARD', pozitie: 0 }];
      },
      (d: Config) => ((d.general as Record<string, unknown>).httpProxy = 'http://proxy:8080'),
      (m: Config) => {
        expect(m.versiune).toBe(13);
        expect(m.general).toEqual({ mapareModalitatiPlata: [{ modalitate: 'CARD', pozitie: 0 }], httpProxy: 'http://proxy:8080' });
      },
    ],
    [
      'a section the edit removed is removed',
      (e: Config) => delete e.cloud,
      () => undefined,
      (m: Config) => expect(m).not.toHaveProperty('cloud'),
    ],
  ])('%s', (_name, edit, change, check) => {
    const edited = clone(base);
    edit(edited);
    const disk = clone(base);
    change(disk);
    const merged = mergeConfig(base, edited, disk);
    check(merged);
    expect(disk).not.toBe(merged);
  });
});

describe('refresh', () => {
  test('keeps the unsaved changes over the new disk; a failure changes nothing', async () => {
    const { fake, disk, store, rulare } = await setup('stopped');
    rulare().httpPort = 9000;
    (disk.config.echipament as Record<string, unknown>).port = 'COM7';
    await store.refresh();
    expect(rulare().httpPort).toBe(9000);
    expect((store.draft!.echipament as Record<string, unknown>).port).toBe('COM7');
    expect(store.dirty).toBe(true);
    const before = [store.base, JSON.stringify(store.draft)];
    fake.script.driver_config_get = fails('Driverul nu a răspuns.');
    await store.refresh();
    expect(store.error).toBe('Driverul nu a răspuns.');
    expect([store.base, JSON.stringify(store.draft)]).toEqual(before);
  });
});

describe('save', () => {
  test('with the driver running: stop, re-read, write, read, start; the saved mode goes to the shell', async () => {
    const { fake, disk, driver, store, rulare } = await setup('running');
    rulare().httpPort = 8091;
    (disk.config.echipament as Record<string, unknown>).port = 'tcp://192.168.1.50:3999';
    expect(await store.save()).toBe(true);
    expect(driver.asked).toEqual(['stop', 'start']);
    expect(fake.commands()).toEqual(['driver_config_get', 'driver_config_set', 'driver_config_get']);
    expect((disk.config.rulare as Record<string, unknown>).httpPort).toBe(8091);
    expect((disk.config.echipament as Record<string, unknown>).port).toBe('tcp://192.168.1.50:3999');
    expect(store.saved).toBe(true);
    expect(store.dirty).toBe(false);
    expect(store.driverStopped).toBe(false);
    expect(store.saving).toBe(false);
    expect(driver.saved).toEqual(['rezident']);
  });

  test('"saved" goes by itself after a few seconds; a save meanwhile starts it anew', async () => {
    const { store, rulare } = await setup('stopped');
    vi.useFakeTimers();
    try {
      rulare().extra = 'x';
      expect(await store.save()).toBe(true);
      vi.advanceTimersByTime(SAVED_NOTICE_MS - 1000);
      rulare().extra = 'y';
      expect(await store.save()).toBe(true);
      vi.advanceTimersByTime(SAVED_NOTICE_MS - 1);
      expect(store.saved).toBe(true);
      vi.advanceTimersByTime(1);
      expect(store.saved).toBe(false);
    } finally {
      vi.useRealTimers();
    }
  });

  test('with an unchanged disk the draft itself is written', async () => {
    const { store, rulare, written } = await setup('stopped');
    rulare().extra = 'x';
    expect(await store.save()).toBe(true);
    expect(written()).toEqual([{ ...CONFIG, rulare: { ...(CONFIG.rulare as object), extra: 'x' } }]);
  });

  test('with the driver stopped nothing is stopped or started', async () => {
    const { driver, store, rulare } = await setup('stopped');
    rulare().httpPort = 8091;
    expect(await store.save()).toBe(true);
    expect(driver.asked).toEqual([]);
    expect(store.driverStopped).toBe(false);
  });

  test('a driver the store stopped for a detection is started after the save', async () => {
    const { driver, store } = await setup('running');
    await store.beginDeviceAccess();
    store.setValue('echipament', 'port', 'COM3');
    await store.releaseDeviceAccess(true);
    expect(driver.asked).toEqual(['stop']);
    expect(store.driverStopped).toBe(true);
    expect(await store.save()).toBe(true);
    expect(driver.asked).toEqual(['stop', 'start']);
    expect(store.driverStopped).toBe(false);
  });

  test.each([
    ['with its cause', fails('Driverul nu a răspuns în 20 de secunde.'), `${REREAD_FAILED} (Driverul nu a răspuns în 20 de secunde.)`],
    ['not ok', { ok: false, error: 'Fisierul de configuratie este invalid' }, `${REREAD_FAILED} (Fisierul de configuratie este invalid)`],
    ['without a text', fails(''), REREAD_FAILED],
  ])('a failed re-read %s writes nothing and keeps the changes; the driver is started again', async (_n, reread, text) => {
    const { fake, driver, store, rulare, written } = await setup('running');
    rulare().httpPort = 8091;
    fake.script.driver_config_get = reread;
    expect(await store.save()).toBe(false);
    expect(store.error).toBe(text);
    expect(written()).toEqual([]);
    expect(rulare().httpPort).toBe(8091);
    expect(store.dirty).toBe(true);
    expect(driver.asked).toEqual(['stop', 'start']);
  });

  test.each([
    ['its error', { ok: false, error: 'portul de comunicare trebuie completat' }, 'portul de comunicare trebuie completat'],
    ['no error', { ok: false }, 'Configurația nu a putut fi salvată.'],
    ['a failed command', fails('Comanda nu a putut rula: x'), 'Comanda nu a putut rula: x'],
  ])('a refusal with %s keeps the draft and the error, and starts the driver again', async (_n, refusal, text) => {
    const { fake, driver, store, rulare } = await setup('running');
    rulare().httpPort = 8091;
    fake.script.driver_config_set = refusal;
    expect(await store.save()).toBe(false);
    expect(store.error).toBe(text);
    expect(store.saved).toBe(false);
    expect(store.dirty).toBe(true);
    expect(driver.asked).toEqual(['stop', 'start']);
    expect(store.driverStopped).toBe(false);
  });

  test('a driver still running when the wait ends: nothing written, the driver left alone', async () => {
    const { driver, store, rulare, written } = await setup('running');
    rulare().httpPort = 8091;
    driver.stopTo = new Error(STOP_TIMEOUT_MESSAGE);
    expect(await store.save()).toBe(false);
    expect(store.error).toBe(STOP_TIMEOUT_MESSAGE);
    expect(written()).toEqual([]);
    expect(driver.asked).toEqual(['stop']);
    expect(store.driverStopped).toBe(false);
  });

  test('a driver still stopping gets a start attempt; its refusal keeps the stopped mark', async () => {
    const { driver, store, rulare } = await setup('running');
    rulare().httpPort = 8091;
    driver.stopAndWait = async () => {
      driver.asked.push('stop');
      driver.state = 'stopping';
      throw new Error(STOP_TIMEOUT_MESSAGE);
    };
    driver.startWorks = false;
    expect(await store.save()).toBe(false);
    expect(driver.asked).toEqual(['stop', 'start']);
    expect(store.driverStopped).toBe(true);
    // A later resume that works clears it.
    driver.startWorks = true;
    await store.resumeDriver();
    expect(store.driverStopped).toBe(false);
  });

  test('through DriverModel: a driver that stays Running for 80 s fails the save with its message', async () => {
    vi.useFakeTimers();
    const fake = new FakeApi({ driver_status: { state: 'running', mode: 'rezident', http_port: null, model: 'FP-700', serial_number: 'DT1', app_port: 4 } });
    const model = new DriverModel(fake.api);
    await model.connect();
    const store = new ConfigStore(fake.api, {
      isRunning: () => model.state.state === 'running' || model.state.state === 'starting',
      stopAndWait: () => model.stopAndWait(),
      start: () => model.start(),
      onSavedMode: () => undefined,
    });
    await store.load();
    (store.draft!.rulare as Record<string, unknown>).httpPort = 8091;
    const saving = store.save();
    await vi.advanceTimersByTimeAsync(80_000);
    expect(await saving).toBe(false);
    expect(store.error).toBe(STOP_TIMEOUT_MESSAGE);
    expect(fake.commands()).not.toContain('driver_config_set');
    expect(fake.commands()).not.toContain('driver_start');
    expect(store.driverStopped).toBe(false);
  });

  test('saving in mode "individual" leaves a driver stopped; so does switching from "rezident" to "individual"', async () => {
    const individual = await setup('running', { ...CONFIG, rulare: { rezident: false, embedded: false } });
    individual.rulare().logLevel = 'debug';
    expect(await individual.store.save()).toBe(true);
    expect(individual.driver.asked).toEqual(['stop']);
    expect(individual.store.driverStopped).toBe(false);

    const switched = await setup('running');
    switched.rulare().rezident = false;
    expect(await switched.store.save()).toBe(true);
    expect(switched.driver.asked).toEqual(['stop']);
    expect(switched.driver.saved).toEqual(['individual']);
    expect(switched.store.driverStopped).toBe(false);
    await switched.store.resumeDriver();
    expect(switched.driver.asked).toEqual(['stop']);
  });

  test('a payment name twice refuses the save before anything runs', async () => {
    const { fake, driver, store } = await setup('running');
    store.setValue('general', 'mapareModalitatiPlata', [
      { modalitate: 'CARD', pozitie: 0 },
      { modalitate: 'NUMERAR', pozitie: 1 },
      { modalitate: 'CARD', pozitie: 2 },
    ]);
    expect(await store.save()).toBe(false);
    expect(store.error).toBe(DUPLICATE_PAYMENTS);
    expect(fake.calls).toEqual([]);
    expect(driver.asked).toEqual([]);
    expect(store.saving).toBe(false);
  });

  test('an emptied number saves 0', async () => {
    const { disk, store } = await setup('stopped');
    store.setValue('general', 'intervalPastrareBonuriInDirector', 0);
    expect(await store.save()).toBe(true);
    expect((disk.config.general as Record<string, unknown>).intervalPastrareBonuriInDirector).toBe(0);
  });
});

describe('device accesses and the driver', () => {
  test('two overlapping accesses stop at the first begin and start once, after the last end', async () => {
    const { driver, store } = await setup('running');
    await store.beginDeviceAccess();
    await store.beginDeviceAccess();
    expect(store.deviceBusy).toBe(true);
    await store.releaseDeviceAccess(false);
    expect(driver.asked).toEqual(['stop']);
    expect(store.resumeOwed).toBe(true);
    await store.releaseDeviceAccess(false);
    expect(driver.asked).toEqual(['stop', 'start']);
    expect(store.deviceBusy).toBe(false);
    expect(store.driverStopped).toBe(false);
    await store.endDeviceAccess();
    expect(store.deviceAccesses).toBe(0);
  });

  test('a failed detection resumes at once; a found device with a changed port waits for save or discard', async () => {
    const { driver, store } = await setup('running');
    await store.beginDeviceAccess();
    await store.releaseDeviceAccess(false);
    expect(driver.asked).toEqual(['stop', 'start']);

    await store.beginDeviceAccess();
    store.setValue('echipament', 'port', 'COM3');
    await store.releaseDeviceAccess(true);
    expect(driver.asked).toEqual(['stop', 'start', 'stop']);
    expect(store.driverStopped).toBe(true);
    await store.discard();
    expect(driver.asked).toEqual(['stop', 'start', 'stop', 'start']);
    expect((store.draft!.echipament as Record<string, unknown>).port).toBe('COM1');
  });

  test('a found device that is the saved one resumes at once', async () => {
    const { driver, store } = await setup('running');
    await store.beginDeviceAccess();
    store.setValue('echipament', 'port', 'COM1');
    await store.releaseDeviceAccess(true);
    expect(driver.asked).toEqual(['stop', 'start']);
  });

  test('one start at a time: a second resume waits for the same start', async () => {
    const { driver, store } = await setup('running');
    await store.stopDriverForDeviceAccess();
    driver.holdStart = true;
    const first = store.resumeDriver();
    const second = store.resumeDriver();
    await Promise.resolve();
    driver.releaseStart();
    await Promise.all([first, second]);
    expect(driver.asked).toEqual(['stop', 'start']);
    expect(store.driverStopped).toBe(false);
  });

  test('a failed start keeps the mark; mode "individual" or a driver already running clears it', async () => {
    const { driver, store } = await setup('running');
    await store.stopDriverForDeviceAccess();
    driver.startWorks = false;
    await store.resumeDriver();
    expect(store.driverStopped).toBe(true);
    driver.state = 'running';
    await store.resumeDriver();
    expect(store.driverStopped).toBe(false);
    expect(driver.asked).toEqual(['stop', 'start']);
  });

  test('restartDriver restarts a running driver or one the store holds, else answers false', async () => {
    const { driver, store } = await setup('running');
    expect(await store.restartDriver()).toBe(true);
    expect(driver.asked).toEqual(['stop', 'start']);
    driver.state = 'stopped';
    expect(await store.restartDriver()).toBe(false);
    expect(driver.asked).toEqual(['stop', 'start']);
  });
});

describe('reading', () => {
  test('load sets base and draft; an edit makes it dirty, discard takes it back', async () => {
    const fake = new FakeApi();
    const store = new ConfigStore(fake.api, new FakeDriver('stopped'));
    await store.load();
    expect(store.draft).toEqual((fake.script.driver_config_get as { config: unknown }).config);
    expect(store.mode).toBe('rezident');
    expect(store.dirty).toBe(false);
    (store.draft!.rulare as Record<string, unknown>).httpPort = 8091;
    expect(store.dirty).toBe(true);
    expect(store.mode).toBe('rezident');
    await store.discard();
    expect(store.dirty).toBe(false);
  });

  test.each([
    ['not ok with its error', { ok: false, error: 'Fisierul de configuratie este invalid: x' }, 'Fisierul de configuratie este invalid: x'],
    ['ok without a configuration', { ok: true }, 'Configurația nu a putut fi citită.'],
    ['a failed command', fails('Driverul nu a răspuns în 20 secunde.'), 'Driverul nu a răspuns în 20 secunde.'],
  ])('a read %s becomes the error and keeps the draft', async (_n, answer, text) => {
    const fake = new FakeApi();
    const store = new ConfigStore(fake.api, new FakeDriver('stopped'));
    await store.load();
    const before = store.base;
    fake.script.driver_config_get = answer;
    await store.load();
    expect(store.error).toBe(text);
    expect(store.base).toBe(before);
    store.clearNotice();
    expect(store.error).toBe('');
  });
});

afterEach(() => {
  vi.useRealTimers();
});

describe('edits made while a save runs', () => {
  test('stay as unsaved changes over what was written', async () => {
    const fake = new FakeApi();
    const disk = { config: clone(CONFIG) };
    let release: () => void = () => undefined;
    fake.script.driver_config_get = () => answer(clone(disk.config));
    fake.script.driver_config_set = async ({ config }: Record<string, unknown>) => {
      await new Promise<void>((resolve) => (release = resolve));
      disk.config = clone(config as Config);
      return { ok: true };
    };
    const store = new ConfigStore(fake.api, new FakeDriver('stopped'));
    await store.load();
    store.setValue('rulare', 'httpPort', 8091);
    const saving = store.save();
    await vi.waitFor(() => expect(fake.commands()).toContain('driver_config_set'));
    store.setValue('rulare', 'logLevel', 'debug');
    release();
    expect(await saving).toBe(true);
    expect((disk.config.rulare as Record<string, unknown>).httpPort).toBe(8091);
    expect((disk.config.rulare as Record<string, unknown>).logLevel).toBeUndefined();
    expect((store.draft!.rulare as Record<string, unknown>).logLevel).toBe('debug');
    expect(store.dirty).toBe(true);
  });
});
