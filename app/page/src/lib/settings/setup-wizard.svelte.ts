// The setup assistant's state: four steps (welcome, connection, run mode, done), the device
// verified on the connection step, and the save of the device and the run mode into config.json
// when the run-mode step is left forward.
import { CONFIG_UNREADABLE, configOf, SAVE_REFUSED } from '../services/config-store.svelte';
import type { DriverApi } from '../services/driver-api';
import { errorText, isObject } from '../services/errors';
import type { RunMode } from '../services/formatters';
import type { Config, DetectedDevice } from '../services/types';
import type { Connection } from './connection-form.svelte';

export const STEPS = ['Bun venit', 'Conexiunea', 'Modul de rulare', 'Gata'] as const;
export const LAST_STEP = STEPS.length - 1;
export const MODE_STEP = 2;

export const WIZARD_MODES: { value: RunMode; title: string; text: string }[] = [
  { value: 'individual', title: 'Individual', text: 'Alt program pornește Morvane pentru fiecare bon, cu fișierul bonului.' },
  { value: 'rezident', title: 'Rezident', text: 'Morvane rulează permanent și tipărește bonurile puse într-un director (sau pe FTP).' },
  { value: 'embedded', title: 'Embedded', text: 'Morvane rulează ca serviciu web local (JSON) pentru programele de vânzare.' },
];

/** The host's device-access hooks. */
export interface WizardHooks {
  prepare(): Promise<void>;
  release(): Promise<void>;
}

const sectionIn = (config: Config, name: string): Record<string, unknown> => {
  if (!isObject(config[name])) config[name] = {};
  return config[name] as Record<string, unknown>;
};

export class SetupWizard {
  step = $state(0);
  device = $state<DetectedDevice | null>(null);
  initial = $state<Connection | null>(null);
  mode = $state<RunMode>('rezident');
  directory = $state('bonuri');
  saving = $state(false);
  accessing = $state(false);
  error = $state('');
  /** The configuration has been read (whatever the outcome). */
  read = $state(false);

  busy = $derived(this.saving || this.accessing);
  canContinue = $derived(
    this.step === 1 ? this.device !== null : this.step === MODE_STEP ? this.mode !== 'rezident' || this.directory.trim() !== '' : true,
  );

  constructor(
    private readonly api: DriverApi,
    private readonly hooks: WizardHooks,
  ) {}

  /** Reads the configuration: the saved connection, the run mode, the receipts directory. */
  async open(): Promise<void> {
    try {
      const config = await this.readConfig();
      const device = isObject(config.echipament) ? config.echipament : {};
      if (typeof device.port === 'string' && device.port !== '') {
        const baud = typeof device.baudRate === 'number' && device.baudRate !== 0 ? device.baudRate : 115200;
        this.initial = { port: device.port, type: device.tipEchipament === 'daisy' ? 'daisy' : 'datecs', baudRate: baud };
      }
      const run = isObject(config.rulare) ? config.rulare : {};
      if (run.embedded === true) this.mode = 'embedded';
      if (typeof run.directorBonuri === 'string' && run.directorBonuri !== '') this.directory = run.directorBonuri;
    } catch (failure) {
      this.error = errorText(failure) || CONFIG_UNREADABLE;
    } finally {
      this.read = true;
    }
  }

  private async readConfig(): Promise<Config> {
    return configOf(await this.api.configGet());
  }

  /** The connection form's "prepare": marks the access, then the host's hook. */
  async prepare(): Promise<void> {
    this.accessing = true;
    await this.hooks.prepare();
  }

  /** The connection form's "release": the host's hook, then the mark cleared. */
  async release(): Promise<void> {
    try {
      await this.hooks.release();
    } finally {
      this.accessing = false;
    }
  }

  verified(device: DetectedDevice): void {
    this.device = device;
  }

  changed(): void {
    this.device = null;
  }

  back(): void {
    if (this.step === 0 || this.step === LAST_STEP || this.busy) return;
    this.error = '';
    this.step--;
  }

  /** The primary button before the last step: on; the run-mode step saves first. */
  async next(): Promise<void> {
    if (!this.canContinue || this.busy || this.step >= LAST_STEP) return;
    if (this.step === MODE_STEP && !(await this.save())) return;
    this.error = '';
    this.step++;
  }

  async pickDirectory(): Promise<void> {
    try {
      const chosen = await this.api.pickDirectory(this.directory);
      if (typeof chosen === 'string') this.directory = chosen;
    } catch (failure) {
      this.error = errorText(failure);
    }
  }

  /** Reads the configuration again and writes the device and the run mode into it. */
  async save(): Promise<boolean> {
    const device = this.device;
    if (!device) return false;
    this.saving = true;
    this.error = '';
    try {
      const config = await this.readConfig();
      const equipment = sectionIn(config, 'echipament');
      equipment.port = device.port;
      equipment.tipEchipament = device.equipment_type;
      equipment.baudRate = device.baud_rate;
      const run = sectionIn(config, 'rulare');
      run.rezident = this.mode === 'rezident';
      run.embedded = this.mode === 'embedded';
      if (this.mode === 'rezident') run.directorBonuri = this.directory.trim();
      const answer = await this.api.configSet(config);
      if (answer?.ok !== true) {
        this.error = answer?.error || SAVE_REFUSED;
        return false;
      }
      return true;
    } catch (failure) {
      this.error = errorText(failure);
      return false;
    } finally {
      this.saving = false;
    }
  }
}

/** The summary's connection: the port, with "tcp://" shown as "rețea ". */
export function connectionText(port: string | undefined): string {
  if (!port) return '—';
  return /^tcp:\/\//i.test(port) ? `rețea ${port.slice(6)}` : port;
}
