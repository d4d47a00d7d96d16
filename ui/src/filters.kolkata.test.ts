// Date ranges in Kolkata: UTC+5:30, so local midnight falls at 18:30 UTC.
import { describe, expect, it } from 'vitest';
import { localDayStart, rangeWindow, toFilter } from './filters';
import { dayLabel } from './format';
import { withTimeZone } from './testing/zone';

const zone = withTimeZone('Asia/Kolkata');
const at = (text: string) => Date.parse(text);

describe('the zone of this file', () => {
  it('is Kolkata', () => {
    // ICU may report the zone under its older name.
    expect(['Asia/Kolkata', 'Asia/Calcutta']).toContain(zone);
    expect(new Date(at('2025-06-10T12:00:00Z')).getTimezoneOffset()).toBe(-330);
  });
});

describe('localDayStart', () => {
  it.each([
    ['2025-12-09T03:00:00+05:30', 0, '2025-12-08T18:30:00Z'],
    ['2025-12-08T20:00:00Z', 0, '2025-12-08T18:30:00Z'],
    ['2025-12-08T18:29:59Z', 0, '2025-12-07T18:30:00Z'],
    ['2025-12-08T18:30:00Z', 0, '2025-12-08T18:30:00Z'],
    ['2025-01-01T00:10:00+05:30', 1, '2024-12-31T00:00:00+05:30'],
    ['2024-03-01T12:00:00+05:30', 1, '2024-02-29T00:00:00+05:30'],
    ['2025-12-09T12:00:00+05:30', 29, '2025-11-10T00:00:00+05:30'],
  ])('%s, %d days back, starts at %s', (now, back, start) => {
    expect(localDayStart(at(now), back)).toBe(at(start));
  });
});

describe('rangeWindow', () => {
  it('today at 10:00 compares with yesterday from 00:00 to 10:00', () => {
    const now = at('2025-12-09T10:00:00+05:30');
    const window = rangeWindow('today', now);
    expect(window).toEqual({
      from: at('2025-12-09T00:00:00+05:30'),
      to: now,
      prevFrom: at('2025-12-08T00:00:00+05:30'),
      prevTo: at('2025-12-08T10:00:00+05:30'),
      prevLabel: 'same time yesterday',
    });
  });

  it('shortly after local midnight, today is already the new day', () => {
    // 00:15 here is still the previous day in UTC.
    const now = at('2025-12-09T00:15:00+05:30');
    expect(rangeWindow('today', now).from).toBe(at('2025-12-09T00:00:00+05:30'));
    expect(rangeWindow('yesterday', now)).toMatchObject({
      from: at('2025-12-08T00:00:00+05:30'),
      to: at('2025-12-09T00:00:00+05:30'),
    });
    expect(dayLabel(at('2025-12-08T23:50:00+05:30'), now)).toBe('Yesterday');
    expect(dayLabel(at('2025-12-09T00:05:00+05:30'), now)).toBe('Today');
  });

  it('30 days end now and start at the local midnight 29 days back', () => {
    const now = at('2025-12-09T12:00:00+05:30');
    expect(rangeWindow('30d', now)).toMatchObject({
      from: at('2025-11-10T00:00:00+05:30'),
      to: now,
      prevFrom: at('2025-10-11T00:00:00+05:30'),
      prevTo: at('2025-11-10T00:00:00+05:30'),
      prevLabel: 'previous 30 days',
    });
  });
});

describe('toFilter', () => {
  it('uses the local window', () => {
    const now = at('2025-12-09T03:00:00+05:30');
    expect(toFilter({ tool: null, range: '7d', project: 'api' }, now)).toEqual({
      tool: null,
      from: at('2025-12-03T00:00:00+05:30'),
      to: now,
      project: 'api',
    });
  });
});
