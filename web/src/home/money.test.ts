import { describe, expect, it } from 'vitest';
import { axisDates, dayLabel, formatDollars, formatHourlyRate, spendBars, spendScale, spendTotal, tickLabel } from './money';

const days = (...cents: number[]) => cents.map((c, i) => ({ date: `2026-03-0${i + 1}`, cents: c }));

describe('money on screen', () => {
  it('shows hourly rates in dollars, three decimals below a cent', () => {
    const cases: [number, string][] = [
      [0, '$0.000/hr'], [500, '$0.005/hr'], [999, '$0.010/hr'], [1_000, '$0.01/hr'], [12_345, '$0.12/hr'],
      [250_000, '$2.50/hr'],
    ];
    for (const [millicents, text] of cases) expect(formatHourlyRate(millicents), String(millicents)).toBe(text);
  });

  it('shows totals as dollars with two decimals', () => {
    expect(formatDollars(0)).toBe('$0.00');
    expect(formatDollars(1234)).toBe('$12.34');
    expect(formatDollars(5)).toBe('$0.05');
  });
});

describe('spending chart arithmetic', () => {
  it('rounds the top of the scale up to a round amount with a gridline at its half', () => {
    const cases: [number[], number, number[]][] = [
      [[0, 0, 0], 0, []],
      [[], 0, []],
      [[93], 100, [50, 100]],
      [[120, 30], 200, [100, 200]],
      [[100], 100, [50, 100]],
      [[101], 200, [100, 200]],
      [[350], 400, [200, 400]],
      [[450], 500, [250, 500]],
      [[501], 1000, [500, 1000]],
      [[7], 10, [5, 10]],
    ];
    for (const [amounts, top, ticks] of cases) {
      expect(spendScale(days(...amounts)), amounts.join(',')).toEqual({ maxCents: top, ticks });
    }
  });

  it('labels ticks as whole dollars where they are whole', () => {
    expect(tickLabel(100)).toBe('$1');
    expect(tickLabel(200)).toBe('$2');
    expect(tickLabel(50)).toBe('$0.50');
    expect(tickLabel(250)).toBe('$2.50');
  });

  it('draws bars against the top of the scale, and a history of zeroes as an empty axis', () => {
    const scale = spendScale(days(120, 30));
    expect(spendBars(days(120, 30), scale.maxCents, 'en-US').map((b) => b.height)).toEqual([0.6, 0.15]);
    expect(spendBars(days(0, 0, 0), 0, 'en-US').map((b) => b.height)).toEqual([0, 0, 0]);
    expect(spendBars(days(40, 80), undefined, 'en-US').map((b) => b.height)).toEqual([0.5, 1]);
  });

  it('reads each date as a UTC day and leaves an unreadable one as it is', () => {
    expect(dayLabel('2026-03-01', 'en-US')).toBe('Mar 1');
    expect(dayLabel('2026-12-31', 'en-US')).toBe('Dec 31');
    expect(dayLabel('yesterday', 'en-US')).toBe('yesterday');
  });

  it('names the period covered on the axis', () => {
    const labels = (n: number) => axisDates(spendBars(days(...Array(n).fill(1)), undefined, 'en-US'));
    expect(labels(0)).toEqual([]);
    expect(labels(1)).toEqual(['Mar 1']);
    expect(labels(2)).toEqual(['Mar 1', 'Mar 2']);
    expect(labels(5)).toEqual(['Mar 1', 'Mar 3', 'Mar 5']);
    expect(labels(4)).toEqual(['Mar 1', 'Mar 2', 'Mar 4']);
  });

  it('totals the daily amounts', () => {
    expect(spendTotal(days(120, 30, 1))).toBe(151);
    expect(spendTotal([])).toBe(0);
  });
});
