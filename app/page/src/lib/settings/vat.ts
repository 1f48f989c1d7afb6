// The VAT rates of a Datecs cash register (GET and POST "/cloud/vat"): what the view shows of
// them and when new rates A to E may be programmed.
import { isObject } from '../services/errors';

export interface VatGroup {
  group: string;
  value: string;
  state: string;
}

export interface VatAnswer {
  vats: VatGroup[];
  changed?: boolean;
  remainingChanges?: number | null;
  vatChanges?: number | null;
  zReportRequired?: boolean;
  vatRegistered?: boolean;
}

/** The groups A to E that can be programmed. */
export const PROGRAMMABLE = 5;

export function vatAnswerOf(content: unknown): VatAnswer | null {
  if (!isObject(content) || !Array.isArray(content.vats)) return null;
  const vats = content.vats.filter(isObject).map((g) => ({ group: String(g.group ?? ''), value: String(g.value ?? ''), state: String(g.state ?? '') }));
  return { ...(content as Partial<VatAnswer>), vats };
}

export function stateText(group: VatGroup): string {
  switch (group.state) {
    case 'taxable':
      return `${group.value}%`;
    case 'exempt':
      return 'Scutit';
    case 'non_taxable':
      return 'Neimpozabil';
    default:
      return 'Inactivă';
  }
}

/** An input's starting text: the rate of a taxable group, else empty. */
export const startingText = (group: VatGroup) => (group.state === 'taxable' ? group.value : '');

/** Empty, or one or two digits optionally followed by "." and one or two zeros. */
export const validRate = (text: string) => /^(?:\d{1,2}(?:\.0{1,2})?)?$/.test(text.trim());

/** Groups among A to E that are exempt or not taxable: they cannot be programmed from here. */
export function fixedGroups(answer: VatAnswer): VatGroup[] {
  return answer.vats.slice(0, PROGRAMMABLE).filter((g) => g.state === 'exempt' || g.state === 'non_taxable');
}

export function programmingAllowed(answer: VatAnswer | null, inputs: string[], running: boolean): boolean {
  if (!answer || running) return false;
  const groups = answer.vats.slice(0, PROGRAMMABLE);
  const texts = inputs.slice(0, groups.length);
  return (
    texts.every(validRate) &&
    texts.some((text, i) => text.trim() !== startingText(groups[i])) &&
    answer.zReportRequired !== true &&
    answer.vatRegistered === true &&
    fixedGroups(answer).length === 0
  );
}

/** The body's rates: each input trimmed, an empty one as "disabled". */
export function ratesOf(inputs: string[]): string[] {
  return inputs.map((text) => (text.trim() === '' ? 'disabled' : text.trim()));
}

export function remainingText(answer: VatAnswer): string {
  const remaining = answer.remainingChanges ?? answer.vatChanges;
  return remaining === undefined || remaining === null ? '—' : String(remaining);
}
