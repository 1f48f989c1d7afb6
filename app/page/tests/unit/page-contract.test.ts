// The page's table of commands and events: the page's calls compile only with the names and the
// argument shapes it lists (each @ts-expect-error below fails the type check, page.tsc, once the
// line it marks compiles), and the bridge sends each command under its table name with its
// arguments.
import { describe, expect, it } from 'vitest';
import { BridgeDriverApi } from '../../src/lib/services/driver-api';
import type { CallArgs, CommandName, EventName } from '../../src/lib/services/page-contract';

describe('the page table', () => {
  it('takes only the names and arguments it lists', () => {
    // @ts-expect-error a command the table does not list
    const command: CommandName = 'driver_stats';
    // @ts-expect-error an event the table does not list
    const event: EventName = 'driver://status';
    // @ts-expect-error an argument under another name than the table's
    const args: CallArgs<'autostart_set'> = [{ enable: true }];
    // @ts-expect-error a command that takes arguments, called without them
    const missing: CallArgs<'settings_set'> = [];
    const none: CallArgs<'driver_status'> = [];
    expect([command, event, args, missing, none]).toHaveLength(5);
  });

  it('is what the bridge sends', async () => {
    const sent: { command: string; args: unknown }[] = [];
    (globalThis as { window?: unknown }).window = {
      __MORVANE__: {
        invoke: (command: string, args: unknown) => {
          sent.push({ command, args });
          return Promise.resolve(true);
        },
      },
    };
    try {
      const api = new BridgeDriverApi();
      await api.autostartSet(true);
      await api.status();
      expect(sent).toEqual([
        { command: 'autostart_set', args: { enabled: true } },
        { command: 'driver_status', args: {} },
      ]);
    } finally {
      delete (globalThis as { window?: unknown }).window;
    }
  });
});
