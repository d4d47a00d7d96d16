import { describe, expect, it } from 'vitest';
import type { RecentSession } from '../../bridge';
import { activityTime, groupByDay, UNKNOWN_DAY } from './recent';

const NOW = new Date(2026, 5, 10, 15, 0).getTime();

function row(at: Date | string, project = 'web'): RecentSession {
  return {
    tool: 'codex',
    project,
    model: 'gpt-5',
    tokens: 1,
    last_activity_at: typeof at === 'string' ? at : at.toISOString(),
  };
}

describe('groupByDay', () => {
  it('joins rows of the same local day that follow each other, in the answer order', () => {
    const rows = [
      row(new Date(2026, 5, 10, 14, 50), 'a'),
      row(new Date(2026, 5, 10, 0, 5), 'b'),
      row(new Date(2026, 5, 9, 23, 59), 'c'),
      row(new Date(2026, 5, 1, 12, 0), 'd'),
      row(new Date(2025, 11, 9, 12, 0), 'e'),
    ];
    expect(groupByDay(rows, NOW).map((g) => [g.day, g.rows.map((r) => r.project)])).toEqual([
      ['Today', ['a', 'b']],
      ['Yesterday', ['c']],
      ['1 Jun', ['d']],
      ['9 Dec 2025', ['e']],
    ]);
  });

  it('reads the stored UTC text with its fraction of a second', () => {
    expect(activityTime(row('2026-06-10T09:30:00.250Z'))).toBe(Date.UTC(2026, 5, 10, 9, 30, 0, 250));
  });

  it('puts rows whose time is not a date under an unknown day', () => {
    const groups = groupByDay([row('yesterday-ish'), row('')], NOW);
    expect(groups).toEqual([{ day: UNKNOWN_DAY, rows: [row('yesterday-ish'), row('')] }]);
  });

  it('no rows, no groups', () => {
    expect(groupByDay([], NOW)).toEqual([]);
  });
});
