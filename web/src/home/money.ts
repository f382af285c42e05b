// Money as the VM views show it, and the shaping of daily spending into a chart. The arithmetic lives apart
// from the drawing so that what is on screen can be checked.

export interface DailySpend {
  date: string;
  cents: number;
}
export interface SpendBar extends DailySpend {
  height: number;
  label: string;
}
export interface SpendScale {
  maxCents: number;
  ticks: number[];
}

// Rates arrive in thousandths of a cent per hour so that small storage rates stay integers.
export function formatHourlyRate(millicentsPerHour: number): string {
  const dollars = millicentsPerHour / 100_000;
  const digits = millicentsPerHour < 1_000 ? 3 : 2;
  return `$${dollars.toFixed(digits)}/hr`;
}

export function formatDollars(cents: number): string {
  return `$${(cents / 100).toFixed(2)}`;
}

export function spendScale(days: readonly DailySpend[]): SpendScale {
  const peak = Math.max(0, ...days.map((d) => d.cents));
  if (peak <= 0) return { maxCents: 0, ticks: [] };
  const m = 10 ** Math.floor(Math.log10(peak));
  const top = [1, 2, 4, 5, 10].map((k) => k * m).find((v) => v >= peak) ?? 10 * m;
  return { maxCents: top, ticks: [top / 2, top] };
}

export function tickLabel(cents: number): string {
  const dollars = cents / 100;
  return Number.isInteger(dollars) ? `$${dollars}` : `$${dollars.toFixed(2)}`;
}

// A date is read as midnight UTC and written in UTC, so no day slides into its neighbour west of Greenwich.
export function dayLabel(date: string, locale?: string): string {
  const at = /^\d{4}-\d{2}-\d{2}$/.test(date) ? Date.parse(`${date}T00:00:00Z`) : NaN;
  if (!Number.isFinite(at)) return date;
  return new Intl.DateTimeFormat(locale, { month: 'short', day: 'numeric', timeZone: 'UTC' }).format(at);
}

export function spendBars(days: readonly DailySpend[], topCents?: number, locale?: string): SpendBar[] {
  const top = topCents ?? Math.max(0, ...days.map((d) => d.cents));
  return days.map((d) => ({ ...d, height: top > 0 ? d.cents / top : 0, label: dayLabel(d.date, locale) }));
}

export function axisDates(bars: readonly SpendBar[]): string[] {
  if (bars.length <= 2) return bars.map((b) => b.label);
  const middle = Math.floor((bars.length - 1) / 2);
  return [bars[0].label, bars[middle].label, bars[bars.length - 1].label];
}

export function spendTotal(days: readonly DailySpend[]): number {
  return days.reduce((sum, d) => sum + d.cents, 0);
}

// Only well-formed days reach the chart: the summary comes from outside.
export function dailySpendOf(raw: unknown): DailySpend[] {
  if (!Array.isArray(raw)) return [];
  return raw.filter(
    (d): d is DailySpend =>
      !!d && typeof d === 'object' && typeof (d as DailySpend).date === 'string' &&
      typeof (d as DailySpend).cents === 'number' && Number.isFinite((d as DailySpend).cents),
  );
}
