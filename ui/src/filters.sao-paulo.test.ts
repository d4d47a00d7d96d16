// Date ranges in São Paulo: UTC-3 today, and until 2019 a daylight-saving
// zone whose spring change skipped midnight itself.
import { describe, expect, it } from 'vitest';
import { DAY_MS, localDayStart, rangeWindow, toFilter } from './filters';
import { withTimeZone } from './testing/zone';

const zone = withTimeZone('America/Sao_Paulo');
const at = (text: string) => Date.parse(text);
const HOUR = 3_600_000;

describe('the zone of this file', () => {
  it('is São Paulo', () => {
    expect(zone).toBe('America/Sao_Paulo');
    expect(new Date(at('2025-06-10T12:00:00Z')).getTimezoneOffset()).toBe(180);
    expect(new Date(at('2018-12-01T12:00:00Z')).getTimezoneOffset()).toBe(120);
  });
});

describe('localDayStart', () => {
  it.each([
    ['2025-06-10T10:00:00-03:00', 0, '2025-06-10T00:00:00-03:00'],
    ['2025-06-10T00:00:00-03:00', 0, '2025-06-10T00:00:00-03:00'],
    ['2025-06-10T23:59:59.999-03:00', 0, '2025-06-10T00:00:00-03:00'],
    // Late evening here is already the next day in UTC.
    ['2025-06-10T22:30:00-03:00', 0, '2025-06-10T00:00:00-03:00'],
    ['2025-06-10T10:00:00-03:00', 1, '2025-06-09T00:00:00-03:00'],
    ['2025-03-01T10:00:00-03:00', 1, '2025-02-28T00:00:00-03:00'],
    ['2024-03-01T10:00:00-03:00', 1, '2024-02-29T00:00:00-03:00'],
    ['2025-01-01T10:00:00-03:00', 1, '2024-12-31T00:00:00-03:00'],
    ['2025-06-10T10:00:00-03:00', 89, '2025-03-13T00:00:00-03:00'],
    // 4 November 2018: clocks went from 00:00 to 01:00, so the day began at 01:00.
    ['2018-11-04T12:00:00-02:00', 0, '2018-11-04T01:00:00-02:00'],
    ['2018-11-05T12:00:00-02:00', 1, '2018-11-04T01:00:00-02:00'],
    ['2018-11-05T12:00:00-02:00', 2, '2018-11-03T00:00:00-03:00'],
    // 17 February 2019: clocks went from 00:00 back to 23:00 of the 16th.
    ['2019-02-17T12:00:00-03:00', 0, '2019-02-17T00:00:00-03:00'],
    ['2019-02-17T12:00:00-03:00', 1, '2019-02-16T00:00:00-02:00'],
    ['2019-02-16T23:30:00-03:00', 0, '2019-02-16T00:00:00-02:00'],
  ])('%s, %d days back, starts at %s', (now, back, start) => {
    expect(localDayStart(at(now), back)).toBe(at(start));
  });
});

describe('rangeWindow', () => {
  const now = at('2025-06-10T10:00:00-03:00');

  it('today: from midnight to now, against the same time yesterday', () => {
    expect(rangeWindow('today', now)).toEqual({
      from: at('2025-06-10T00:00:00-03:00'),
      to: now,
      prevFrom: at('2025-06-09T00:00:00-03:00'),
      prevTo: at('2025-06-09T10:00:00-03:00'),
      prevLabel: 'same time yesterday',
    });
  });

  it('yesterday: the whole day, against the day before', () => {
    expect(rangeWindow('yesterday', now)).toEqual({
      from: at('2025-06-09T00:00:00-03:00'),
      to: at('2025-06-10T00:00:00-03:00'),
      prevFrom: at('2025-06-08T00:00:00-03:00'),
      prevTo: at('2025-06-09T00:00:00-03:00'),
      prevLabel: 'the day before',
    });
  });

  it.each([
    ['7d', 7, '2025-06-04T00:00:00-03:00'],
    ['30d', 30, '2025-05-12T00:00:00-03:00'],
    ['90d', 90, '2025-03-13T00:00:00-03:00'],
  ] as const)('%s: n calendar days up to now, against the n days before', (range, days, from) => {
    expect(rangeWindow(range, now)).toEqual({
      from: at(from),
      to: now,
      prevFrom: at(from) - days * DAY_MS,
      prevTo: at(from),
      prevLabel: `previous ${days} days`,
    });
  });

  it('keeps the true length of days with a daylight-saving change', () => {
    // The day after the spring change: yesterday had 23 hours.
    const spring = rangeWindow('yesterday', at('2018-11-05T10:00:00-02:00'));
    expect(spring.from).toBe(at('2018-11-04T01:00:00-02:00'));
    expect(spring.to).toBe(at('2018-11-05T00:00:00-02:00'));
    expect(spring.to - spring.from).toBe(23 * HOUR);
    expect(spring.prevTo - spring.prevFrom).toBe(24 * HOUR);

    // The day after the autumn change: yesterday had 25 hours.
    const autumn = rangeWindow('yesterday', at('2019-02-17T10:00:00-03:00'));
    expect(autumn.from).toBe(at('2019-02-16T00:00:00-02:00'));
    expect(autumn.to - autumn.from).toBe(25 * HOUR);

    // Today, on the day of the spring change, starts at 01:00 and compares
    // with as many hours of the day before.
    const today = rangeWindow('today', at('2018-11-04T10:00:00-02:00'));
    expect(today.from).toBe(at('2018-11-04T01:00:00-02:00'));
    expect(today.prevFrom).toBe(at('2018-11-03T00:00:00-03:00'));
    expect(today.prevTo - today.prevFrom).toBe(9 * HOUR);

    // Seven days across the change start at a local midnight.
    expect(rangeWindow('7d', at('2018-11-07T10:00:00-02:00')).from).toBe(at('2018-11-01T00:00:00-03:00'));
  });
});

describe('toFilter', () => {
  it('sends the window of the range with the tool and project', () => {
    const now = at('2025-06-10T10:00:00-03:00');
    const filter = toFilter({ tool: 'codex', range: 'yesterday', project: 'web' }, now);
    expect(filter).toEqual({
      tool: 'codex',
      from: at('2025-06-09T00:00:00-03:00'),
      to: at('2025-06-10T00:00:00-03:00'),
      project: 'web',
    });
    expect(Object.keys(filter)).toEqual(['tool', 'from', 'to', 'project']);
    expect(JSON.stringify(toFilter({ tool: null, range: 'today', project: null }, now))).toBe(
      `{"tool":null,"from":${at('2025-06-10T00:00:00-03:00')},"to":${now},"project":null}`,
    );
  });
});
