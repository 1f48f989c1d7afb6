// DriverModel: the page's live copy of the driver's state, its log lines and its events.
//
// Lines and events come in batches, many in one task of the page. Each listener only appends to
// a bounded buffer of what came since the views last drew; the buffers are published to the
// views at most once a frame's time, as one new list each (never a copy of a whole list per line).
// A state is applied at once (the frame's logic reads it), after publishing what came before it,
// so the views never see a state before the lines and events that preceded it.
import type { DriverApi, Unsubscribe } from './driver-api';
import { errorText, isObject } from './errors';
import { logLevel, type LogLevel } from './formatters';
import type { DriverEvent, DriverState } from './types';

export const MAX_LOG_LINES = 1000;
export const MAX_EVENTS = 200;
export const STOP_WAIT_MS = 80_000;
export const STOP_POLL_MS = 100;
export const STOP_TIMEOUT_MESSAGE =
  'Driverul nu s-a oprit în timpul așteptat (bonul în curs nu s-a terminat). Încercați din nou.';

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** One kept log line: `id` is its own for as long as it is kept, whatever its position. */
export interface LogLine {
  readonly id: number;
  readonly text: string;
  readonly level: LogLevel;
}

/** One kept event, with an id of its own as the lines have. */
export type KeptEvent = DriverEvent & { readonly id: number };

/** Runs a function once a frame's time has passed. */
export type FrameScheduler = (draw: () => void) => void;

/** A frame's time at 60 frames a second. */
const FRAME_MS = 16;

// A timer, not requestAnimationFrame: each animation frame asked for makes the web view draw a
// frame, also while nothing shown changes (lines while the home view is shown), and under a
// flood of lines those frames held the web view's memory some 25 MiB up for good. The views
// still get at most one new list a frame's time, drawn at the next frame.
const nextFrame: FrameScheduler = (draw) => {
  setTimeout(draw, FRAME_MS);
};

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

/**
 * What came since the last publishing, at most `cap` of the newest: older ones would be cut at
 * publishing anyway. Trimmed only when it holds twice the cap, so each arrival costs the same.
 */
class Arrivals<T> {
  private items: T[] = [];
  constructor(private readonly cap: number) {}

  push(item: T): void {
    this.items.push(item);
    if (this.items.length >= 2 * this.cap) this.items.splice(0, this.items.length - this.cap);
  }

  /** The newest `cap` at most, oldest first; the buffer is empty afterwards. */
  take(): T[] {
    const items = this.items.length > this.cap ? this.items.slice(this.items.length - this.cap) : this.items;
    this.items = [];
    return items;
  }

  get empty(): boolean {
    return this.items.length === 0;
  }
}

export class DriverModel {
  state = $state<DriverState>({ state: 'stopped', reason: null });
  /** Oldest first, at most 1000; a new list at each publishing. */
  logs = $state.raw<readonly LogLine[]>([]);
  /** Newest first, at most 200; a new list at each publishing. */
  events = $state.raw<readonly KeptEvent[]>([]);
  /** The text of the page's last failed start, or empty; only the page's next start clears it. */
  error = $state('');
  /**
   * The tray's refused start ("driver://error"), or empty: it ends when the driver's state
   * changes, or when the program says the register mark that refused it was cleared (null).
   */
  trayError = $state('');

  running = $derived(this.state.state === 'running');
  busy = $derived(this.state.state === 'starting' || this.state.state === 'stopping');
  /** A stopped driver that cannot start yet: the data folder's driver lock is not this application's. */
  lockProblem = $derived(this.state.state === 'stopped' ? (this.state.driver_lock ?? null) : null);

  private ends: Unsubscribe[] = [];
  private disposed = false;
  private watchers: ((state: DriverState, before: DriverState) => void)[] = [];
  private newLines = new Arrivals<string>(MAX_LOG_LINES);
  private newEvents = new Arrivals<DriverEvent>(MAX_EVENTS);
  private lastId = 0;
  private drawing = false;

  constructor(
    private readonly api: DriverApi,
    private readonly frame: FrameScheduler = nextFrame,
  ) {}

  /** Subscriptions first, then the current state and the kept lines, which replace them. */
  async connect(): Promise<void> {
    await this.subscribe();
    await this.readCurrent();
  }

  /** The subscriptions to the driver's state, lines, events and the tray's refused start. */
  async subscribe(): Promise<void> {
    const keep = (end: Unsubscribe) => {
      if (this.disposed) end();
      else this.ends.push(end);
    };
    await Promise.all([
      this.api.onState((s) => this.applyState(s)).then(keep),
      this.api.onLog((line) => this.appendLog(line)).then(keep),
      this.api.onEvent((e) => this.addEvent(e)).then(keep),
      this.api.onDriverError((text) => {
        this.trayError = text === null || text === undefined ? '' : typeof text === 'string' ? text : errorText(text);
      }).then(keep),
    ]);
  }

  /** The current state and the kept lines, read at once; each replaces the model's own. */
  async readCurrent(): Promise<void> {
    const [state, lines] = await Promise.all([this.api.status(), this.api.logs()]);
    this.applyState(state);
    if (Array.isArray(lines)) this.replaceLogs(lines.map(String));
  }

  /** Ends the subscriptions, also those still being set up. */
  dispose(): void {
    this.disposed = true;
    for (const end of this.ends.splice(0)) end();
  }

  applyState(state: DriverState): void {
    if (!isDriverState(state)) return;
    // What came before the state is shown no later than the state.
    this.publish();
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
    this.newLines.push(String(line));
    this.drawSoon();
  }

  addEvent(payload: unknown): void {
    const event = asEvent(payload);
    if (!event) return;
    this.newEvents.push(event);
    this.drawSoon();
  }

  /** Hands what came since the last publishing to the views now (the frame does it by itself). */
  publish(): void {
    if (!this.newLines.empty) {
      const lines = this.newLines.take().map((text) => this.line(text));
      this.logs = this.logs.slice(Math.max(0, this.logs.length + lines.length - MAX_LOG_LINES)).concat(lines);
    }
    if (!this.newEvents.empty) {
      const events = this.newEvents.take().map((e) => ({ ...e, id: ++this.lastId }));
      this.events = events.reverse().concat(this.events.slice(0, MAX_EVENTS - events.length));
    }
  }

  private line(text: string): LogLine {
    return { id: ++this.lastId, text, level: logLevel(text) };
  }

  private drawSoon(): void {
    if (this.drawing) return;
    this.drawing = true;
    this.frame(() => {
      this.drawing = false;
      this.publish();
    });
  }

  private replaceLogs(lines: string[]): void {
    // Lines that came before the answer are in it.
    this.newLines.take();
    const kept = lines.length > MAX_LOG_LINES ? lines.slice(lines.length - MAX_LOG_LINES) : lines;
    this.logs = kept.map((text) => this.line(text));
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
