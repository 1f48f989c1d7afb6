// DriverModel: the page's live copy of the driver's state, its log lines and its events.
import type { DriverApi, Unsubscribe } from './driver-api';
import { errorText, isObject } from './errors';
import type { DriverEvent, DriverState } from './types';

export const MAX_LOG_LINES = 1000;
export const MAX_EVENTS = 200;
export const STOP_WAIT_MS = 80_000;
export const STOP_POLL_MS = 100;
export const STOP_TIMEOUT_MESSAGE =
  'Driverul nu s-a oprit în timpul așteptat (bonul în curs nu s-a terminat). Încercați din nou.';

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

function isDriverState(value: unknown): value is DriverState {
  return isObject(value) && typeof value.state === 'string';
}

function asEvent(value: unknown): DriverEvent | null {
  if (!isObject(value) || typeof value.event !== 'string') return null;
  return {
    event: value.event,
    message: typeof value.message === 'string' ? value.message : null,
    time: typeof value.time === 'string' ? value.time : null,
    fields: isObject(value.fields) ? value.fields : {},
  };
}

export class DriverModel {
  state = $state<DriverState>({ state: 'stopped', reason: null });
  /** Oldest first. */
  logs = $state.raw<string[]>([]);
  /** Newest first. */
  events = $state.raw<DriverEvent[]>([]);
  /** The text of the page's last failed start, or empty; only the page's next start clears it. */
  error = $state('');
  /**
   * The tray's refused start ("driver://error"), or empty: it ends when the driver's state
   * changes, or when the program says the register mark that refused it was cleared (null).
   */
  trayError = $state('');
  /** Grows with every change of the lines, also once their number stays at the cap. */
  logRevision = $state(0);

  running = $derived(this.state.state === 'running');
  busy = $derived(this.state.state === 'starting' || this.state.state === 'stopping');
  /** A stopped driver that cannot start yet: the data folder's driver lock is not this application's. */
  lockProblem = $derived(this.state.state === 'stopped' ? (this.state.driver_lock ?? null) : null);

  private ends: Unsubscribe[] = [];
  private disposed = false;
  private watchers: ((state: DriverState, before: DriverState) => void)[] = [];

  constructor(private readonly api: DriverApi) {}

  /** Subscriptions first, then the current state and the kept lines, which replace them. */
  async connect(): Promise<void> {
    const keep = (end: Unsubscribe) => {
      if (this.disposed) end();
      else this.ends.push(end);
    };
    const subscriptions = [
      this.api.onState((s) => this.applyState(s)).then(keep),
      this.api.onLog((line) => this.appendLog(line)).then(keep),
      this.api.onEvent((e) => this.addEvent(e)).then(keep),
      this.api.onDriverError((text) => {
        this.trayError = text === null || text === undefined ? '' : typeof text === 'string' ? text : errorText(text);
      }).then(keep),
    ];
    await Promise.all(subscriptions);
    this.applyState(await this.api.status());
    const lines = await this.api.logs();
    if (Array.isArray(lines)) this.replaceLogs(lines.map(String));
  }

  /** Ends the subscriptions, also those still being set up. */
  dispose(): void {
    this.disposed = true;
    for (const end of this.ends.splice(0)) end();
  }

  applyState(state: DriverState): void {
    if (!isDriverState(state)) return;
    const before = this.state;
    if (JSON.stringify(state) !== JSON.stringify(before)) this.trayError = '';
    this.state = state;
    for (const watcher of this.watchers) watcher(state, before);
  }

  /** Told of every state applied (the new one and the one before), after it is applied. */
  watchState(watcher: (state: DriverState, before: DriverState) => void): void {
    this.watchers.push(watcher);
  }

  appendLog(line: string): void {
    const next = this.logs.length >= MAX_LOG_LINES ? this.logs.slice(this.logs.length - MAX_LOG_LINES + 1) : this.logs.slice();
    next.push(String(line));
    this.logs = next;
    this.logRevision++;
  }

  private replaceLogs(lines: string[]): void {
    this.logs = lines.length > MAX_LOG_LINES ? lines.slice(lines.length - MAX_LOG_LINES) : lines;
    this.logRevision++;
  }

  addEvent(payload: unknown): void {
    const event = asEvent(payload);
    if (!event) return;
    const next = [event, ...this.events];
    if (next.length > MAX_EVENTS) next.length = MAX_EVENTS;
    this.events = next;
  }

  async start(): Promise<boolean> {
    this.error = '';
    try {
      await this.api.start();
      return true;
    } catch (failure) {
      this.error = errorText(failure);
      return false;
    }
  }

  async stop(): Promise<void> {
    this.error = '';
    await this.api.stop();
  }

  /** Asks the driver to stop and reads its state until it has; fails after `limitMs`. */
  async stopAndWait(limitMs: number = STOP_WAIT_MS): Promise<void> {
    if (this.state.state === 'stopped') return;
    await this.stop();
    const began = Date.now();
    const stopped = () => this.state.state === 'stopped';
    while (!stopped()) {
      if (Date.now() - began >= limitMs) throw new Error(STOP_TIMEOUT_MESSAGE);
      await sleep(Math.min(STOP_POLL_MS, limitMs));
      this.applyState(await this.api.status());
    }
  }
}
