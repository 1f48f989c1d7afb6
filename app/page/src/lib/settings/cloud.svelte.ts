// Enrolment of the cash register in the cloud service: its conditions and its run, which stops
// the driver for the time it uses the cash register.
import type { ConfigStore } from '../services/config-store.svelte';
import type { DriverApi } from '../services/driver-api';
import { errorText } from '../services/errors';
import { section } from '../services/formatters';
import type { Config } from '../services/types';

export interface Condition {
  label: string;
  met: boolean;
}

export function cloudConditions(config: Config | null): Condition[] {
  const run = section(config, 'rulare');
  return [
    { label: 'Casă Datecs', met: section(config, 'echipament').tipEchipament === 'datecs' },
    { label: 'Mod rezident sau embedded', met: run.rezident === true || run.embedded === true },
  ];
}

export type EnrolWith = 'code' | 'uuid';

export interface EnrolmentResult {
  success: boolean;
  text: string;
}

export class CloudEnrolment {
  kind = $state<EnrolWith>('code');
  input = $state('');
  running = $state(false);
  result = $state<EnrolmentResult | null>(null);

  conditions = $derived.by(() => cloudConditions(this.store.draft));
  conditionsMet = $derived(this.conditions.every((c) => c.met));
  allowed = $derived.by(() => this.conditionsMet && !this.running && this.input.trim() !== '' && !this.store.dirty);
  /** Why the button waits, next to it. */
  reason = $derived.by(() =>
    !this.conditionsMet ? 'Îndepliniți întâi condițiile de mai sus.' : this.store.dirty ? 'Salvați întâi modificările.' : '',
  );

  constructor(
    private readonly api: DriverApi,
    private readonly store: ConfigStore,
  ) {}

  async enroll(): Promise<void> {
    if (!this.allowed) return;
    this.running = true;
    this.result = null;
    const value = this.input.trim();
    try {
      await this.store.beginDeviceAccess();
      const answer = await this.api.cloudEnroll(this.kind === 'code' ? { code: value } : { uuid: value });
      if (answer?.ok === true) {
        await this.store.refresh();
        this.input = '';
        const warning = typeof answer.warning === 'string' && answer.warning !== '' ? ` ${answer.warning}` : '';
        this.result = { success: true, text: `Echipamentul a fost înrolat în Morvane Cloud.${warning}` };
      } else {
        this.result = { success: false, text: answer?.error || 'Înrolarea nu a reușit.' };
      }
    } catch (failure) {
      this.result = { success: false, text: errorText(failure) };
    } finally {
      await this.store.endDeviceAccess();
      await this.store.resumeDriver();
      this.running = false;
    }
  }
}
