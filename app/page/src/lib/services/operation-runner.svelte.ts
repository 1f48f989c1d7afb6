// OperationRunner: one operation on the cash register at a time for the whole page, through
// `device_request`, and the result line of the last one. The page makes one and every view reads
// it, so a view shown again shows the operation in flight and then its result, and a second
// operation (from any view, or the tray's report through the home view) is refused while one
// runs.
import type { DriverApi } from './driver-api';
import { errorText, isObject } from './errors';
import type { DeviceRequest, QueryPairs } from './types';

export const BUSY_MESSAGE = 'Așteptați terminarea operației în curs.';
export const DECLINED_MESSAGE = 'Operațiunea a fost anulată: driverul e oprit.';

export interface Operation {
  method: 'GET' | 'POST';
  path: string;
  query?: QueryPairs;
  body?: Record<string, unknown> | null;
}

export interface Outcome {
  success: boolean;
  message: string;
  content?: unknown;
}

export interface OperationResult {
  id: string;
  label: string;
  success: boolean;
  message: string;
  /** What the operation answered (for a series, what its steps made of their answers). */
  content?: unknown;
}

/** One device request of a series, asked of the guard first; `declined` when it said no. */
export type Step = (operation: Operation) => Promise<Outcome & { declined?: boolean }>;

/** Asked before each operation: may it go on? */
export type Guard = () => Promise<boolean>;

export function deviceRequestOf(operation: Operation): DeviceRequest {
  return {
    method: operation.method,
    path: operation.path,
    query: operation.query ?? [],
    body: operation.body ?? null,
  };
}

/** The driver's refusal in words: a text body, else the envelope's messages, else the status. */
export function failureMessage(status: number, body: unknown): string {
  let text = '';
  if (typeof body === 'string') {
    text = body.trim();
  } else if (isObject(body) && Array.isArray(body.errorMessages)) {
    text = body.errorMessages
      .map((entry) => (isObject(entry) && typeof entry.message === 'string' ? entry.message.trim() : ''))
      .filter((message) => message !== '')
      .join('; ');
  }
  return text !== '' ? text : `Casa a răspuns cu eroarea ${status}.`;
}

/** One `device_request`: success for a status 200-299 whose envelope does not say otherwise. */
export async function sendOperation(api: DriverApi, operation: Operation): Promise<Outcome> {
  let answer;
  try {
    answer = await api.deviceRequest(deviceRequestOf(operation));
  } catch (failure) {
    return { success: false, message: errorText(failure) };
  }
  const status = isObject(answer) && typeof answer.status === 'number' ? answer.status : 0;
  const body = isObject(answer) ? answer.body : undefined;
  const refused = isObject(body) && body.success === false;
  if (status >= 200 && status <= 299 && !refused) {
    return { success: true, message: '', content: isObject(body) ? body.content : undefined };
  }
  return { success: false, message: failureMessage(status, body) };
}

export class OperationRunner {
  /** The id of the operation in progress, or empty. */
  running = $state('');
  /** The label of the operation in progress, or empty. */
  runningLabel = $state('');
  result = $state<OperationResult | null>(null);
  /** An operation refused while another ran (with the waiting text); gone when that one ends. */
  refused = $state<OperationResult | null>(null);
  /** What a view shows as its result line: a refusal while an operation runs, else the result. */
  line = $derived(this.refused ?? this.result);

  constructor(
    private readonly api: DriverApi,
    private readonly guard: Guard,
  ) {}

  run(id: string, label: string, operation: Operation): Promise<Outcome> {
    return this.series(id, label, (step) => step(operation));
  }

  /**
   * Several device requests as one operation: nothing else runs between them, each asks the guard
   * (a first step declined ends the series with nothing kept). What `body` answers is the result:
   * its message, or "<label>: gata." on success, and its content.
   */
  async series(id: string, label: string, body: (step: Step) => Promise<Outcome & { declined?: boolean }>): Promise<Outcome> {
    if (this.running !== '') {
      this.refused = { id, label, success: false, message: BUSY_MESSAGE };
      return { success: false, message: BUSY_MESSAGE };
    }
    this.running = id;
    this.runningLabel = label;
    this.result = null;
    this.refused = null;
    const step: Step = async (operation) => {
      let allowed = false;
      try {
        allowed = await this.guard();
      } catch {
        allowed = false;
      }
      if (!allowed) return { success: false, message: DECLINED_MESSAGE, declined: true };
      return sendOperation(this.api, operation);
    };
    try {
      const outcome = await body(step);
      if (outcome.declined) return { success: false, message: DECLINED_MESSAGE };
      const message = outcome.success ? `${label}: gata.` : outcome.message;
      this.result = { id, label, success: outcome.success, message, content: outcome.content };
      return { success: outcome.success, message, content: outcome.content };
    } finally {
      this.running = '';
      this.runningLabel = '';
      this.refused = null;
    }
  }
}
