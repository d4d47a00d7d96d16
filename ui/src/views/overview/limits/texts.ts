// The texts and meter tones of the plan limits. Pure functions; instants are
// epoch milliseconds.
//
//   WINDOW_LABELS             "5h" -> "5-hour", "Week" -> "Weekly"
//   windowLabel(label)        the display name of a window (other labels as they come)
//   usedPercent(used_pct)     the share used, clamped to 0..100 (null as 0)
//   meterTone(p)              "normal", "warn" from 75, "critical" from 90
//   usedText(p)               {used: "42% used", left: "58% left"}
//   asOfText(asOf, now)       as of just now / 4 min ago / 3 h ago / 2 days ago
//   resetText(resetsAt, now)  Resets in 12 min (2:05 PM) / in 3 h 4 min (...) / Resets Tue 2:05 PM

import { dateFormat } from '../../../format';

export const WINDOW_LABELS: Readonly<Record<string, string>> = { '5h': '5-hour', Week: 'Weekly' };

export function windowLabel(label: string): string {
  return Object.prototype.hasOwnProperty.call(WINDOW_LABELS, label) ? WINDOW_LABELS[label] : label;
}

export function usedPercent(usedPct: number | null | undefined): number {
  if (typeof usedPct !== 'number' || Number.isNaN(usedPct)) return 0;
  return Math.min(100, Math.max(0, usedPct));
}

export type MeterTone = 'normal' | 'warn' | 'critical';

/** The meter's colour follows the unrounded share: 74.6 stays normal even
 *  though it reads "75% used". */
export function meterTone(p: number): MeterTone {
  if (p >= 90) return 'critical';
  if (p >= 75) return 'warn';
  return 'normal';
}

export function usedText(p: number): { used: string; left: string } {
  const used = Math.round(p);
  return { used: `${used}% used`, left: `${100 - used}% left` };
}

const MINUTE_MS = 60_000;

export function asOfText(asOf: number, now: number): string {
  const n = Math.max(0, Math.round((now - asOf) / MINUTE_MS));
  if (n < 1) return 'as of just now';
  if (n < 60) return `as of ${n} min ago`;
  if (n < 2880) return `as of ${Math.floor(n / 60)} h ago`;
  return `as of ${Math.floor(n / 1440)} days ago`;
}

const resetClock = dateFormat(undefined, { hour: 'numeric', minute: '2-digit' });
const resetWeekday = dateFormat(undefined, { weekday: 'short' });

export function resetText(resetsAt: number, now: number): string {
  const n = Math.max(0, Math.round((resetsAt - now) / MINUTE_MS));
  const t = resetClock().format(resetsAt);
  if (n < 60) return `Resets in ${n} min (${t})`;
  if (n < 1440) return `Resets in ${Math.floor(n / 60)} h ${n % 60} min (${t})`;
  const weekday = resetWeekday().format(resetsAt);
  return `Resets ${weekday} ${t}`;
}
