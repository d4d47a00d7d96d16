import { describe, expect, it } from 'vitest';
import {
  clockTime,
  dayLabel,
  formatAxisMoney,
  formatCount,
  formatDuration,
  formatInteger,
  formatMoney,
  formatShare,
  relativeTime,
  sortRows,
} from './format';
import { withTimeZone } from './testing/zone';

// Calendar days are counted in Berlin's time (with daylight saving).
const zone = withTimeZone('Europe/Berlin');

const MIN = 60_000;

/** Epoch ms of a Berlin wall-clock time. */
function berlin(text: string): number {
  return new Date(text).getTime();
}

describe('the zone of this file', () => {
  it('is Berlin', () => {
    expect(zone).toBe('Europe/Berlin');
    expect(new Date(Date.UTC(2025, 0, 15)).getTimezoneOffset()).toBe(-60);
    expect(new Date(Date.UTC(2025, 6, 15)).getTimezoneOffset()).toBe(-120);
  });
});

describe('formatCount', () => {
  it.each([
    [0, '0'],
    [7, '7'],
    [1234, '1,234'],
    [9999, '9,999'],
    [10_000, '10K'],
    [12_345, '12.3K'],
    [99_999, '100K'],
    [999_950, '1M'],
    [1_500_000, '1.5M'],
    [2_500_000_000, '2.5B'],
    [-12_345, '-12.3K'],
  ])('%d gives %s', (n, text) => {
    expect(formatCount(n)).toBe(text);
  });
});

describe('formatInteger', () => {
  it.each([
    [0, '0'],
    [999, '999'],
    [1_234_567, '1,234,567'],
    [12_345_678_901, '12,345,678,901'],
  ])('%d gives %s', (n, text) => {
    expect(formatInteger(n)).toBe(text);
  });
});

describe('formatMoney', () => {
  it.each<[number | null | undefined, string]>([
    [null, 'No price'],
    [undefined, 'No price'],
    [0, '$0.00'],
    [0.004, '<$0.01'],
    [0.01, '$0.01'],
    [0.5, '$0.50'],
    [1234.5, '$1,234.50'],
    [9999.99, '$9,999.99'],
    [10_000, '$10K'],
    [12_345, '$12.3K'],
    [1_500_000, '$1.5M'],
  ])('%s gives %s', (usd, text) => {
    expect(formatMoney(usd)).toBe(text);
  });

  it('gives the fallback text for a missing price', () => {
    expect(formatMoney(null, '—')).toBe('—');
    expect(formatMoney(0, '—')).toBe('$0.00');
  });
});

describe('formatAxisMoney', () => {
  it.each([
    [0, '$0'],
    [0.05, '$0.05'],
    [0.1, '$0.1'],
    [0.25, '$0.25'],
    [0.5, '$0.5'],
    [1, '$1'],
    [12.5, '$12.5'],
    [40, '$40'],
    [999, '$999'],
    [1000, '$1K'],
    [1200, '$1.2K'],
    [25_000, '$25K'],
  ])('%d gives %s', (usd, text) => {
    expect(formatAxisMoney(usd)).toBe(text);
  });
});

describe('formatShare', () => {
  it.each([
    [0, '0%'],
    [0.004, '<1%'],
    [0.01, '1%'],
    [0.37, '37%'],
    [0.375, '38%'],
    [1, '100%'],
  ])('%d gives %s', (fraction, text) => {
    expect(formatShare(fraction)).toBe(text);
  });
});

describe('formatDuration', () => {
  it.each([
    [0, 'under a minute'],
    [20_000, 'under a minute'],
    [29_999, 'under a minute'],
    [30_000, '1 min'],
    [5 * MIN, '5 min'],
    [59 * MIN, '59 min'],
    [59.5 * MIN, '1 h'],
    [90 * MIN, '1 h 30 min'],
    [120 * MIN, '2 h'],
    [25 * 60 * MIN + 1 * MIN, '25 h 1 min'],
  ])('%d ms gives %s', (ms, text) => {
    expect(formatDuration(ms)).toBe(text);
  });
});

