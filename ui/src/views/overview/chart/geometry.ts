// The geometry of the usage chart: its scale, bands, bars, average line,
// bucket labels and tooltip side. Pure functions of the buckets and the
// measured width; the component (UsageChart.tsx) only draws what they give.
//
//   CHART_HEIGHT, MARGIN          the fixed frame (208 px; plot margins 10 4 24 44)
//   chartWidth(measured)          the width drawn: at least 240 px, 600 before measuring
//   bucketValue(bucket, measure)  cost (null as 0), tokens or requests
//   niceStep(max)                 a round step that gives about three grid lines
//   niceScale(max)                {step, top, ticks}
//   valueY(v, top)                the y of a value
//   bands(width, count)           {plotWidth, band, barWidth}; barX(i, ...)
//   plainBar(...)                 the rounded-top bar of one value, or null
//   stackedBar(...)               the segments of one bucket's cost by tool
//   chartAverage(values)          the mean over all buckets when more than one has a value
//   labelEvery(count, plotWidth)  every k-th bucket gets a label (one per 52 px)
//   tooltipOnLeft(centre, width)  whether the tooltip opens to the left of its band

import type { OverviewBucket } from '../../../bridge';

export type Measure = 'cost' | 'tokens' | 'requests';

export const CHART_HEIGHT = 208;
export const MARGIN = { top: 10, right: 4, bottom: 24, left: 44 } as const;
export const MIN_WIDTH = 240;
export const INITIAL_WIDTH = 600;
export const PLOT_HEIGHT = CHART_HEIGHT - MARGIN.top - MARGIN.bottom;

/** Room each bucket label needs, in px. */
const LABEL_ROOM = 52;
/** Gap under each stacked segment but the top one, in px. */
const SEGMENT_GAP = 1.5;
/** The tooltip opens to the left when its band's centre is this close to the right edge. */
const TOOLTIP_ROOM = 200;

/** The width to draw at: the container's measured width, at least 240 px;
 *  600 px before the first measurement. */
export function chartWidth(measured: number | null): number {
  return measured === null ? INITIAL_WIDTH : Math.max(MIN_WIDTH, measured);
}

