import { describe, expect, it } from 'vitest';
import type { OverviewBucket } from '../../../bridge';
import {
  bands,
  barX,
  bucketValue,
  chartAverage,
  chartWidth,
  labelEvery,
  niceScale,
  niceStep,
  plainBar,
  PLOT_HEIGHT,
  roundedTopPath,
  stackedBar,
  tooltipOnLeft,
  valueY,
} from './geometry';

const bucket = (by_tool: Record<string, number | null>, extra: Partial<OverviewBucket> = {}): OverviewBucket => ({
  start: 0,
  cost_usd: Object.values(by_tool).reduce<number>((s, v) => s + (v ?? 0), 0),
  tokens: 100,
  requests: 3,
  by_tool,
  ...extra,
});

describe('scale', () => {
  // max, step, top, ticks
  it.each([
    [0, 0.5, 0.5, [0, 0.5]],
    [0.3, 0.1, 0.3, [0, 0.1, 0.2, 0.3]],
    [1, 0.5, 1, [0, 0.5, 1]],
    [2, 1, 2, [0, 1, 2]],
    [5, 2, 6, [0, 2, 4, 6]],
    [7, 2.5, 7.5, [0, 2.5, 5, 7.5]],
    [12, 5, 15, [0, 5, 10, 15]],
    [20, 10, 20, [0, 10, 20]],
    [29.5, 10, 30, [0, 10, 20, 30]],
    [31, 20, 40, [0, 20, 40]],
    [160, 100, 200, [0, 100, 200]],
    [1_500_000, 500_000, 1_500_000, [0, 500_000, 1_000_000, 1_500_000]],
    [0.004, 0.002, 0.004, [0, 0.002, 0.004]],
  ])('a largest value of %f steps by %f up to %f', (max, step, top, ticks) => {
    expect(niceStep(max)).toBe(step);
    expect(niceScale(max)).toEqual({ step, top, ticks });
  });

  // n = max / 3 lands on each boundary of the step factors.
  it.each([
    [3, 1],
    [3.3, 2],
    [6, 2],
    [6.3, 2.5],
    [7.5, 2.5],
    [7.8, 5],
    [15, 5],
    [15.3, 10],
  ])('%f gives the step %f', (max, step) => {
    expect(niceStep(max)).toBe(step);
  });

  it('puts 0 on the axis and the top on the top margin', () => {
    expect(valueY(0, 4)).toBe(10 + PLOT_HEIGHT);
    expect(valueY(4, 4)).toBe(10);
    expect(valueY(2, 4)).toBe(10 + PLOT_HEIGHT / 2);
  });
});

