import { describe, expect, it } from 'vitest';
import { withTimeZone } from '../testing/zone';
import { bucketTitle, dayMonth, greeting, longDate, weekdayDayMonth } from './dates';

const zone = withTimeZone('Europe/London');

describe('dates', () => {
  it('runs in London time', () => {
    expect(zone).toBe('Europe/London');
  });

  const at = (y: number, m: number, d: number, h = 0, min = 0) => new Date(y, m - 1, d, h, min).getTime();

  it.each([
    [at(2025, 12, 9, 14), '9 Dec', 'Tue 9 Dec', 'Tuesday 9 December'],
    [at(2025, 9, 30, 0, 30), '30 Sep', 'Tue 30 Sep', 'Tuesday 30 September'],
    [at(2026, 3, 29, 12), '29 Mar', 'Sun 29 Mar', 'Sunday 29 March'],
  ])('%i reads %s, %s and %s', (t, short, withDay, long) => {
    expect(dayMonth(t)).toBe(short);
    expect(weekdayDayMonth(t)).toBe(withDay);
    expect(longDate(t)).toBe(long);
  });

  it('titles an hour bucket with its start and end, a day bucket with the day', () => {
    const clock = (t: number) => new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit' }).format(t);
    const start = at(2025, 12, 9, 14);
    expect(bucketTitle(start, 'day')).toBe('Tue 9 Dec');
    expect(bucketTitle(start, 'hour')).toBe(`Tue 9 Dec, ${clock(start)} to ${clock(start + 3_600_000)}`);
  });

  it.each([
    [0, 'Working late'],
    [4, 'Working late'],
    [5, 'Good morning'],
    [11, 'Good morning'],
    [12, 'Good afternoon'],
    [17, 'Good afternoon'],
    [18, 'Good evening'],
    [23, 'Good evening'],
  ])('at %i o\'clock greets with "%s"', (hour, text) => {
    expect(greeting(at(2026, 6, 10, hour, 59))).toBe(text);
  });
});
