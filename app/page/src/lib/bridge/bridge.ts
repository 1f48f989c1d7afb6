// The shell's page interface. The three modules beside this one (core, event, window) are what
// the services load on first use; each is a thin view of this one object.

export function bridge(): MorvaneBridge {
  const b = window.__MORVANE__;
  if (!b) throw new Error('Legătura cu aplicația Morvane lipsește.');
  return b;
}

export function hasBridge(): boolean {
  return typeof window !== 'undefined' && typeof window.__MORVANE__ === 'object' && window.__MORVANE__ !== null;
}
