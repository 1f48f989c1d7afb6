import { describe, expect, test } from 'vitest';
import { AppSettingsModel, defaultSettings } from '../../src/lib/settings/app-settings.svelte';
import type { AppSettings } from '../../src/lib/services/types';
import { FakeApi, fails } from './fake-api';

/** An answer that waits until the test lets it go. */
function held() {
  const waiting: (() => void)[] = [];
  return {
    wait: () => new Promise<void>((resolve) => waiting.push(resolve)),
    releaseAll: () => waiting.splice(0).forEach((go) => go()),
    count: () => waiting.length,
  };
}
const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

function setup(script: Record<string, unknown> = {}, theme = 'dark') {
  const fake = new FakeApi({ settings_get: { settings: { ...defaultSettings(), theme: 'dark' }, autostart: true, autostart_error: null }, ...script });
  return { fake, model: new AppSettingsModel(fake.api, () => theme) };
}

describe('application settings', () => {
  test('three quick toggles give two saves; the file and the view end with the third', async () => {
    const gate = held();
    let file: AppSettings | null = null;
    const { fake, model } = setup({
      settings_set: async ({ settings }: Record<string, unknown>) => {
        await gate.wait();
        file = settings as AppSettings;
        return settings;
      },
    });
    await model.open();
    const first = model.change((s) => (s.notifications.paper = false));
    void model.change((s) => (s.notifications.receipts = false));
    void model.change((s) => (s.notifications.paper = true));
    await flush();
    expect(gate.count()).toBe(1);
    gate.releaseAll();
    await flush();
    // The first answer was overtaken: the view keeps the newest copy.
    expect(model.settings.notifications).toEqual({ paper: true, receipts: false, device: true });
    gate.releaseAll();
    await first;
    const sent = fake.calls.filter((c) => c.command === 'settings_set').map((c) => (c.args.settings as AppSettings).notifications);
    expect(sent).toEqual([
      { paper: false, receipts: true, device: true },
      { paper: true, receipts: false, device: true },
    ]);
    expect(file!.notifications).toEqual({ paper: true, receipts: false, device: true });
    expect(model.settings.notifications).toEqual({ paper: true, receipts: false, device: true });
  });

  test('the whole copy goes with the current theme, and the answer replaces the copy', async () => {
    const { fake, model } = setup({ settings_set: ({ settings }: Record<string, unknown>) => ({ ...(settings as object), theme: 'system' }) }, 'blue');
    await model.open();
    await model.change((s) => (s.autostart_driver = false));
    expect(fake.calls.at(-1)!.args.settings).toEqual({ ...defaultSettings(), theme: 'blue', autostart_driver: false });
    expect(model.settings.theme).toBe('system');
  });

  test('settings that could not be read show their defaults and are never saved', async () => {
    const { fake, model } = setup({ settings_get: fails('Comanda nu a putut rula: x') });
    await model.open();
    expect(model.error).toBe('Comanda nu a putut rula: x');
    expect([model.loaded, model.read]).toEqual([true, false]);
    expect(model.settings).toEqual(defaultSettings());
    await model.change((s) => (s.notifications.device = false));
    expect(fake.commands()).not.toContain('settings_set');
  });

  test('an autostart error from the read is shown; a failed save shows its text', async () => {
    const { model } = setup({
      settings_get: { settings: defaultSettings(), autostart: false, autostart_error: 'Directorul de configurare al utilizatorului nu poate fi găsit.' },
      settings_set: fails('Setările nu pot fi scrise: disc plin'),
    });
    await model.open();
    expect(model.error).toBe('Directorul de configurare al utilizatorului nu poate fi găsit.');
    await model.change((s) => (s.start_minimized = false));
    expect(model.error).toBe('Setările nu pot fi scrise: disc plin');
  });

  test('autostart: shown at once, the answer stands, a failure goes back; quick switches send the last', async () => {
    const gate = held();
    const { fake, model } = setup({
      autostart_set: async ({ enabled }: Record<string, unknown>) => {
        await gate.wait();
        return enabled;
      },
    });
    await model.open();
    const done = model.setAutostart(false);
    expect(model.autostart).toBe(false);
    void model.setAutostart(true);
    void model.setAutostart(false);
    await flush();
    gate.releaseAll();
    await flush();
    gate.releaseAll();
    await done;
    expect(fake.calls.filter((c) => c.command === 'autostart_set').map((c) => c.args.enabled)).toEqual([false, false]);
    expect(model.autostart).toBe(false);

    fake.script.autostart_set = fails('Pornirea cu sistemul nu poate fi activată: acces interzis');
    await model.setAutostart(true);
    expect(model.autostart).toBe(false);
    expect(model.error).toBe('Pornirea cu sistemul nu poate fi activată: acces interzis');
  });

  test('the test notification, and its failure', async () => {
    const { fake, model } = setup();
    await model.sendTest();
    expect(model.testSent).toBe(true);
    fake.script.notification_test = fails('Notificarea nu a putut fi afișată: x');
    await model.sendTest();
    expect(model.error).toBe('Notificarea nu a putut fi afișată: x');
  });

  test('check and install never run at the same time; failures become the update error', async () => {
    const gate = held();
    const { fake, model } = setup({
      update_check: async () => {
        await gate.wait();
        return { current_version: '2.0.1', available: true, version: '2.1.0', notes: 'a\nb', date: null };
      },
      update_install: fails('Aplicația este la zi.'),
    });
    const checking = model.check();
    expect(model.action).toBe('check');
    await model.install();
    await model.check();
    expect(fake.commands()).toEqual(['update_check']);
    gate.releaseAll();
    await checking;
    expect(model.update?.version).toBe('2.1.0');
    await model.install();
    expect(model.updateError).toBe('Aplicația este la zi.');
    expect(model.action).toBeNull();
    fake.script.update_check = fails('Actualizarea nu a reușit: timeout');
    await model.check();
    expect(model.updateError).toBe('Actualizarea nu a reușit: timeout');
    expect(model.update?.version).toBe('2.1.0');
  });
});
