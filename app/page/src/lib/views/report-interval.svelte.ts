// The bounds of a periodic report or of an XML export: Z numbers or dates.
import { parseDayMonthYear, reportDate } from '../services/formatters';

export type IntervalKind = 'z' | 'date';

export class ReportInterval {
  kind = $state<IntervalKind>('z');
  /** As typed: Z numbers, or dates as day.month.year. */
  from = $state('');
  to = $state('');

  /** The bounds as sent: the report-date form for dates, the trimmed text for Z numbers. */
  fromBound = $derived(this.bound(this.from));
  toBound = $derived(this.bound(this.to));
  ready = $derived(this.fromBound !== '' && this.toBound !== '');
  hint = $derived(
    this.kind === 'date' ? 'Alegeți datele „De la” și „Până la”.' : 'Completați numerele de raport Z „De la” și „Până la”.',
  );

  constructor(kind: IntervalKind) {
    this.kind = kind;
  }

  /** Another kind of interval empties both bounds. */
  setKind(kind: IntervalKind): void {
    this.kind = kind;
    this.from = '';
    this.to = '';
  }

  /** A date typed that is no date (an empty field is none). */
  invalid(end: 'from' | 'to'): boolean {
    const value = this[end];
    return this.kind === 'date' && value.trim() !== '' && parseDayMonthYear(value) === null;
  }

  private bound(value: string): string {
    return this.kind === 'date' ? reportDate(parseDayMonthYear(value) ?? '') : value.trim();
  }
}
