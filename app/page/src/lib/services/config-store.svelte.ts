// ConfigStore: the one editable copy (the draft) of the driver's config.json that the settings
// sections share, beside the text of the configuration as last read (the base). A save merges
// the user's changes into whatever is on disk at that moment, so a change the driver or the setup
// assistant made meanwhile survives. Around a save, and around detection, verification and
// enrolment (device accesses), the store stops a running driver and owes it a start afterwards.
import type { DriverApi } from './driver-api';
import { errorText, isObject } from './errors';
import { runModeOf, type RunMode } from './formatters';
import type { Config, ConfigGetAnswer } from './types';

export const CONFIG_UNREADABLE = 'Configurația nu a putut fi citită.';
export const DUPLICATE_PAYMENTS = 'Fiecare modalitate de plată poate apărea o singură dată (Setări > Plăți).';
export const REREAD_FAILED =
  'Configurația de pe disc nu a putut fi recitită, deci nu s-a salvat nimic. Modificările rămân; încercați din nou.';
export const SAVE_REFUSED = 'Configurația nu a putut fi salvată.';
/** How long the save bar says "Configurația a fost salvată" before it goes by itself. */
export const SAVED_NOTICE_MS = 4000;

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

const same = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);
const copy = <T>(value: T): T => (value === undefined ? value : (JSON.parse(JSON.stringify(value)) as T));

function put(target: Record<string, unknown>, key: string, value: unknown): void {
  if (value === undefined) delete target[key];
  else target[key] = copy(value);
}

/**
 * The user's changes (base to edited) laid over the disk's configuration: top-level keys that
 * changed, and inside a section that is an object on both sides only its keys that changed; a
 * key the edit removed is removed. Everything else keeps the disk's value.
 */
export function mergeConfig(base: Config, edited: Config, disk: Config): Config {
  const merged = copy(disk);
  for (const key of new Set([...Object.keys(base), ...Object.keys(edited)])) {
    const before = base[key];
    const after = edited[key];
    if (same(before, after)) continue;
    if (isObject(before) && isObject(after)) {
      const section = isObject(merged[key]) ? (merged[key] as Record<string, unknown>) : {};
      for (const inner of new Set([...Object.keys(before), ...Object.keys(after)])) {
        if (!same(before[inner], after[inner])) put(section, inner, after[inner]);
      }
      merged[key] = section;
    } else {
      put(merged, key, after);
    }
  }
  return merged;
}

/** A payment name mapped to more than one position. */
export function duplicatePayments(config: Config | null | undefined): Set<string> {
  const general = config?.general;
  const mapping = isObject(general) && Array.isArray(general.mapareModalitatiPlata) ? general.mapareModalitatiPlata : [];
  const seen = new Set<string>();
  const twice = new Set<string>();
  for (const entry of mapping) {
    const name = isObject(entry) ? entry.modalitate : undefined;
    if (typeof name !== 'string') continue;
    if (seen.has(name)) twice.add(name);
    seen.add(name);
  }
  return twice;
}

export class ConfigStore {
  draft = $state<Config | null>(null);
  base = $state('');
  saving = $state(false);
  error = $state('');
  /** The last save succeeded: set for SAVED_NOTICE_MS, or until the next save or the bar's close. */
  saved = $state(false);
  private savedTimer: ReturnType<typeof setTimeout> | undefined;
  /** The store has stopped the driver and owes it a start (read-only to the views). */
  driverStopped = $state(false);
  /** Device accesses in progress; the device is busy while there is one. */
  deviceAccesses = $state(0);
  /** A start was asked for while a device access was in progress. */
  resumeOwed = $state(false);
  /** Grows whenever the draft is replaced as a whole (load, refresh, discard). */
  revision = $state(0);

  dirty = $derived(this.draft !== null && JSON.stringify(this.draft) !== this.base);
  deviceBusy = $derived(this.deviceAccesses > 0);
  /** The run mode of the base. */
  mode = $derived<RunMode | null>(this.base === '' ? null : runModeOf(JSON.parse(this.base) as Config));

