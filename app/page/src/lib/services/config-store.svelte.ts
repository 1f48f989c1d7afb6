// ConfigStore: the one editable copy (the draft) of the driver's config.json that the settings
// sections share, beside the text of the configuration as last read (the base). This is its
// reading half: while no view edits the draft and nothing saves it, the store is never dirty and
// never holds the driver stopped, so `save` has nothing to write and `resumeDriver` nothing to
// start.
import type { DriverApi } from './driver-api';
import { errorText } from './errors';
import { runModeOf, type RunMode } from './formatters';
import type { Config, ConfigGetAnswer } from './types';

export const CONFIG_UNREADABLE = 'Configurația nu a putut fi citită.';

/** What the store needs of the driver; made by the shell over DriverModel. */
export interface DriverHooks {
  /** Running or Starting. */
  isRunning(): boolean;
  stopAndWait(): Promise<void>;
  start(): Promise<boolean>;
  /** Told the run mode of each configuration saved. */
  onSavedMode(mode: RunMode): void;
}

/** The configuration of an answer of `driver_config_get`, or the reason there is none. */
export function configOf(answer: ConfigGetAnswer | null | undefined): Config {
  if (!answer || answer.ok !== true || typeof answer.config !== 'object' || answer.config === null) {
    throw new Error(answer?.error || CONFIG_UNREADABLE);
  }
  return answer.config;
}

export class ConfigStore {
  draft = $state<Config | null>(null);
  base = $state('');
  saving = $state(false);
  error = $state('');
  saved = $state(false);
  /** The store has stopped the driver and owes it a start. */
  driverStopped = $state(false);

  dirty = $derived(this.draft !== null && JSON.stringify(this.draft) !== this.base);
  /** The run mode of the base. */
  mode = $derived<RunMode | null>(this.base === '' ? null : runModeOf(JSON.parse(this.base) as Config));

  constructor(
    protected readonly api: DriverApi,
    protected readonly driver: DriverHooks,
  ) {}

  /** Reads the configuration from the driver. */
  async read(): Promise<Config> {
    return configOf(await this.api.configGet());
  }

  /** Reads the configuration; base and draft become it, and a failure becomes the error. */
  async load(answer?: ConfigGetAnswer): Promise<void> {
    this.error = '';
    try {
      const config = answer === undefined ? await this.read() : configOf(answer);
      this.setBase(config);
    } catch (failure) {
      this.error = errorText(failure);
    }
  }

  protected setBase(config: Config): void {
    const text = JSON.stringify(config);
    this.base = text;
    this.draft = JSON.parse(text) as Config;
  }

  /** The save bar's close. */
  clearNotice(): void {
    this.saved = false;
    this.error = '';
  }

  /** Starts the driver again when the store holds it stopped. */
  async resumeDriver(): Promise<void> {
    if (!this.driverStopped) return;
  }

  async save(): Promise<boolean> {
    return false;
  }

  /** Draft back to the base, error cleared, then the driver resumed. */
  async discard(): Promise<void> {
    if (this.base !== '') this.draft = JSON.parse(this.base) as Config;
    this.error = '';
    await this.resumeDriver();
  }
}
