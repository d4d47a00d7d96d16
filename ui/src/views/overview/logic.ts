// The overview's rules as pure functions of the answers.
//
//   SPEND_LABELS                  range id -> "Spent today", ...
//   delta(current, previous, prevLabel)   the change badge's content
//   tokenTotal(answer)            input + output + cache read + cache write
//   chartTools(answer, tool)      the filtered tool, else the answer's tools in display order
//   byToolList(answer, state)     the tools of the by-tool section, in card order
//   toolBucketCosts(answer, tool) the tool's cost in each bucket (null as 0)
//   topModelShare(model, row)     a model's share of its tool
//   lastActiveText(at, now)       " Last active yesterday." and the like
//   barPercent(share, least)      the filled part of a share bar, in percent
//   sparklinePoints(values)       the points of a sparkline in its 100 x 28 box, or null
//   noModelsText(range)           "No models used today." and the like

import type { AppState, ModelRow, OverviewAnswer, OverviewToolRow } from '../../bridge';
import { RANGES, type RangeId } from '../../filters';
import { dayLabel } from '../../format';
import { compareTools, DETECT_ONLY_TOOLS } from '../../labels';

export const SPEND_LABELS: Readonly<Record<RangeId, string>> = {
  today: 'Spent today',
  yesterday: 'Spent yesterday',
  '7d': 'Spent in the last 7 days',
  '30d': 'Spent in the last 30 days',
  '90d': 'Spent in the last 90 days',
};

/** The change badge: nothing, a muted text, or a change with "vs {prevLabel}". */
export interface Delta {
  kind: 'none' | 'same' | 'nothing' | 'flat' | 'up' | 'down';
  text: string;
  vs: string;
}

/** The change of a value against the previous period's (null: no previous answer). */
export function delta(current: number, previous: number | null, prevLabel: string): Delta {
  if (previous === null) return { kind: 'none', text: '', vs: '' };
  if (previous === 0 && current === 0) return { kind: 'same', text: `Same as ${prevLabel}`, vs: '' };
  if (previous === 0) return { kind: 'nothing', text: `Nothing ${prevLabel}`, vs: '' };
  const r = (current - previous) / previous;
  const vs = `vs ${prevLabel}`;
  if (Math.abs(r) < 0.005) return { kind: 'flat', text: '0%', vs };
  const percent = `${Math.round(Math.abs(r) * 100)}%`;
  return r > 0 ? { kind: 'up', text: `+${percent}`, vs } : { kind: 'down', text: `\u2212${percent}`, vs };
}

export function tokenTotal(answer: Pick<OverviewAnswer, 'tokens'>): number {
  const t = answer.tokens;
  return t.input + t.output + t.cache_read + t.cache_write;
}

export function chartTools(answer: OverviewAnswer | null, tool: string | null): string[] {
  if (tool !== null) return [tool];
  return (answer?.by_tool ?? []).map((r) => r.tool).sort(compareTools);
}

const isDetectOnly = (tool: string) => (DETECT_ONLY_TOOLS as readonly string[]).includes(tool);

/** The tools of the by-tool section: found by the store, marked detected in
 *  the state, or with figures in the answer. Ordered by cost, then tokens,
 *  then kind (figures, none, detect-only without figures), then tool order. */
export function byToolList(answer: OverviewAnswer | null, state: Pick<AppState, 'tools'>): string[] {
  const rows = new Map<string, OverviewToolRow>((answer?.by_tool ?? []).map((r) => [r.tool, r]));
  const all = new Set<string>(answer?.tools_detected ?? []);
  for (const t of state.tools) if (t.detected) all.add(t.tool);
  for (const t of rows.keys()) all.add(t);
  const kind = (tool: string) => (rows.has(tool) ? 0 : isDetectOnly(tool) ? 2 : 1);
  return [...all].sort((a, b) => {
    const ra = rows.get(a);
    const rb = rows.get(b);
    return (
      (rb?.cost_usd ?? 0) - (ra?.cost_usd ?? 0) ||
      (rb?.tokens ?? 0) - (ra?.tokens ?? 0) ||
      kind(a) - kind(b) ||
      compareTools(a, b)
    );
  });
}

export function toolBucketCosts(answer: OverviewAnswer, tool: string): number[] {
  return answer.buckets.map((b) => b.by_tool?.[tool] ?? 0);
}

/** A model's share of its tool: of the cost while the tool has one, else of
 *  the tokens, else 0. */
export function topModelShare(model: ModelRow, row: OverviewToolRow): number {
  if (row.cost_usd !== null && row.cost_usd !== 0) return (model.cost_usd ?? 0) / row.cost_usd;
  if (row.tokens > 0) return model.tokens / row.tokens;
  return 0;
}

/** " Last active {day}." with "today" and "yesterday" in lower case. */
export function lastActiveText(at: number, now: number): string {
  const day = dayLabel(at, now);
  return ` Last active ${day === 'Today' || day === 'Yesterday' ? day.toLowerCase() : day}.`;
}

/** The filled part of a share bar: at least `least` percent for any share above 0. */
export function barPercent(share: number, least: number): number {
  return share > 0 ? Math.max(share * 100, least) : 0;
}

/** The points of a sparkline in a 100 x 28 box, or null when there are fewer
 *  than two values or nothing above 0. */
export function sparklinePoints(values: readonly number[]): [number, number][] | null {
  const max = Math.max(0, ...values);
  if (values.length < 2 || max <= 0) return null;
  return values.map((v, i) => [(i / (values.length - 1)) * 100, 27 - (v / max) * 24]);
}

export function noModelsText(range: RangeId): string {
  const label = RANGES.find((r) => r.id === range)?.label ?? range;
  const when = range === 'today' || range === 'yesterday' ? label.toLowerCase() : `in the ${label.toLowerCase()}`;
  return `No models used ${when}.`;
}
