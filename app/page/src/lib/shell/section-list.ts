// The sections of the navigation, in their order (sections.ts gives each its view; this list
// needs no component, so the services and their tests read it without a document).

export type SectionId =
  | 'acasa'
  | 'operatiuni'
  | 'jurnale'
  | 'setari'
  | 'echipament'
  | 'rulare'
  | 'general'
  | 'plati'
  | 'tva'
  | 'raport-z'
  | 'cloud'
  | 'aplicatie';

export interface Section {
  id: SectionId;
  label: string;
  description: string;
  /** The group a child belongs to. */
  parent?: SectionId;
}

export const SECTIONS: readonly Section[] = [
  { id: 'acasa', label: 'Acasă', description: 'Starea driverului și acțiunile frecvente: raport X, raport Z, sertar, numerar.' },
  { id: 'operatiuni', label: 'Operațiuni', description: 'Rapoarte, rapoarte periodice, numerar, export XML ANAF.' },
  { id: 'jurnale', label: 'Jurnale', description: 'Jurnalul driverului, cu filtrare și copiere.' },
  { id: 'setari', label: 'Setări', description: 'Configurarea driverului și a aplicației.' },
  { id: 'echipament', label: 'Echipament', parent: 'setari', description: 'Casa de marcat: tipul, conexiunea (USB/COM sau TCP/IP), operatorul, detectarea și verificarea.' },
  { id: 'rulare', label: 'Rulare', parent: 'setari', description: 'Modul de rulare (individual, rezident, embedded), directoarele, FTP și HTTP.' },
  { id: 'general', label: 'General', parent: 'setari', description: 'Fișierele de bon și de răspuns, proxy, curățarea directoarelor.' },
  { id: 'plati', label: 'Plăți', parent: 'setari', description: 'Corespondența modalităților de plată.' },
  { id: 'tva', label: 'Cote TVA', parent: 'setari', description: 'Citirea și modificarea cotelor A–E de pe casă.' },
  { id: 'raport-z', label: 'Raport Z și XML', parent: 'setari', description: 'Raportul Z automat, emailurile, exportul lunar XML ANAF.' },
  { id: 'cloud', label: 'Cloud', parent: 'setari', description: 'Înrolarea în Morvane Cloud și starea ei.' },
  { id: 'aplicatie', label: 'Aplicație', parent: 'setari', description: 'Tema, pornirea cu sistemul și notificările.' },
];

/** The sections that edit the shared ConfigStore. */
export const DRIVER_SETTINGS: ReadonlySet<SectionId> = new Set<SectionId>([
  'echipament',
  'rulare',
  'general',
  'plati',
  'tva',
  'raport-z',
  'cloud',
]);

export function sectionById(id: string): Section | undefined {
  return SECTIONS.find((s) => s.id === id);
}

export function childrenOf(id: SectionId): Section[] {
  return SECTIONS.filter((s) => s.parent === id);
}

export function isGroup(id: SectionId): boolean {
  return childrenOf(id).length > 0;
}