describe('relativeTime', () => {
  const now = berlin('2025-12-09T10:00:00');
  it.each([
    [0, 'just now'],
    [59_999, 'just now'],
    [-5 * MIN, 'just now'],
    [90_000, '1 min ago'],
    [59 * MIN, '59 min ago'],
    [60 * MIN, '1 h ago'],
    [1439 * MIN, '23 h ago'],
    [1440 * MIN, '1 day ago'],
    [2879 * MIN, '1 day ago'],
    [2880 * MIN, '2 days ago'],
    [30 * 1440 * MIN, '30 days ago'],
  ])('%d ms before now gives %s', (ago, text) => {
    expect(relativeTime(now - ago, now)).toBe(text);
  });
});

describe('clockTime', () => {
  it('shows the local hour and minute with two digits each', () => {
    // 08:05 UTC in winter is 09:05 in Berlin.
    expect(clockTime(Date.UTC(2025, 11, 9, 8, 5))).toMatch(/^09\D05(\D|$)/);
    expect(clockTime(berlin('2025-07-01T07:03:00'))).toMatch(/^07\D03(\D|$)/);
  });
});

describe('dayLabel', () => {
  const now = berlin('2025-12-09T10:00:00');
  it.each([
    ['2025-12-09T00:00:00', 'Today'],
    ['2025-12-09T23:59:59', 'Today'],
    ['2025-12-08T23:59:59', 'Yesterday'],
    ['2025-12-08T00:00:00', 'Yesterday'],
    ['2025-12-07T23:59:59', '7 Dec'],
    ['2025-09-09T12:00:00', '9 Sep'],
    ['2025-01-01T00:00:00', '1 Jan'],
    ['2024-12-31T23:59:59', '31 Dec 2024'],
    ['2025-12-10T08:00:00', '10 Dec'],
  ])('%s is shown as %s', (at, text) => {
    expect(dayLabel(berlin(at), now)).toBe(text);
  });

  it('counts calendar days across daylight-saving changes and new year', () => {
    // 30 March 2025 had 23 hours in Berlin, 26 October 25.
    expect(dayLabel(berlin('2025-03-30T00:00:00'), berlin('2025-03-31T00:30:00'))).toBe('Yesterday');
    expect(dayLabel(berlin('2025-03-29T23:59:00'), berlin('2025-03-31T00:30:00'))).toBe('29 Mar');
    expect(dayLabel(berlin('2025-10-26T00:00:00'), berlin('2025-10-27T23:59:00'))).toBe('Yesterday');
    expect(dayLabel(berlin('2024-12-31T23:00:00'), berlin('2025-01-01T00:10:00'))).toBe('Yesterday');
  });
});

describe('sortRows', () => {
  interface Row {
    name: string;
    tokens: number | null;
    cost?: number | null;
  }
  const rows: Row[] = [
    { name: 'beta', tokens: 20, cost: 1.5 },
    { name: 'Alpha', tokens: null, cost: null },
    { name: 'gamma', tokens: 5 },
    { name: 'delta', tokens: 20, cost: 0 },
    { name: 'alpha', tokens: -2, cost: 3 },
  ];

  it('sorts texts in locale order', () => {
    expect(sortRows(rows, 'name', 1).map((r) => r.name)).toEqual(['alpha', 'Alpha', 'beta', 'delta', 'gamma']);
    expect(sortRows(rows, 'name', -1).map((r) => r.name)).toEqual(['gamma', 'delta', 'beta', 'Alpha', 'alpha']);
  });

  it('sorts numbers with a missing value counted as -1, keeping ties in order', () => {
    expect(sortRows(rows, 'tokens', -1).map((r) => r.name)).toEqual(['beta', 'delta', 'gamma', 'Alpha', 'alpha']);
    expect(sortRows(rows, 'tokens', 1).map((r) => r.name)).toEqual(['alpha', 'Alpha', 'gamma', 'beta', 'delta']);
    // An absent key and null both count as -1, below 0.
    expect(sortRows(rows, 'cost', 1).map((r) => r.name)).toEqual(['Alpha', 'gamma', 'delta', 'beta', 'alpha']);
  });

  it('returns a copy and leaves the rows as they were', () => {
    const before = rows.map((r) => r.name);
    const sorted = sortRows(rows, 'name', 1);
    expect(sorted).not.toBe(rows);
    expect(rows.map((r) => r.name)).toEqual(before);
    expect(sortRows([], 'name', 1)).toEqual([]);
  });
});
