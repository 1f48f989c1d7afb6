// A stand-in of the desktop shell's page interface, put into the page before any of its scripts
// runs. It records every call and answers from a script (window.__FAKE_SCRIPT__):
//   { "<command>": entry, "device": { "<path>": entry } }
// where an entry is { value }, { error: text }, { hold: name } (answered once the test calls
// __fake.release(name, entry)) or { sequence: [entry, ...] } (one per call, the last repeating).
// With "live_driver": { running: <state of a running driver>, on: true|false }, the driver's
// commands that the script does not name act on one driver: driver_status answers its state,
// driver_stop stops it and driver_start starts it (refused while it runs), each change also sent
// as "driver://state". With "live_config": { config, first_run }, driver_config_get reads and
// driver_config_set writes one configuration (the first write ends the first run).
(() => {
  const script = window.__FAKE_SCRIPT__ || {};
  const live = script.live_driver
    ? { running: script.live_driver.running, state: script.live_driver.on ? script.live_driver.running : { state: 'stopped', reason: null } }
    : null;
  const fake = {
    calls: [],
    listeners: [],
    themes: [],
    holds: {},
    nextId: 1,
    emit(event, payload) {
      for (const l of fake.listeners) if (l.event === event) l.handler(payload);
    },
    release(name, entry) {
      const waiting = fake.holds[name] || [];
      delete fake.holds[name];
      for (const settle of waiting) settle(entry || { value: { status: 200, body: { success: true } } });
    },
    held(name) {
      return (fake.holds[name] || []).length;
    },
    commands() {
      return fake.calls.map((c) => c.command);
    },
    requests() {
      return fake.calls.filter((c) => c.command === 'device_request').map((c) => c.args.request);
    },
    driverState() {
      return live && live.state;
    },
    disk() {
      return script.live_config && script.live_config.config;
    },
  };
  const sequences = new Map();
  function pick(key, entry) {
    if (!entry || !Array.isArray(entry.sequence)) return entry;
    const n = sequences.get(key) || 0;
    sequences.set(key, n + 1);
    return entry.sequence[Math.min(n, entry.sequence.length - 1)];
  }
  function settle(entry) {
    if (entry === undefined) return Promise.resolve(null);
    if (entry.error !== undefined) return Promise.reject(entry.error);
    if (entry.hold !== undefined) {
      return new Promise((resolve) => (fake.holds[entry.hold] = fake.holds[entry.hold] || []).push(resolve)).then(settle);
    }
    return Promise.resolve(entry.value === undefined ? null : JSON.parse(JSON.stringify(entry.value)));
  }
  window.__fake = fake;
  window.__MORVANE__ = {
    invoke(command, args) {
      const copy = JSON.parse(JSON.stringify(args === undefined ? {} : args));
      fake.calls.push({ command, args: copy });
      if (command === 'device_request') {
        const path = copy.request && copy.request.path;
        const byPath = script.device && script.device[path];
        return settle(pick('device ' + path, byPath !== undefined ? byPath : script.device_request));
      }
      const disk = script.live_config;
      if (disk && script[command] === undefined) {
        if (command === 'driver_config_get') {
          return settle({ value: { ok: true, driver_version: '2.0.1', config_exists: true, requires_initial_setup: disk.first_run === true, config: disk.config } });
        }
        if (command === 'driver_config_set') {
          disk.config = copy.config;
          disk.first_run = false;
          return settle({ value: { ok: true } });
        }
      }
      if (live && script[command] === undefined) {
        const publish = () => setTimeout(() => fake.emit('driver://state', JSON.parse(JSON.stringify(live.state))), 0);
        if (command === 'driver_status') return settle({ value: live.state });
        if (command === 'driver_stop') {
          if (live.state.state !== 'stopped') {
            live.state = { state: 'stopped', reason: { kind: 'requested' } };
            publish();
          }
          return settle({ value: null });
        }
        if (command === 'driver_start') {
          if (live.state.state !== 'stopped') return settle({ error: 'Driverul rulează deja.' });
          live.state = live.running;
          publish();
          return settle({ value: null });
        }
      }
      return settle(pick(command, script[command]));
    },
    listen(event, handler) {
      const id = fake.nextId++;
      fake.listeners.push({ id, event, handler });
      fake.calls.push({ command: 'listen', args: { event } });
      return Promise.resolve(id);
    },
    unlisten(id) {
      fake.listeners = fake.listeners.filter((l) => l.id !== id);
    },
    emit(event, payload) {
      fake.emit(event, payload);
      return Promise.resolve();
    },
    setTheme(theme) {
      fake.themes.push(theme);
      return Promise.resolve();
    },
  };
})();