  private starting: Promise<void> | null = null;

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
      this.setBase(config, config);
    } catch (failure) {
      this.error = errorText(failure);
    }
  }

  /** Reads again and keeps the user's unsaved changes; a failure changes nothing. */
  async refresh(): Promise<void> {
    if (this.draft === null) return this.load();
    this.error = '';
    try {
      const disk = await this.read();
      const merged = mergeConfig(JSON.parse(this.base) as Config, copy(this.draft), disk);
      this.setBase(disk, merged);
    } catch (failure) {
      this.error = errorText(failure);
    }
  }

  private setBase(base: Config, draft: Config): void {
    this.base = JSON.stringify(base);
    this.draft = copy(draft);
    this.revision++;
  }

  /** Sets one key of a section of the draft (the section is made when missing). */
  setValue(sectionName: string, key: string, value: unknown): void {
    if (this.draft === null) return;
    if (!isObject(this.draft[sectionName])) this.draft[sectionName] = {};
    (this.draft[sectionName] as Record<string, unknown>)[key] = value;
  }

  /** The save bar's close. */
  clearNotice(): void {
    this.setSaved(false);
    this.error = '';
  }

  private setSaved(saved: boolean): void {
    clearTimeout(this.savedTimer);
    this.saved = saved;
    if (saved) this.savedTimer = setTimeout(() => (this.saved = false), SAVED_NOTICE_MS);
  }

  /** Writes the draft, merged with the disk's configuration when that changed; true when written. */
  async save(): Promise<boolean> {
    if (this.draft === null) return false;
    if (duplicatePayments(this.draft).size > 0) {
      this.error = DUPLICATE_PAYMENTS;
      return false;
    }
    this.saving = true;
    this.error = '';
    this.setSaved(false);
    const restartOwed = this.driver.isRunning() || this.driverStopped;
    try {
      if (this.driver.isRunning()) await this.driver.stopAndWait();
      let disk: Config;
      try {
        disk = await this.read();
      } catch (failure) {
        const text = errorText(failure);
        this.error = text ? `${REREAD_FAILED} (${text})` : REREAD_FAILED;
        return false;
      }
      const draft = copy(this.draft);
      const config = JSON.stringify(disk) !== this.base ? mergeConfig(JSON.parse(this.base) as Config, draft, disk) : draft;
      const answer = await this.api.configSet(config);
      if (answer?.ok !== true) {
        this.error = answer?.error || SAVE_REFUSED;
        return false;
      }
      // What was typed while the save ran stays as an unsaved change over the new base.
      const typed = copy(this.draft);
      await this.load();
      if (typed !== null && this.draft !== null && !same(typed, draft)) this.draft = mergeConfig(draft, typed, this.draft);
      this.setSaved(true);
      this.driver.onSavedMode(runModeOf(config));
      return true;
    } catch (failure) {
      this.error = errorText(failure);
      return false;
    } finally {
      if (restartOwed && this.mode !== 'individual' && !this.driver.isRunning()) {
        this.driverStopped = true;
        await this.resumeDriver();
      } else {
        this.driverStopped = false;
      }
      this.saving = false;
    }
  }

  /** Draft back to the base, error cleared, then the driver resumed. */
  async discard(): Promise<void> {
    if (this.base !== '') {
      this.draft = JSON.parse(this.base) as Config;
      this.revision++;
    }
    this.error = '';
    await this.resumeDriver();
  }

  /** Stops a running driver for a use of the cash register, owing it a start. */
  async stopDriverForDeviceAccess(): Promise<void> {
    if (!this.driver.isRunning()) return;
    this.driverStopped = true;
    await this.driver.stopAndWait();
  }

  /** One more device access; the first stops a running driver. */
  async beginDeviceAccess(): Promise<void> {
    this.deviceAccesses++;
    await this.stopDriverForDeviceAccess();
  }

  /** One device access fewer; after the last, a start owed meanwhile is made. */
  async endDeviceAccess(): Promise<void> {
    this.deviceAccesses = Math.max(0, this.deviceAccesses - 1);
    if (this.deviceAccesses === 0 && this.resumeOwed) {
      this.resumeOwed = false;
      await this.resumeDriver();
    }
  }

  /**
   * The end of a detection or verification from the settings: the driver is resumed unless the
   * access found a device that the draft now holds unsaved (then saving or discarding resumes it).
   */
  async releaseDeviceAccess(succeeded: boolean): Promise<void> {
    await this.endDeviceAccess();
    if (!(succeeded && this.dirty)) await this.resumeDriver();
  }

  /** Starts the driver again when the store holds it stopped; one start at a time. */
  async resumeDriver(): Promise<void> {
    if (!this.driverStopped) return;
    if (this.deviceAccesses > 0) {
      this.resumeOwed = true;
      return;
    }
    this.starting ??= this.startOnce().finally(() => (this.starting = null));
    await this.starting;
  }

  private async startOnce(): Promise<void> {
    if (this.mode === 'individual' || this.driver.isRunning() || (await this.driver.start())) this.driverStopped = false;
  }

  /** Stops a running driver and starts it again; true when there was one to restart. */
  async restartDriver(): Promise<boolean> {
    const running = this.driver.isRunning();
    if (!running && !this.driverStopped) {
      this.driverStopped = false;
      return false;
    }
    if (running) await this.driver.stopAndWait();
    this.driverStopped = true;
    await this.resumeDriver();
    return true;
  }
}
