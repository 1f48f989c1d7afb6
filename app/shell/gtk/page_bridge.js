// The page's interface to the application, put into the top frame of the application's own
// pages before any of their scripts runs. Commands go through the one message handler; events
// come in through __MORVANE_EVENTS__, which the application calls with every event pending, in
// order, as one list of [event, payload] pairs (parsed from JSON text), never again before the
// page has run the call before: while the page is busy drawing, what comes meanwhile waits for
// one call.
(() => {
  'use strict';
  const handler = window.webkit.messageHandlers.morvane;
  const listeners = new Map();
  let nextId = 1;
  const post = (message) =>
    handler.postMessage(JSON.stringify(message)).then((text) => {
      const answer = JSON.parse(text);
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  const deliver = (event, payload) => {
    for (const listener of Array.from(listeners.values())) {
      if (listener.event !== event) continue;
      try {
        listener.handler(payload);
      } catch (e) {
        console.error(e);
      }
    }
  };
  const deliverAll = (batch) => {
    for (const [event, payload] of batch) deliver(event, payload);
  };
  const bridge = Object.freeze({
    invoke(command, args) {
      let text;
      try {
        text = JSON.stringify(args === undefined || args === null ? {} : args);
      } catch (e) {
        return Promise.reject(String(e));
      }
      return post({ kind: 'invoke', command: String(command), args: text });
    },
    listen(event, handlerFn) {
      const id = nextId++;
      listeners.set(id, { event: String(event), handler: handlerFn });
      return Promise.resolve(id);
    },
    unlisten(id) {
      listeners.delete(id);
      return Promise.resolve();
    },
    emit(event, payload) {
      const copy = payload === undefined ? null : JSON.parse(JSON.stringify(payload));
      setTimeout(() => deliver(String(event), copy), 0);
      return Promise.resolve();
    },
    setTheme(theme) {
      return post({ kind: 'theme', theme: theme === 'light' || theme === 'dark' ? theme : null }).then(() => undefined);
    },
  });
  Object.defineProperty(window, '__MORVANE__', { value: bridge, writable: false, configurable: false });
  Object.defineProperty(window, '__MORVANE_EVENTS__', { value: deliverAll, writable: false, configurable: false });
})();
