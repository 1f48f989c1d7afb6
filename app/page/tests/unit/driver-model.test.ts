import { afterEach, describe, expect, test, vi } from 'vitest';
import { DriverModel, MAX_EVENTS, MAX_LOG_LINES, STOP_TIMEOUT_MESSAGE } from '../../src/lib/services/driver-model.svelte';
import { FakeApi, fails } from './fake-api';

/** Frames that come when the test says: `run` draws the one asked for, if any. */
function manualFrames() {
  const asked: (() => void)[] = [];
  return {
    schedule: (draw: () => void) => void asked.push(draw),
    get asked() {
      return asked.length;
    },
    run() {
      for (const draw of asked.splice(0)) draw();
    },
  };
}

describe('DriverModel', () => {
  afterEach(() => vi.useRealTimers());

  test('connects: subscriptions first, then the state and the kept lines replace its own', async () => {
    const fake = new FakeApi({
      driver_status: { state: 'running', mode: 'embedded', http_port: 8090, model: 'FP-700', serial_number: 'DT1', app_port: 1 },
      driver_logs: ['INF a', 'INF b'],
    });
    const frames = manualFrames();
    const model = new DriverModel(fake.api, frames.schedule);
    model.appendLog('old');
    await model.connect();
    expect(fake.listening).toEqual(['driver://state', 'driver://log', 'driver://event', 'driver://error']);
    expect(fake.commands()).toEqual(['driver_status', 'driver_logs']);
    expect(model.running).toBe(true);
    expect(model.logs.map((l) => l.text)).toEqual(['INF a', 'INF b']);
    frames.run();
    expect(model.logs.map((l) => l.text)).toEqual(['INF a', 'INF b']);
    fake.emit('driver://state', { state: 'stopping' });
    expect(model.busy).toBe(true);
    fake.emit('driver://log', 'INF c');
    frames.run();
    expect(model.logs.at(-1)).toMatchObject({ text: 'INF c', level: 'info' });
  });

  test('lines and events of one task reach the views at the next frame, once, each list new', async () => {
    const fake = new FakeApi();
    const frames = manualFrames();
    const model = new DriverModel(fake.api, frames.schedule);
    await model.connect();
    const logs = model.logs;
    const events = model.events;
    for (let i = 1; i <= 5000; i++) fake.emit('driver://log', i % 2 ? `INF ${i}` : `ERR ${i}`);
    fake.emit('driver://event', { event: 'paper_low', message: null, time: null, fields: {} });
    fake.emit('driver://event', { event: 'paper_out', message: null, time: null, fields: {} });
    // Nothing is drawn before the frame, and one frame was asked for all of it.
    expect(frames.asked).toBe(1);
    expect(model.logs).toBe(logs);
    expect(model.events).toBe(events);
    frames.run();
    expect(model.logs.length).toBe(MAX_LOG_LINES);
    expect(model.logs[0]).toMatchObject({ text: 'INF 4001', level: 'info' });
    expect(model.logs[999]).toMatchObject({ text: 'ERR 5000', level: 'error' });
    expect(model.events.map((e) => e.event)).toEqual(['paper_out', 'paper_low']);
    // The next line asks for a frame of its own; the kept ones keep their ids.
    const ids = model.logs.map((l) => l.id);
    fake.emit('driver://log', 'INF 5001');
    expect(frames.asked).toBe(1);
    frames.run();
    expect(model.logs.map((l) => l.id).slice(0, 999)).toEqual(ids.slice(1));
    expect(new Set(model.logs.map((l) => l.id)).size).toBe(MAX_LOG_LINES);
    expect(model.logs[999].id).toBeGreaterThan(ids[999]);
  });

  test('a state comes after the lines and events that came before it', async () => {
    const fake = new FakeApi();
    const model = new DriverModel(fake.api, manualFrames().schedule);
    await model.connect();
    const seen: string[][] = [];
    model.watchState(() => seen.push([...model.logs.map((l) => l.text), ...model.events.map((e) => e.event)]));
    fake.emit('driver://log', 'INF Pornire');
    fake.emit('driver://event', { event: 'ready', message: null, time: null, fields: {} });
    fake.emit('driver://state', { state: 'running', mode: 'rezident', http_port: null, model: null, serial_number: null, app_port: 1 });
    fake.emit('driver://log', 'INF după');
    expect(seen).toEqual([['INF Pornire', 'ready']]);
  });

  test('keeps the newest 1000 lines and 200 events, events newest first', async () => {
    const fake = new FakeApi();
    // A frame after each arrival: the caps hold line by line too.
    const model = new DriverModel(fake.api, (draw) => draw());
    await model.connect();
    for (let i = 1; i <= MAX_LOG_LINES + 1; i++) fake.emit('driver://log', `line ${i}`);
    expect(model.logs.length).toBe(1000);
    expect(model.logs[0].text).toBe('line 2');
    expect(model.logs[999].text).toBe('line 1001');
    for (let i = 1; i <= MAX_EVENTS + 1; i++) fake.emit('driver://event', { event: `e${i}`, message: null, time: null, fields: {} });
    expect(model.events.length).toBe(200);
    expect(model.events[0].event).toBe('e201');
    expect(model.events[199].event).toBe('e2');
  });

  test('a kept log longer than 1000 lines is cut to its newest 1000', async () => {
    const fake = new FakeApi({ driver_logs: Array.from({ length: 1005 }, (_, i) => `l${i}`) });
    const model = new DriverModel(fake.api);
    await model.connect();
    expect(model.logs.length).toBe(1000);
    expect(model.logs[0].text).toBe('l5');
  });

  test('the tray\'s refusal lasts until the state changes or the program clears it; the page\'s own error only until its next start', async () => {
    const fake = new FakeApi({ driver_start: fails('Driverul rulează deja.') });
    const model = new DriverModel(fake.api);
    await model.connect();
    const busy = 'O operație folosește casa. Driverul poate porni după ce se termină.';
    fake.emit('driver://error', busy);
    expect([model.trayError, model.error]).toEqual([busy, '']);
    // The same state read again is no change.
    fake.emit('driver://state', { state: 'stopped', reason: null });
    expect(model.trayError).toBe(busy);
    // The mark that refused it was cleared.
    fake.emit('driver://error', null);
    expect(model.trayError).toBe('');
    fake.emit('driver://error', busy);
    fake.emit('driver://state', { state: 'starting' });
    expect(model.trayError).toBe('');

    // The page's own refused start outlives every state change, up to its next start.
    expect(await model.start()).toBe(false);
    fake.emit('driver://state', { state: 'running', mode: null, http_port: null, model: null, serial_number: null, app_port: null });
    fake.emit('driver://state', { state: 'stopped', reason: { kind: 'requested' } });
    expect(model.error).toBe('Driverul rulează deja.');
    fake.script.driver_start = null;
    expect(await model.start()).toBe(true);
    expect(model.error).toBe('');
  });

  test('a stopped state with a driver lock problem is the lock problem; any other state has none', async () => {
    const fake = new FakeApi({ driver_status: { state: 'stopped', reason: null, driver_lock: { kind: 'held_elsewhere' } } });
    const model = new DriverModel(fake.api);
    await model.connect();
    expect(model.lockProblem).toEqual({ kind: 'held_elsewhere' });
    fake.emit('driver://state', { state: 'stopped', reason: null });
    expect(model.lockProblem).toBeNull();
    fake.emit('driver://state', { state: 'starting' });
    expect(model.lockProblem).toBeNull();
  });

  test('a page torn down before its subscriptions are in place ends them once they are', async () => {
    const fake = new FakeApi();
    const model = new DriverModel(fake.api);
    const connecting = model.connect();
    model.dispose();
    await connecting;
    expect(fake.subscribers('driver://log')).toBe(0);
    expect(fake.subscribers('driver://state')).toBe(0);
  });

  test('start keeps the refusal text and answers false; a success clears it', async () => {
    const fake = new FakeApi({ driver_start: fails('Driverul rulează deja.') });
    const model = new DriverModel(fake.api);
    expect(await model.start()).toBe(false);
    expect(model.error).toBe('Driverul rulează deja.');
    fake.script.driver_start = null;
    expect(await model.start()).toBe(true);
    expect(model.error).toBe('');
  });

  test('stopAndWait does nothing on a stopped driver', async () => {
    const fake = new FakeApi();
    await new DriverModel(fake.api).stopAndWait();
    expect(fake.commands()).toEqual([]);
  });

  test('stopAndWait stops, then reads the state every 100 ms until it is stopped', async () => {
    vi.useFakeTimers();
    let reads = 0;
    const fake = new FakeApi({
      driver_status: () => (++reads < 3 ? { state: 'stopping' } : { state: 'stopped', reason: { kind: 'requested' } }),
    });
    const model = new DriverModel(fake.api);
    model.applyState({ state: 'running', mode: 'rezident', http_port: null, model: null, serial_number: null, app_port: 5 });
    const done = model.stopAndWait();
    await vi.advanceTimersByTimeAsync(250);
    expect(reads).toBe(2);
    await vi.advanceTimersByTimeAsync(100);
    await done;
    expect(fake.commands()).toEqual(['driver_stop', 'driver_status', 'driver_status', 'driver_status']);
    expect(model.state.state).toBe('stopped');
  });

  test('stopAndWait on a driver still running after 80 s fails and leaves it as it is', async () => {
    vi.useFakeTimers();
    const running = { state: 'running', mode: 'rezident', http_port: null, model: null, serial_number: null, app_port: 5 };
    const fake = new FakeApi({ driver_status: running });
    const model = new DriverModel(fake.api);
    model.applyState(running as never);
    const done = model.stopAndWait();
    const failure = expect(done).rejects.toThrow(STOP_TIMEOUT_MESSAGE);
    await vi.advanceTimersByTimeAsync(79_900);
    expect(fake.commands().filter((c) => c === 'driver_status').length).toBe(799);
    await vi.advanceTimersByTimeAsync(200);
    await failure;
    expect(fake.commands().filter((c) => c === 'driver_stop').length).toBe(1);
    expect(fake.commands().filter((c) => c === 'driver_status').length).toBe(800);
    expect(model.running).toBe(true);
  });

  test('a limit shorter than the poll waits the limit', async () => {
    vi.useFakeTimers();
    const fake = new FakeApi({ driver_status: { state: 'stopping' } });
    const model = new DriverModel(fake.api);
    model.applyState({ state: 'stopping' });
    const failure = expect(model.stopAndWait(30)).rejects.toThrow(STOP_TIMEOUT_MESSAGE);
    await vi.advanceTimersByTimeAsync(30);
    await failure;
    expect(fake.commands()).toEqual(['driver_stop', 'driver_status']);
  });
});
