// The mapping of the sale program's payment codes (positions 0 to 8) to what the cash register
// prints (`general.mapareModalitatiPlata`).
import { isObject } from '../services/errors';

export interface PaymentEntry {
  modalitate: string;
  pozitie: number;
}

export const PAYMENT_NAMES: { name: string; label: string }[] = [
  { name: 'NUMERAR', label: 'Numerar' },
  { name: 'CARD', label: 'Card' },
  { name: 'CREDIT', label: 'Credit' },
  { name: 'TICHETE_MASA', label: 'Tichete de masă' },
  { name: 'TICHETE_VALORICE', label: 'Tichete valorice' },
  { name: 'VOUCHER', label: 'Voucher' },
  { name: 'PLATA_MODERNA', label: 'Plată modernă' },
  { name: 'CARD_AVANS_NUMERAR', label: 'Card și avans numerar' },
  { name: 'ALTE_METODE', label: 'Alte metode' },
];

/** The nine names, in their order, at the positions 0 to 8. */
export function defaultMapping(): PaymentEntry[] {
  return PAYMENT_NAMES.map((p, pozitie) => ({ modalitate: p.name, pozitie }));
}

export function mappingOf(value: unknown): PaymentEntry[] {
  if (!Array.isArray(value)) return [];
  return value.filter(isObject).map((e) => ({ modalitate: String(e.modalitate ?? ''), pozitie: Number(e.pozitie) }));
}

/** The rows shown: the mapping, or the default list while it is empty, by increasing position. */
export function paymentRows(mapping: PaymentEntry[]): PaymentEntry[] {
  return (mapping.length > 0 ? mapping : defaultMapping()).slice().sort((a, b) => a.pozitie - b.pozitie);
}

/** The mapping after choosing a name for a position (an empty mapping is first the default list). */
export function choosePayment(mapping: PaymentEntry[], pozitie: number, modalitate: string): PaymentEntry[] {
  const next = (mapping.length > 0 ? mapping : defaultMapping()).map((e) => ({ ...e }));
  for (const entry of next) if (entry.pozitie === pozitie) entry.modalitate = modalitate;
  return next;
}