describe('bands and bars', () => {
  it('draws at the measured width, at least 240 px, 600 before measuring', () => {
    expect(chartWidth(null)).toBe(600);
    expect(chartWidth(100)).toBe(240);
    expect(chartWidth(812)).toBe(812);
  });

  // width, buckets, band, bar width
  it.each([
    [600, 24, 23, 23 * 0.66],
    [600, 7, 552 / 7, 28],
    [600, 0, 552, 28],
    [600, 69, 8, 7],
    [400, 90, 352 / 90, 352 / 90 - 1],
    [240, 500, 192 / 500, 1],
  ])('%i px with %i buckets: bands of %f px, bars of %f px', (width, count, band, barWidth) => {
    const b = bands(width, count);
    expect(b.plotWidth).toBe(width - 48);
    expect(b.band).toBeCloseTo(band, 10);
    expect(b.barWidth).toBeCloseTo(barWidth, 10);
  });

  it('centres each bar in its band', () => {
    const b = bands(600, 24);
    expect(barX(0, b) + b.barWidth / 2).toBeCloseTo(44 + b.band / 2, 10);
    expect(barX(23, b) + b.barWidth / 2).toBeCloseTo(44 + 23.5 * b.band, 10);
  });

  it('stands a plain bar on the axis, at least 1.5 px high, nothing for 0 or less', () => {
    const b = bands(600, 10);
    expect(plainBar(0, 0, 10, b)).toBeNull();
    expect(plainBar(0, -1, 10, b)).toBeNull();
    const full = plainBar(2, 10, 10, b)!;
    expect(full).toEqual({ x: barX(2, b), y: 10, width: b.barWidth, height: PLOT_HEIGHT });
    const tiny = plainBar(2, 0.0001, 10, b)!;
    expect(tiny.height).toBe(1.5);
    expect(tiny.y + tiny.height).toBe(10 + PLOT_HEIGHT);
  });

  it('stacks the tools in order with a 1.5 px gap under each but the top segment', () => {
    const b = bands(600, 1);
    const top = 4;
    const px = PLOT_HEIGHT / top;
    const segments = stackedBar(
      0,
      bucket({ claude_code: 2, codex: 1, cline: 1 }),
      ['claude_code', 'codex', 'cline'],
      top,
      b,
    );
    expect(segments.map((s) => s.tool)).toEqual(['claude_code', 'codex', 'cline']);
    expect(segments.map((s) => s.rounded)).toEqual([false, false, true]);
    expect(segments[0].height).toBeCloseTo(2 * px - 1.5, 10);
    expect(segments[1].height).toBeCloseTo(px - 1.5, 10);
    expect(segments[2].height).toBeCloseTo(px, 10);
    // Each segment starts where the one below it ends without its gap.
    expect(segments[0].y + segments[0].height).toBeCloseTo(10 + PLOT_HEIGHT, 10);
    expect(segments[1].y + segments[1].height).toBeCloseTo(10 + PLOT_HEIGHT - 2 * px, 10);
    expect(segments[2].y).toBeCloseTo(10, 10);
  });

  it('leaves out tools without a cost and keeps every segment at least 1 px high', () => {
    const b = bands(600, 1);
    const segments = stackedBar(
      0,
      bucket({ claude_code: 100, codex: 0.001, cline: null, amp: 0 }),
      ['claude_code', 'codex', 'cline', 'amp', 'kiro'],
      100,
      b,
    );
    expect(segments.map((s) => s.tool)).toEqual(['claude_code', 'codex']);
    expect(segments[1].height).toBe(1);
    expect(segments[1].rounded).toBe(true);
  });

  it('rounds only the top corners, by at most half the width or the whole height', () => {
    expect(roundedTopPath({ x: 10, y: 20, width: 20, height: 50 })).toBe(
      'M10 70V23A3 3 0 0 1 13 20H27A3 3 0 0 1 30 23V70Z',
    );
    expect(roundedTopPath({ x: 0, y: 0, width: 4, height: 50 })).toBe('M0 50V2A2 2 0 0 1 2 0H2A2 2 0 0 1 4 2V50Z');
    expect(roundedTopPath({ x: 0, y: 0, width: 20, height: 1.5 })).toBe(
      'M0 1.5V1.5A1.5 1.5 0 0 1 1.5 0H18.5A1.5 1.5 0 0 1 20 1.5V1.5Z',
    );
  });

  it('reads a bucket by the measure, a null cost as 0', () => {
    const b = bucket({}, { cost_usd: null, tokens: 7, requests: 2 });
    expect(bucketValue(b, 'cost')).toBe(0);
    expect(bucketValue(b, 'tokens')).toBe(7);
    expect(bucketValue(b, 'requests')).toBe(2);
  });
});

describe('average', () => {
  it.each([
    [[], 0],
    [[0, 0, 0], 0],
    [[0, 5, 0], 0],
    [[0, 5, 1, 0], 1.5],
    [[2, 4], 3],
  ])('of %j is %f', (values, average) => {
    expect(chartAverage(values)).toBe(average);
  });
});

describe('bucket labels', () => {
  // buckets, plot width, every
  it.each([
    [24, 552, 3],
    [24, 1252, 1],
    [7, 552, 1],
    [30, 552, 3],
    [90, 552, 9],
    [90, 192, 30],
    [5, 40, 5],
    [0, 552, 1],
  ])('%i buckets over %i px: every %i-th', (count, plotWidth, every) => {
    expect(labelEvery(count, plotWidth)).toBe(every);
    // At most one label in each 52 px.
    expect(Math.ceil(count / every)).toBeLessThanOrEqual(Math.max(1, Math.floor(plotWidth / 52)));
  });
});

describe('tooltip side', () => {
  it.each([
    [300, 600, false],
    [400, 600, false],
    [400.5, 600, true],
    [590, 600, true],
  ])('a band centred at %f of %i px opens to the left: %s', (centre, width, left) => {
    expect(tooltipOnLeft(centre, width)).toBe(left);
  });
});
