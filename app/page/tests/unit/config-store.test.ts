import { describe, expect, test } from 'vitest';
import { ConfigStore } from '../../src/lib/services/config-store.svelte';
import { FakeApi, fails } from './fake-api';

const hooks = { isRunning: () => false, stopAndWait: async () => undefined, start: async () => true, onSavedMode: () => undefined };

describe('ConfigStore, reading', () => {
  test('load sets base and draft; an edit makes it dirty, discard takes it back', async () => {
    const fake = new FakeApi();
    const store = new ConfigStore(fake.api, hooks);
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
    const store = new ConfigStore(fake.api, hooks);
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