export function bucketValue(bucket: OverviewBucket, measure: Measure): number {
  const value = measure === 'cost' ? bucket.cost_usd : measure === 'tokens' ? bucket.tokens : bucket.requests;
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

/** A round step (1, 2, 2.5 or 5 times a power of ten) that divides `max`
 *  into about three parts; a max of 0 counts as 1. */
export function niceStep(max: number): number {
  const n = (max > 0 ? max : 1) / 3;
  const power = 10 ** Math.floor(Math.log10(n));
  const m = n / power;
  const factor = m <= 1 ? 1 : m <= 2 ? 2 : m <= 2.5 ? 2.5 : m <= 5 ? 5 : 10;
  return tidy(power * factor);
}

export interface Scale {
  step: number;
  /** The value at the top of the plot. */
  top: number;
  /** The grid lines' values, from 0 up to the top. */
  ticks: number[];
}

export function niceScale(max: number): Scale {
  const step = niceStep(max);
  // A quotient like 3.0000000000000004 is 3 steps, not 4.
  const steps = Math.ceil(tidy(Math.max(max, 0) / step));
  const top = tidy(Math.max(step, steps * step));
  const ticks = Array.from({ length: Math.round(top / step) + 1 }, (_, i) => tidy(i * step));
  return { step, top, ticks };
}

/** The y of value `v` on a scale whose top is `top`. */
export function valueY(v: number, top: number): number {
  return MARGIN.top + PLOT_HEIGHT - (v / top) * PLOT_HEIGHT;
}

export interface Bands {
  plotWidth: number;
  /** The width of each bucket's band. */
  band: number;
  /** The width of each bar, centred in its band. */
  barWidth: number;
}

export function bands(width: number, count: number): Bands {
  const plotWidth = width - MARGIN.left - MARGIN.right;
  const band = plotWidth / Math.max(count, 1);
  const barWidth = Math.max(1, Math.min(28, band > 8 ? band * 0.66 : band - 1));
  return { plotWidth, band, barWidth };
}

/** The left edge of band `i`. */
export function bandX(i: number, b: Bands): number {
  return MARGIN.left + i * b.band;
}

/** The left edge of the bar of band `i`. */
export function barX(i: number, b: Bands): number {
  return bandX(i, b) + (b.band - b.barWidth) / 2;
}

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface Segment extends Rect {
  tool: string;
  /** Only the top segment of a stack has rounded top corners. */
  rounded: boolean;
}

/** The bar of a plain value standing on the axis, at least 1.5 px high, or
 *  null for a value of 0 or less. */
export function plainBar(i: number, value: number, top: number, b: Bands): Rect | null {
  if (!(value > 0)) return null;
  const height = Math.max(1.5, (value / top) * PLOT_HEIGHT);
  return { x: barX(i, b), y: MARGIN.top + PLOT_HEIGHT - height, width: b.barWidth, height };
}

/** The segments of one bucket's cost, one per chart tool with a cost above
 *  0, from the axis upwards in the tools' order. Each segment but the top one
 *  leaves a 1.5 px gap above it; every segment is at least 1 px high. */
export function stackedBar(
  i: number,
  bucket: OverviewBucket,
  tools: readonly string[],
  top: number,
  b: Bands,
): Segment[] {
  const parts = tools
    .map((tool) => ({ tool, value: bucket.by_tool[tool] ?? 0 }))
    .filter((p) => typeof p.value === 'number' && p.value > 0);
  const segments: Segment[] = [];
  let sum = 0;
  parts.forEach((part, k) => {
    const bottom = valueY(sum, top);
    sum += part.value;
    const last = k === parts.length - 1;
    const full = bottom - valueY(sum, top);
    const height = Math.max(1, last ? full : full - SEGMENT_GAP);
    segments.push({ tool: part.tool, x: barX(i, b), y: bottom - height, width: b.barWidth, height, rounded: last });
  });
  return segments;
}

/** The path of a rectangle with rounded top corners of radius 3 (never more
 *  than half its width or its whole height) and a flat bottom. */
export function roundedTopPath(r: Rect): string {
  const radius = Math.min(3, r.width / 2, r.height);
  const { x, y, width: w, height: h } = r;
  return (
    `M${px(x)} ${px(y + h)}V${px(y + radius)}` +
    `A${px(radius)} ${px(radius)} 0 0 1 ${px(x + radius)} ${px(y)}` +
    `H${px(x + w - radius)}` +
    `A${px(radius)} ${px(radius)} 0 0 1 ${px(x + w)} ${px(y + radius)}` +
    `V${px(y + h)}Z`
  );
}

/** The average line's value: the mean of all buckets' values (empty ones
 *  included) when more than one bucket has a value above 0, else 0. */
export function chartAverage(values: readonly number[]): number {
  if (values.filter((v) => v > 0).length < 2) return 0;
  return values.reduce((sum, v) => sum + v, 0) / values.length;
}

/** Label every k-th bucket from the first so that at most one label falls in
 *  each 52 px of the plot. */
export function labelEvery(count: number, plotWidth: number): number {
  return Math.max(1, Math.ceil(count / Math.max(1, Math.floor(plotWidth / LABEL_ROOM))));
}

/** Whether the tooltip of a band centred at `centre` opens to its left. */
export function tooltipOnLeft(centre: number, width: number): boolean {
  return width - centre < TOOLTIP_ROOM;
}

/** `v` to 12 significant digits, so that sums and products of steps like
 *  0.1 + 0.2 come out as written. */
function tidy(v: number): number {
  return Number(v.toPrecision(12));
}

/** A pixel coordinate to two decimals, for short path data. */
function px(v: number): number {
  return Math.round(v * 100) / 100;
}
