// The services every view reaches: made once by the page's frame and provided to all views.
import { getContext, setContext } from 'svelte';
import type { ConfigStore } from './services/config-store.svelte';
import type { DriverApi } from './services/driver-api';
import type { DriverModel } from './services/driver-model.svelte';
import type { OperationRunner } from './services/operation-runner.svelte';
import type { Shell } from './shell/shell.svelte';
import type { Theme } from './shell/theme.svelte';

const KEY = Symbol('morvane');

export interface PageServices {
  api: DriverApi;
  model: DriverModel;
  shell: Shell;
  theme: Theme;
  store: ConfigStore;
  /** The one runner of operations on the cash register, made by the frame (never by a view). */
  runner: OperationRunner;
}

export function provideServices(services: PageServices): void {
  setContext(KEY, services);
}

export function useServices(): PageServices {
  const services = getContext<PageServices | undefined>(KEY);
  if (!services) throw new Error('Serviciile paginii lipsesc.');
  return services;
}

export function useConfigStore(): ConfigStore {
  const store = getContext<PageServices | undefined>(KEY)?.store;
  if (!store) throw new Error('Configurația nu este disponibilă în acest ecran.');
  return store;
}
