// The recent sessions of the Activity view, grouped by the local day of
// their last activity.
//
//   activityTime(row)        the row's last activity in epoch ms, or null
//                            when its text is not a date
//   groupByDay(rows, now)    consecutive rows of one day form a group, in the
//                            answer's order

import type { RecentSession } from '../../bridge';
import { dayLabel } from '../../format';

export interface DayGroup {
  day: string;
  rows: RecentSession[];
}

/** The day heading of rows whose time can't be read. */
export const UNKNOWN_DAY = 'Unknown day';

export function activityTime(row: RecentSession): number | null {
  const t = Date.parse(row.last_activity_at);
  return Number.isNaN(t) ? null : t;
}

export function groupByDay(rows: readonly RecentSession[], now: number): DayGroup[] {
  const groups: DayGroup[] = [];
  for (const row of rows) {
    const t = activityTime(row);
    const day = t === null ? UNKNOWN_DAY : dayLabel(t, now);
    const last = groups[groups.length - 1];
    if (last && last.day === day) last.rows.push(row);
    else groups.push({ day, rows: [row] });
  }
  return groups;
}
