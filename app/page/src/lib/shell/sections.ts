// Each section of the navigation with the view the page's frame shows for it: App.svelte draws
// `SECTION_VIEWS[section.id]`, so a new section is its entry in section-list.ts and its view here
// (a section without one does not compile).
import type { Component } from 'svelte';
import AppSettingsScreen from '../views/AppSettingsScreen.svelte';
import CloudScreen from '../views/CloudScreen.svelte';
import EquipmentScreen from '../views/EquipmentScreen.svelte';
import GeneralScreen from '../views/GeneralScreen.svelte';
import HomeScreen from '../views/HomeScreen.svelte';
import LogsScreen from '../views/LogsScreen.svelte';
import OperationsScreen from '../views/OperationsScreen.svelte';
import PaymentsScreen from '../views/PaymentsScreen.svelte';
import PendingScreen from '../views/PendingScreen.svelte';
import ReportZScreen from '../views/ReportZScreen.svelte';
import RunScreen from '../views/RunScreen.svelte';
import VatScreen from '../views/VatScreen.svelte';
import type { Section, SectionId } from './section-list';

export * from './section-list';

/** A view is given the section it stands for. */
export type SectionView = Component<{ section: Section }>;

/** A view that takes no props: it leaves the section it is given. */
const bare = (view: Component<Record<string, never>>): SectionView => view as unknown as SectionView;

export const SECTION_VIEWS: Readonly<Record<SectionId, SectionView>> = {
  acasa: bare(HomeScreen),
  operatiuni: bare(OperationsScreen),
  jurnale: bare(LogsScreen),
  // The group of the settings, whose children are the navigation's.
  setari: PendingScreen,
  echipament: bare(EquipmentScreen),
  rulare: bare(RunScreen),
  general: bare(GeneralScreen),
  plati: bare(PaymentsScreen),
  tva: bare(VatScreen),
  'raport-z': bare(ReportZScreen),
  cloud: bare(CloudScreen),
  aplicatie: bare(AppSettingsScreen),
};
