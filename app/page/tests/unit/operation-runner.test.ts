import { describe, expect, test } from 'vitest';
import { BUSY_MESSAGE, DECLINED_MESSAGE, OperationRunner } from '../../src/lib/services/operation-runner.svelte';
import { FakeApi, fails } from './fake-api';

const X = { method: 'POST', path: '/reports/x' } as const;

describe('OperationRunner', () => {
  test('sends the request in the command\'s shape: query pairs, empty when none, body null', async () => {
    const fake = new FakeApi();
    const runner = new OperationRunner(fake.api, async () => true);
    await runner.run('x', 'Raport X', X);
    await runner.run('cash', 'Depunere 150.5 lei', { method: 'POST', path: '/money/deposit', query: [['amount', '150.5']] });
    expect(fake.calls.map((c) => c.args.request)).toEqual([
      { method: 'POST', path: '/reports/x', query: [], body: null },
      { method: 'POST', path: '/money/deposit', query: [['amount', '150.5']], body: null },
    ]);
  });

  test.each([
    ['status 200 with success', { status: 200, body: { success: true, content: { a: 1 } } }, true, 'Raport X: gata.'],
    ['status 204 without a body', { status: 204, body: '' }, true, 'Raport X: gata.'],
    ['status 200 with "success": false, its messages joined', { status: 200, body: { success: false, errorMessages: [{ message: ' Hârtie lipsă ' }, { errorCode: 'E1' }, { message: '' }, { message: 'Capac deschis' }] } }, false, 'Hârtie lipsă; Capac deschis'],
    ['status 500 without messages', { status: 500, body: { success: false } }, false, 'Casa a răspuns cu eroarea 500.'],
    ['a text body, trimmed', { status: 500, body: 'Internal Server Error\n' }, false, 'Internal Server Error'],
    ['an empty text body', { status: 404, body: '  ' }, false, 'Casa a răspuns cu eroarea 404.'],
    ['status 400 with the driver\'s refusal', { status: 400, body: { success: false, errorMessages: [{ message: 'Bonul este in executie. Incercati din nou!' }] } }, false, 'Bonul este in executie. Incercati din nou!'],
    ['status 301', { status: 301, body: { success: true } }, false, 'Casa a răspuns cu eroarea 301.'],
  ])('%s', async (_name, answer, success, message) => {
    const fake = new FakeApi({ device_request: answer });
    const runner = new OperationRunner(fake.api, async () => true);
    const outcome = await runner.run('x', 'Raport X', X);
    expect(outcome.success).toBe(success);
    expect(outcome.message).toBe(message);
    expect(runner.result).toMatchObject({ id: 'x', label: 'Raport X', success, message });
    expect(runner.running).toBe('');
  });

  test('the content of a success is the body\'s "content"', async () => {
    const fake = new FakeApi({ device_request: { status: 200, body: { success: true, content: { lastSyncZNum: 7 } } } });
    const outcome = await new OperationRunner(fake.api, async () => true).run('i', 'I', X);
    expect(outcome.content).toEqual({ lastSyncZNum: 7 });
  });

  test('a refused command gives its own text', async () => {
    const text = 'O operație folosește casa. Încercați din nou după ce se termină.';
    const fake = new FakeApi({ device_request: fails(text) });
    const runner = new OperationRunner(fake.api, async () => true);
    expect((await runner.run('x', 'Raport X', X)).message).toBe(text);
    expect(runner.result?.message).toBe(text);
  });

  test('a second operation while one runs is refused with the waiting text, shown until the first ends', async () => {
    let release!: () => void;
    const fake = new FakeApi({ device_request: () => new Promise((r) => (release = () => r({ status: 200, body: { success: true } }))) });
    const runner = new OperationRunner(fake.api, async () => true);
    const first = runner.run('deposit', 'Depunere 10 lei', { method: 'POST', path: '/money/deposit', query: [['amount', '10']] });
    await Promise.resolve();
    await Promise.resolve();
    expect([runner.running, runner.runningLabel]).toEqual(['deposit', 'Depunere 10 lei']);
    const second = await runner.run('x', 'Raport X', X);
    expect(second).toEqual({ success: false, message: BUSY_MESSAGE });
    expect(runner.line).toEqual({ id: 'x', label: 'Raport X', success: false, message: BUSY_MESSAGE });
    expect(runner.result).toBeNull();
    release();
    await first;
    expect(fake.commands()).toEqual(['device_request']);
    expect(runner.refused).toBeNull();
    expect(runner.line).toMatchObject({ id: 'deposit', success: true, message: 'Depunere 10 lei: gata.' });
    expect([runner.running, runner.runningLabel]).toEqual(['', '']);
  });

  test('a series holds the runner between its steps, each asked of the guard, and keeps what it made', async () => {
    const answers = [{ status: 200, body: { success: true, content: { name: 'FP-700' } } }, { status: 500, body: 'down' }];
    let between: unknown;
    const fake = new FakeApi({ device_request: () => answers.shift() });
    let asked = 0;
    const runner = new OperationRunner(fake.api, async () => (asked++, true));
    const outcome = await runner.series('info', 'Informații casă', async (step) => {
      const status = await step({ method: 'GET', path: '/status' });
      between = await runner.run('x', 'Raport X', X);
      const sync = await step({ method: 'GET', path: '/status/lastsync' });
      return { success: true, message: '', content: { status: status.content, sync: sync.success } };
    });
    expect(between).toEqual({ success: false, message: BUSY_MESSAGE });
    expect(asked).toBe(2);
    expect(outcome).toEqual({ success: true, message: 'Informații casă: gata.', content: { status: { name: 'FP-700' }, sync: false } });
    expect(runner.result).toEqual({ id: 'info', label: 'Informații casă', ...outcome });
    expect(fake.calls.map((c) => (c.args.request as { path: string }).path)).toEqual(['/status', '/status/lastsync']);
  });

  test('a series whose first step the guard declines keeps nothing', async () => {
    const fake = new FakeApi();
    const runner = new OperationRunner(fake.api, async () => false);
    const outcome = await runner.series('info', 'Informații casă', async (step) => {
      const status = await step({ method: 'GET', path: '/status' });
      if (!status.success) return status;
      return { success: true, message: '' };
    });
    expect(outcome).toEqual({ success: false, message: DECLINED_MESSAGE });
    expect([runner.result, runner.running]).toEqual([null, '']);
    expect(fake.commands()).toEqual([]);
  });

  test('a guard that answers no sends nothing, keeps no result line and frees the runner', async () => {
    const fake = new FakeApi();
    const runner = new OperationRunner(fake.api, async () => true);
    await runner.run('x', 'Raport X', X);
    let asked = 0;
    const guarded = new OperationRunner(fake.api, async () => (asked++, false));
    await guarded.run('x', 'Raport X', X);
    expect(guarded.result).toBeNull();
    expect(guarded.running).toBe('');
    expect((await guarded.run('z', 'Raport Z', X)).message).toBe(DECLINED_MESSAGE);
    expect(asked).toBe(2);
    expect(fake.commands()).toEqual(['device_request']);
  });

  test('a new run clears the last result line while it runs', async () => {
    let release!: () => void;
    const fake = new FakeApi();
    const runner = new OperationRunner(fake.api, () => new Promise((r) => (release = () => r(true))));
    fake.script.device_request = { status: 500, body: 'x' };
    const first = runner.run('x', 'Raport X', X);
    release();
    await first;
    expect(runner.result?.success).toBe(false);
    const second = runner.run('x', 'Raport X', X);
    expect(runner.result).toBeNull();
    release();
    await second;
  });
});
