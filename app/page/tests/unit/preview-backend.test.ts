import { describe, expect, test } from 'vitest';
import { DriverModel } from '../../src/lib/services/driver-model.svelte';
import { PreviewBackend } from '../../src/lib/services/preview-backend';

describe('PreviewBackend', () => {
  test('starts and stops its sample driver through the same events', async () => {
    const backend = new PreviewBackend();
    // Each frame at once: the model publishes what comes as it comes.
    const model = new DriverModel(backend, (draw) => draw());
    await model.connect();
    const texts = () => model.logs.map((l) => l.text);
    expect(texts()).toEqual(['INF Morvane versiune 2.0.1', 'INF Driver de exemplu: nu comunica cu nicio casa.']);
    expect(await model.start()).toBe(true);
    expect(model.state).toEqual({ state: 'running', mode: 'embedded', http_port: 8090, model: 'FP-700MX', serial_number: 'DT123456', app_port: 49152 });
    expect(model.events[0]).toMatchObject({ event: 'ready', message: 'Driverul rulează.' });
    expect(await model.start()).toBe(false);
    expect(model.error).toBe('Driverul rulează deja.');
    await model.stop();
    expect(model.state).toEqual({ state: 'stopped', reason: { kind: 'requested' } });
    expect(texts().slice(-1)).toEqual(['INF Driver oprit.']);
  });

  test('"asistent" in the query asks for the first setup; saving needs a port and clears it', async () => {
    const backend = new PreviewBackend({ query: '?asistent' });
    const first = await backend.configGet();
    expect(first.requires_initial_setup).toBe(true);
    expect(await backend.configSet(first.config)).toEqual({ ok: false, error: 'portul de comunicare trebuie completat' });
    const config = { ...first.config, echipament: { ...(first.config.echipament as object), port: 'COM3' } };
    expect(await backend.configSet(config)).toEqual({ ok: true });
    expect((await backend.configGet()).requires_initial_setup).toBe(false);
  });

  test('verification adds "tcp://" to a bare address; the sample answers and texts', async () => {
    const backend = new PreviewBackend();
    expect((await backend.verify('192.168.1.50:3999')).device?.port).toBe('tcp://192.168.1.50:3999');
    expect(await backend.verify(' ')).toEqual({ ok: false, error: 'Selectati portul sau introduceti adresa TCP/IP.' });
    expect((await backend.detect('tcp')).devices).toHaveLength(2);
    expect(await backend.cloudEnroll({ code: '' })).toEqual({ ok: false, error: 'Introduceți codul temporar de înrolare.' });
    await expect(backend.updateInstall()).rejects.toThrow('Aplicația este la zi.');
    const status = await backend.deviceRequest({ method: 'GET', path: '/status', query: [], body: null });
    expect(status).toMatchObject({ status: 200, body: { success: true, content: { serialNumber: 'DT123456' } } });
  });
});
