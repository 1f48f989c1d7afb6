// The fields of the driver-settings views: label, key of config.json, kind, limits, placeholder,
// hint, and when a field or a group of fields is shown.
import type { RunMode } from '../services/formatters';

export type FieldKind = 'toggle' | 'select' | 'textarea' | 'number' | 'password' | 'browse' | 'text';

export interface Option {
  value: string;
  label: string;
}

/** What decides whether a field is shown. */
export interface FieldContext {
  mode: RunMode;
  /** `rulare.httpServerActiv` of the draft. */
  httpOn: boolean;
  daisy: boolean;
}

export interface FieldSpec {
  label: string;
  key: string;
  kind: FieldKind;
  hint?: string;
  placeholder?: string;
  min?: number;
  max?: number;
  options?: Option[];
  when?: (c: FieldContext) => boolean;
}

export interface FieldGroup {
  title: string;
  /** A muted line under the title. */
  text?: string;
  fields: FieldSpec[];
  when?: (c: FieldContext) => boolean;
}

export const DEFAULT_OPERATOR_PASSWORD = __MORVANE_DEFAULT_OPERATOR_PASSWORD__;

/** "Echipament", the section "Operator" (keys of `echipament`). */
export const OPERATOR_FIELDS: FieldSpec[] = [
  { label: 'Număr operator', key: 'numarOperator', kind: 'number', min: 1, hint: 'Utilizatorul din casa de marcat (implicit 1).' },
  { label: 'Parolă operator', key: 'parolaOperator', kind: 'password', hint: `Parola utilizatorului din casă (implicit ${DEFAULT_OPERATOR_PASSWORD}).` },
  { label: 'Număr logic', key: 'numarLogic', kind: 'number', min: 1, hint: 'Numărul casei din bonurile trimise în fișier.' },
  { label: 'Timp de așteptare (secunde)', key: 'connTimeout', kind: 'number', min: 5, max: 120, hint: 'Cât așteaptă driverul răspunsul casei. Implicit 30.' },
];

const rezident = (c: FieldContext) => c.mode === 'rezident';
const embedded = (c: FieldContext) => c.mode === 'embedded';

/** "Rulare", after the run mode (keys of `rulare`). */
export const RUN_GROUPS: FieldGroup[] = [
  {
    title: 'Directorul de bonuri',
    when: rezident,
    fields: [
      {
        label: 'Director monitorizat',
        key: 'directorBonuri',
        kind: 'browse',
        hint: '„bonuri” înseamnă directorul bonuri din directorul Morvane. Puteți scrie și o cale completă.',
      },
    ],
  },
  {
    title: 'FTP',
    text: 'Bonurile se pot lua și de pe un server FTP. Lăsați adresa goală dacă nu folosiți FTP.',
    when: rezident,
    fields: [
      { label: 'Server FTP', key: 'ftpServer', kind: 'text', placeholder: '192.168.1.5:21' },
      { label: 'Utilizator', key: 'ftpUtilizator', kind: 'text', hint: 'Pentru conectare anonimă: Anonymous.' },
      { label: 'Parolă', key: 'ftpParola', kind: 'password' },
      { label: 'Directorul bonurilor pe FTP', key: 'ftpDirectorBonuri', kind: 'text', placeholder: 'bonuri/generate' },
      { label: 'Verificare la (secunde)', key: 'ftpIntervalVerificareInSecunde', kind: 'number', min: 60, hint: 'Minim 60.' },
    ],
  },
  {
    title: 'Server web',
    when: (c) => c.mode !== 'individual',
    fields: [
      {
        label: 'Server HTTP pentru bonuri',
        key: 'httpServerActiv',
        kind: 'toggle',
        hint: 'Primește bonuri prin HTTP și arată directoarele de bonuri.',
        when: rezident,
      },
      {
        label: 'Accesibil din rețea',
        key: 'httpServerActiv',
        kind: 'toggle',
        hint: 'Fără bifă, serviciul web ascultă doar pe acest calculator (127.0.0.1).',
        when: embedded,
      },
      { label: 'Port', key: 'httpPort', kind: 'number', min: 1024, max: 65535, hint: 'Între 1024 și 65535.', when: (c) => embedded(c) || c.httpOn },
      {
        label: 'Utilizator (Basic Auth)',
        key: 'httpUtilizator',
        kind: 'text',
        hint: 'Cu utilizator și parolă, cererile se autentifică.',
        when: (c) => embedded(c) || c.httpOn,
      },
      { label: 'Parolă (Basic Auth)', key: 'httpParola', kind: 'password', when: (c) => embedded(c) || c.httpOn },
      { label: 'Permite listarea directoarelor de bonuri', key: 'httpPermiteListareDirBonuri', kind: 'toggle', when: (c) => rezident(c) && c.httpOn },
      { label: 'CORS', key: 'corsActiv', kind: 'toggle', hint: 'Permite cereri din pagini web deschise în browser (alt domeniu).', when: embedded },
    ],
  },
  {
    title: 'Jurnal',
    fields: [
      {
        label: 'Nivelul jurnalului',
        key: 'logLevel',
        kind: 'select',
        options: [
          { value: 'error', label: 'Doar erori' },
          { value: 'info', label: 'Informații (recomandat)' },
          { value: 'debug', label: 'Depanare (detaliat)' },
        ],
      },
    ],
  },
];

