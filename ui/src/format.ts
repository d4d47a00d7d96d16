// Formatters of counts, money, shares, durations and times, and the table
// sort. Pure functions; numbers and dollar amounts use US grouping, dates put
// the day before the month (9 Dec), clock times follow the system's locale,
// and calendar days are counted in the local time zone.
//
//   formatCount(n)              9,999 / 10K / 12.3K / 1.5M
//   formatInteger(n)            1,234,567
//   formatMoney(usd, fallback)  $1,234.50 / <$0.01 / $12.3K / fallback ("No price") for null
//   formatAxisMoney(usd)        chart axis: $0 / $0.5 / $0.25 / $40 / $12.5 / $1.2K
//   formatShare(fraction)       37% / <1%
//   formatDuration(ms)          under a minute / 5 min / 2 h / 1 h 30 min
//   relativeTime(at, now)       just now / 4 min ago / 3 h ago / 1 day ago / 2 days ago
//   clockTime(at)               local hour and minute, two digits each (09:05)
//   dayLabel(at, now)           Today / Yesterday / 9 Dec / 9 Dec 2025
//   sortRows(rows, key, dir)    a sorted copy (texts by locale, else numbers)
//   dateFormat(locale, options) a date formatter made at its first use and
//                               kept (every date formatter of the page)
//
// Instants are epoch milliseconds.

import { DAY_MS, localDayStart } from './filters';

const grouped = new Intl.NumberFormat('en-US', { maximumFractionDigits: 0 });
const compact = new Intl.NumberFormat('en-US', { notation: 'compact', maximumFractionDigits: 1 });
const dollars = new Intl.NumberFormat('en-US', {
  style: 'currency',
  currency: 'USD',
  minimumFractionDigits: 2,
  maximumFractionDigits: 2,
});
const wholeOrTenthDollars = new Intl.NumberFormat('en-US', {
  style: 'currency',
  currency: 'USD',
  minimumFractionDigits: 0,
  maximumFractionDigits: 1,
});
const compactDollars = new Intl.NumberFormat('en-US', {
  style: 'currency',
  currency: 'USD',
  notation: 'compact',
  minimumFractionDigits: 0,
  maximumFractionDigits: 1,
});
// Month names are fixed English ones rather than a locale's (en-GB would
// write "Sept").
const shortMonth = new Intl.DateTimeFormat('en-US', { month: 'short', timeZone: 'UTC' });
const MONTHS = Array.from({ length: 12 }, (_, month) => shortMonth.format(Date.UTC(2001, month, 15)));

/** A count: grouped below 10,000, compact from there on. */
export function formatCount(n: number): string {
  return Math.abs(n) < 10_000 ? grouped.format(n) : compact.format(n);
}

export function formatInteger(n: number): string {
  return grouped.format(n);
}

/** A dollar amount; null (no price known) gives the fallback text. */
export function formatMoney(usd: number | null | undefined, fallback = 'No price'): string {
  if (usd === null || usd === undefined) return fallback;
  if (usd > 0 && usd < 0.01) return '<$0.01';
  return Math.abs(usd) < 10_000 ? dollars.format(usd) : compactDollars.format(usd);
}

/** A dollar amount as a chart axis label: as short as it can be. */
export function formatAxisMoney(usd: number): string {
  if (usd === 0) return '$0';
  const size = Math.abs(usd);
  if (size < 1) return dollars.format(usd).replace(/0$/, '');
  if (size < 1000) return wholeOrTenthDollars.format(usd);
  return compactDollars.format(usd);
}

/** A fraction (0.37) as a whole percentage (37%). */
export function formatShare(fraction: number): string {
  if (fraction > 0 && fraction < 0.01) return '<1%';
  return `${Math.round(fraction * 100)}%`;
}

/** A duration, rounded to whole minutes. */
export function formatDuration(ms: number): string {
  const minutes = Math.round(ms / 60_000);
  if (minutes < 1) return 'under a minute';
  if (minutes < 60) return `${minutes} min`;
  const hours = Math.floor(minutes / 60);
  const rest = minutes % 60;
  return rest === 0 ? `${hours} h` : `${hours} h ${rest} min`;
}

/** How long ago `at` was, in whole elapsed minutes, hours or days. */
export function relativeTime(at: number, now: number): string {
  const minutes = Math.floor((now - at) / 60_000);
  if (minutes < 1) return 'just now';
  if (minutes < 60) return `${minutes} min ago`;
  if (minutes < 1440) return `${Math.floor(minutes / 60)} h ago`;
  const days = Math.floor(minutes / 1440);
  return days === 1 ? '1 day ago' : `${days} days ago`;
}

/** A date formatter made at its first use and then kept: making one costs
 *  far more than formatting with it (a long transcript formats thousands of
 *  times). It takes the time zone of its first use, so a test that switches
 *  the zone does so before formatting anything (testing/zone.ts). */
export function dateFormat(locale: string | undefined, options: Intl.DateTimeFormatOptions): () => Intl.DateTimeFormat {
  let made: Intl.DateTimeFormat | null = null;
  return () => (made ??= new Intl.DateTimeFormat(locale, options));
}

const clockFormat = dateFormat(undefined, { hour: '2-digit', minute: '2-digit' });

/** Local hour and minute in the system locale's form. */
export function clockTime(at: number): string {
  return clockFormat().format(at);
}

/** The local calendar day of `at` as seen from `now`. */
export function dayLabel(at: number, now: number): string {
  const days = Math.round((localDayStart(now) - localDayStart(at)) / DAY_MS);
  if (days === 0) return 'Today';
  if (days === 1) return 'Yesterday';
  const day = new Date(at);
  const text = `${day.getDate()} ${MONTHS[day.getMonth()]}`;
  return day.getFullYear() === new Date(now).getFullYear() ? text : `${text} ${day.getFullYear()}`;
}

export type SortDirection = 1 | -1;

/** A copy of `rows` sorted by `key`: two texts compare in locale order,
 *  anything else as numbers with a missing value counted as -1. Equal rows
 *  keep their order. */
export function sortRows<T>(rows: readonly T[], key: keyof T, dir: SortDirection): T[] {
  return [...rows].sort((a, b) => compareValues(a[key], b[key]) * dir);
}

function compareValues(a: unknown, b: unknown): number {
  if (typeof a === 'string' && typeof b === 'string') return a.localeCompare(b);
  return numberOf(a) - numberOf(b);
}

function numberOf(value: unknown): number {
  if (value === null || value === undefined) return -1;
  const n = Number(value);
  return Number.isNaN(n) ? -1 : n;
}
