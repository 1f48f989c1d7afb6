// A stand-in of the desktop shell's page interface, put into the page before any of its scripts
// runs. It records every call and answers from a script (window.__FAKE_SCRIPT__):
//   { "<command>": entry, "device": { "<path>": entry } }
// where an entry is { value }, { error: text }, { hold: name } (answered once the test calls
// __fake.release(name, entry)) or { sequence: [entry, ...] } (one per call, the last repeating).
(() => {
  const script = window.__FAKE_SCRIPT__ || {};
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
