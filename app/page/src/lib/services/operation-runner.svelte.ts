// OperationRunner: one operation on the cash register at a time for the view that owns it,
// through `device_request`, and the result line of the last one.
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
}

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
  result = $state<OperationResult | null>(null);

  constructor(
    private readonly api: DriverApi,
    private readonly guard: Guard,
  ) {}

  async run(id: string, label: string, operation: Operation): Promise<Outcome> {
    if (this.running !== '') return { success: false, message: BUSY_MESSAGE };
    this.running = id;
    this.result = null;
    try {
      let allowed = false;
      try {
        allowed = await this.guard();
      } catch {
        allowed = false;
      }
      if (!allowed) return { success: false, message: DECLINED_MESSAGE };
      const outcome = await sendOperation(this.api, operation);
      const message = outcome.success ? `${label}: gata.` : outcome.message;
      this.result = { id, label, success: outcome.success, message };
      return { ...outcome, message };
    } finally {
      this.running = '';
    }
  }
}
