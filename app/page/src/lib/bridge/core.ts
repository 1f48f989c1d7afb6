// Command invocation.
import { bridge } from './bridge';

export function invoke(command: string, args?: Record<string, unknown>): Promise<unknown> {
  return bridge().invoke(command, args ?? {});
}