/** "General" (keys of `general`). */
export const GENERAL_GROUPS: FieldGroup[] = [
  {
    title: 'Directoare',
    fields: [
      { label: 'Bonuri executate', key: 'directorBonuriExecutate', kind: 'browse', hint: 'Unde se mută bonurile după tipărire.' },
      { label: 'Fișiere de răspuns', key: 'directorBonuriRaspuns', kind: 'browse', hint: 'Unde se scrie răspunsul pentru fiecare bon.' },
      { label: 'Păstrează bonurile (zile)', key: 'intervalPastrareBonuriInDirector', kind: 'number', min: 0, max: 30, hint: 'Cel mult 30 de zile.' },
    ],
  },
  {
    title: 'Fișierele de bon',
    fields: [
      { label: 'Extensii acceptate', key: 'extensieFisierBon', kind: 'text', hint: 'Separate prin virgulă, de exemplu: inp, txt.' },
      { label: 'Verifică totalul bonului înainte de tipărire', key: 'prevalidareValoareBon', kind: 'toggle' },
      { label: 'Scrie codul erorii în fișierul de răspuns', key: 'raspundeCuNrEroareInFisierRaspuns', kind: 'toggle' },
      {
        label: 'Creează fișierul cu numărul bonului fiscal',
        key: 'generareFisierCuNrBonFiscal',
        kind: 'toggle',
        hint: 'Pentru fiecare bon de vânzare tipărit: numărul bonului și al raportului Z (.nrb).',
      },
      {
        label: 'Text pentru CIF-ul clientului',
        key: 'transformaCifDinTextPublicitarInFactura',
        kind: 'text',
        placeholder: 'CUI client:',
        hint: 'O linie de text publicitar care începe așa devine CIF-ul clientului pe bon (factură simplificată). Gol: dezactivat.',
      },
    ],
  },
  {
    title: 'Email',
    fields: [{ label: 'Proxy pentru email', key: 'httpProxy', kind: 'text', placeholder: 'http://proxy.firma.ro:8080', hint: 'Doar dacă rețeaua cere proxy.' }],
  },
];

/** "Raport Z și XML" (keys of `general`). */
export const REPORT_Z_GROUPS: FieldGroup[] = [
  {
    title: 'Raportul Z',
    fields: [
      {
        label: 'Tipărește raportul Z automat',
        key: 'tiparesteRaportZAutomat',
        kind: 'toggle',
        hint: 'Dacă au trecut 24 de ore de la ultimul raport Z, el se tipărește înaintea bonului următor.',
      },
      { label: 'Tipărește raportul PLU înaintea raportului Z', key: 'tiparesteRaportPluInainteDeRaportZ', kind: 'toggle', when: (c) => c.daisy },
      {
        label: 'Trimite raportul Z pe email',
        key: 'trimiteRaportZPeEmail',
        kind: 'text',
        placeholder: 'contabil@firma.ro, manager@firma.ro',
        hint: 'Adrese separate prin virgulă; primesc și notificarea pentru rapoartele netrimise la ANAF.',
      },
    ],
  },
  {
    title: 'Rapoarte Z netrimise la ANAF',
    fields: [
      {
        label: 'Oprește tipărirea după',
        key: 'nrMaximRapoarteZNetrimise',
        kind: 'number',
        min: 0,
        hint: 'Numărul de rapoarte Z netrimise după care driverul se oprește. 0: fără limită.',
      },
      {
        label: 'Trimite notificare după',
        key: 'nrMaximRapoarteZNetrimiseNotificare',
        kind: 'number',
        min: 0,
        hint: 'Emailul de mai sus primește o notificare. 0: fără notificare.',
      },
    ],
  },
  {
    title: 'Export XML ANAF',
    fields: [
      { label: 'Directorul exportului', key: 'directorRapoarteAnaf', kind: 'browse', hint: 'Unde se salvează fișierele XML/P7B.' },
      {
        label: 'Ziua exportului lunar',
        key: 'ziDinLunaPentruExtragereAutomataFisiereXml',
        kind: 'number',
        min: 0,
        max: 20,
        hint: 'Ziua din lună (1–20) pentru exportul lunii trecute. 0: dezactivat.',
      },
      { label: 'Trimite XML-urile pe email', key: 'trimiteFisiereXmlPeEmail', kind: 'text', placeholder: 'contabil@firma.ro' },
    ],
  },
];

export function shownGroups(groups: FieldGroup[], context: FieldContext): FieldGroup[] {
  return groups
    .filter((g) => !g.when || g.when(context))
    .map((g) => ({ ...g, fields: g.fields.filter((f) => !f.when || f.when(context)) }))
    .filter((g) => g.fields.length > 0);
}

/**
 * A number field's text as the driver takes it: whole numbers only. An emptied field is 0; a
 * fraction, an exponent or text the browser could not read is none (not stored).
 */
export function wholeNumber(text: string, unreadable = false): number | null {
  if (unreadable) return null;
  const trimmed = text.trim();
  if (trimmed === '') return 0;
  if (!/^-?\d+$/.test(trimmed)) return null;
  const value = Number(trimmed);
  return Number.isSafeInteger(value) ? value : null;
}

/** What a number field shows when its text was not stored or lies outside its limits. */
export function limitsText(min?: number, max?: number): string {
  if (min !== undefined && max !== undefined) return `Introduceți un număr întreg între ${min} și ${max}.`;
  if (min !== undefined) return `Introduceți un număr întreg, cel puțin ${min}.`;
  if (max !== undefined) return `Introduceți un număr întreg, cel mult ${max}.`;
  return 'Introduceți un număr întreg.';
}

export function withinLimits(value: unknown, min?: number, max?: number): boolean {
  if (typeof value !== 'number') return true;
  return (min === undefined || value >= min) && (max === undefined || value <= max);
}
