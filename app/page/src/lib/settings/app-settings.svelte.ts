// The application's own settings (settings.json), saved the moment they change, the autostart
// entry, the test notification and the application's update.
//
// One `settings_set` is in flight at a time: a change made meanwhile is sent once the answer is
// in, with the newest copy, and an answer that a later change overtook does not replace the
// copy, so the last change wins both in the file and in the view. `autostart_set` goes the same
// way.
import type { DriverApi } from '../services/driver-api';
import { errorText, isObject } from '../services/errors';
import type { AppSettings, UpdateInfo } from '../services/types';

export function defaultSettings(): AppSettings {
  return { theme: 'system', start_minimized: true, autostart_driver: true, notifications: { paper: true, receipts: true, device: true } };
}

function settingsOf(value: unknown): AppSettings {
  const base = defaultSettings();
  if (!isObject(value)) return base;
  const notifications = isObject(value.notifications) ? value.notifications : {};
  const flag = (v: unknown, fallback: boolean) => (typeof v === 'boolean' ? v : fallback);
  return {
    theme: typeof value.theme === 'string' ? value.theme : base.theme,
    start_minimized: flag(value.start_minimized, base.start_minimized),
    autostart_driver: flag(value.autostart_driver, base.autostart_driver),
    notifications: {
      paper: flag(notifications.paper, true),
      receipts: flag(notifications.receipts, true),
      device: flag(notifications.device, true),
    },
  };
}

/** One command at a time; a request made meanwhile runs once more afterwards, with the newest value. */
class Queue {
  private running: Promise<void> | null = null;
  private again = false;
  /** Grows with every request: an answer is current only while it has not grown. */
  generation = 0;

  constructor(private readonly send: (generation: number) => Promise<void>) {}

  request(): Promise<void> {
    this.generation++;
    if (this.running) {
      this.again = true;
      return this.running;
    }
    this.running = this.drain().finally(() => (this.running = null));
    return this.running;
  }

  private async drain(): Promise<void> {
    do {
      this.again = false;
      await this.send(this.generation);
    } while (this.again);
  }
}

export type UpdateAction = 'check' | 'install';

export class AppSettingsModel {
  settings = $state<AppSettings>(defaultSettings());
  /** The settings were read; only then are changes saved. */
  read = $state(false);
  /** The first read has ended, whatever its outcome. */
  loaded = $state(false);
  /** The autostart entry as shown. */
  autostart = $state(false);
  error = $state('');
  testSent = $state(false);
  update = $state<UpdateInfo | null>(null);
  action = $state<UpdateAction | null>(null);
  updateError = $state('');

  /** What the program last said of the autostart entry. */
  private autostartKnown = false;
  private readonly settingsQueue: Queue;
  private readonly autostartQueue: Queue;

  constructor(
    private readonly api: DriverApi,
    /** The theme choice the shell holds. */
    private readonly theme: () => string,
  ) {
    this.settingsQueue = new Queue((generation) => this.sendSettings(generation));
    this.autostartQueue = new Queue((generation) => this.sendAutostart(generation));
  }

  async open(): Promise<void> {
    try {
      const answer = await this.api.settingsGet();
      this.settings = settingsOf(answer?.settings);
      this.read = true;
      this.autostart = this.autostartKnown = answer?.autostart === true;
      if (answer?.autostart_error) this.error = answer.autostart_error;
    } catch (failure) {
      this.error = errorText(failure);
    } finally {
      this.loaded = true;
    }
  }

  /** Changes the copy and saves it; settings that could not be read are never saved. */
  change(apply: (settings: AppSettings) => void = () => undefined): Promise<void> {
    apply(this.settings);
    return this.save();
  }

  save(): Promise<void> {
    if (!this.read) return Promise.resolve();
    return this.settingsQueue.request();
  }

  private async sendSettings(generation: number): Promise<void> {
    this.error = '';
    const copy: AppSettings = { ...$state.snapshot(this.settings), theme: this.theme() };
    try {
      const saved = await this.api.settingsSet(copy);
      if (generation === this.settingsQueue.generation) this.settings = settingsOf(saved);
    } catch (failure) {
      this.error = errorText(failure);
    }
  }

  /** Shows the new state at once; the program's answer then stands, and a failure goes back. */
  setAutostart(enabled: boolean): Promise<void> {
    this.autostart = enabled;
    return this.autostartQueue.request();
  }

  private async sendAutostart(generation: number): Promise<void> {
    this.error = '';
    try {
      this.autostartKnown = (await this.api.autostartSet(this.autostart)) === true;
      if (generation === this.autostartQueue.generation) this.autostart = this.autostartKnown;
    } catch (failure) {
      if (generation === this.autostartQueue.generation) this.autostart = this.autostartKnown;
      this.error = errorText(failure);
    }
  }

  async sendTest(): Promise<void> {
    this.error = '';
    try {
      await this.api.notificationTest();
      this.testSent = true;
    } catch (failure) {
      this.error = errorText(failure);
    }
  }

  async check(): Promise<void> {
    await this.updateAction('check', async () => {
      this.update = await this.api.updateCheck();
    });
  }

  /** On success the application restarts and the page goes away. */
  async install(): Promise<void> {
    await this.updateAction('install', () => this.api.updateInstall());
  }

  private async updateAction(action: UpdateAction, work: () => Promise<void>): Promise<void> {
    if (this.action !== null) return;
    this.action = action;
    this.updateError = '';
    try {
      await work();
    } catch (failure) {
      this.updateError = errorText(failure);
    } finally {
      this.action = null;
    }
  }
}
