// Date and time texts of the overview, the chart and the plan limits, in
// local time. Day and month names are English and put the day first
// ("Tue 9 Dec"); hours and clock times follow the system's locale. Each
// formatter is made once, at its first use (format.ts, dateFormat).
//
//   dayMonth(at)            9 Dec
//   weekdayDayMonth(at)     Tue 9 Dec
//   hourLabel(at)           the local hour alone, as the locale writes it (2 PM, 14)
//   bucketTitle(start, kind) Tue 9 Dec, or Tue 9 Dec, 14:00 to 15:00 for an hour
//   longDate(at)            Tuesday 9 December (composed from its parts, so
//                           that every engine writes the same form)
//   fullDateTime(at)        the local date and time in full, for tooltips
//   greeting(at)            Working late / Good morning / Good afternoon / Good evening
//
// Instants are epoch milliseconds.

import { clockTime, dateFormat } from '../format';

const HOUR_MS = 3_600_000;

// Fixed English month names ("Sep", where British English writes "Sept").
const monthFormat = new Intl.DateTimeFormat('en-US', { month: 'short', timeZone: 'UTC' });
const MONTHS = Array.from({ length: 12 }, (_, month) => monthFormat.format(Date.UTC(2001, month, 15)));

export function dayMonth(at: number): string {
  const day = new Date(at);
  return `${day.getDate()} ${MONTHS[day.getMonth()]}`;
}

const shortWeekday = dateFormat('en-GB', { weekday: 'short' });
const longWeekday = dateFormat('en-GB', { weekday: 'long' });
const longMonth = dateFormat('en-GB', { month: 'long' });
const hourOnly = dateFormat(undefined, { hour: 'numeric' });
const fullFormat = dateFormat(undefined, { dateStyle: 'full', timeStyle: 'short' });

export function weekdayDayMonth(at: number): string {
  const weekday = shortWeekday().format(at);
  return `${weekday} ${dayMonth(at)}`;
}

export function hourLabel(at: number): string {
  return hourOnly().format(at);
}

/** The title of a chart bucket's tooltip. */
export function bucketTitle(start: number, kind: 'hour' | 'day'): string {
  const day = weekdayDayMonth(start);
  return kind === 'hour' ? `${day}, ${clockTime(start)} to ${clockTime(start + HOUR_MS)}` : day;
}

/** "Sunday 13 December": the weekday, the day number and the month, each
 *  formatted alone and joined here (ICU versions differ on the comma after
 *  the weekday that a combined pattern puts in). */
export function longDate(at: number): string {
  return `${longWeekday().format(at)} ${new Date(at).getDate()} ${longMonth().format(at)}`;
}

export function fullDateTime(at: number): string {
  return fullFormat().format(at);
}

/** The greeting of the local hour of `at`. */
export function greeting(at: number): string {
  const hour = new Date(at).getHours();
  if (hour < 5) return 'Working late';
  if (hour < 12) return 'Good morning';
  if (hour < 18) return 'Good afternoon';
  return 'Good evening';
}
