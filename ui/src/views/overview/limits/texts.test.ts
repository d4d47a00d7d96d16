import { describe, expect, it } from 'vitest';
import { asOfText, meterTone, resetText, usedPercent, usedText, windowLabel } from './texts';

const MIN = 60_000;
const NOW = new Date(2026, 5, 10, 15, 20).getTime();
const clock = (at: number) => new Intl.DateTimeFormat(undefined, { hour: 'numeric', minute: '2-digit' }).format(at);

describe('meter', () => {
  // used_pct, p, tone, used, left
  it.each([
    [0, 0, 'normal', '0% used', '100% left'],
    [42, 42, 'normal', '42% used', '58% left'],
    [74.4, 74.4, 'normal', '74% used', '26% left'],
    [74.6, 74.6, 'normal', '75% used', '25% left'],
    [75, 75, 'warn', '75% used', '25% left'],
    [89.9, 89.9, 'warn', '90% used', '10% left'],
    [90, 90, 'critical', '90% used', '10% left'],
    [100, 100, 'critical', '100% used', '0% left'],
    [120, 100, 'critical', '100% used', '0% left'],
    [-5, 0, 'normal', '0% used', '100% left'],
    [null, 0, 'normal', '0% used', '100% left'],
  ] as const)('%s%% used is %f of the meter, %s, "%s · %s"', (usedPct, p, tone, used, left) => {
    expect(usedPercent(usedPct)).toBe(p);
    expect(meterTone(usedPercent(usedPct))).toBe(tone);
    expect(usedText(usedPercent(usedPct))).toEqual({ used, left });
  });

  it('names the 5-hour and weekly windows and shows other labels as they come', () => {
    expect(windowLabel('5h')).toBe('5-hour');
    expect(windowLabel('Week')).toBe('Weekly');
    expect(windowLabel('1d')).toBe('1d');
    expect(windowLabel('toString')).toBe('toString');
  });
});

describe('as of', () => {
  it.each([
    [0, 'as of just now'],
    [-5 * MIN, 'as of just now'],
    [29_000, 'as of just now'],
    [31_000, 'as of 1 min ago'],
    [59 * MIN, 'as of 59 min ago'],
    [60 * MIN, 'as of 1 h ago'],
    [(47 * 60 + 59) * MIN, 'as of 47 h ago'],
    [48 * 60 * MIN, 'as of 2 days ago'],
    [100 * 60 * MIN, 'as of 4 days ago'],
  ])('a reading %i ms old reads "%s"', (age, text) => {
    expect(asOfText(NOW - age, NOW)).toBe(text);
  });
});

describe('reset', () => {
  it.each([
    [0, 'Resets in 0 min'],
    [-3 * MIN, 'Resets in 0 min'],
    [12 * MIN, 'Resets in 12 min'],
    [59.4 * MIN, 'Resets in 59 min'],
    [59.6 * MIN, 'Resets in 1 h 0 min'],
    [(3 * 60 + 4) * MIN, 'Resets in 3 h 4 min'],
    [1439 * MIN, 'Resets in 23 h 59 min'],
  ])('%i ms away reads "%s" and the time', (away, text) => {
    const at = NOW + away;
    expect(resetText(at, NOW)).toBe(`${text} (${clock(at)})`);
  });

  it('a day or more away gives the weekday and the time', () => {
    const at = NOW + 1440 * MIN;
    const weekday = new Intl.DateTimeFormat(undefined, { weekday: 'short' }).format(at);
    expect(resetText(at, NOW)).toBe(`Resets ${weekday} ${clock(at)}`);
  });
});
