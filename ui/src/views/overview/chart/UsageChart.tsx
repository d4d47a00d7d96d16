// The usage chart of the overview, drawn as SVG: bars of the buckets' cost
// (stacked by tool when several tools show), tokens or requests, with a round
// scale, an average line, thinned bucket labels and a tooltip that the
// pointer and the arrow keys move.
//
//   UsageChart  {buckets, kind, measure, tools}: the chart itself
//   ChartCard   {answer, range, measure, setMeasure, tools}: header, legends,
//               measure control and the chart (a skeleton before the answer)

import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import type { OverviewAnswer, OverviewBucket } from '../../../bridge';
import type { RangeId } from '../../../filters';
import { formatAxisMoney, formatCount, formatInteger, formatMoney } from '../../../format';
import { toolColor, toolLabel } from '../../../labels';
import { bucketTitle, dayMonth, hourLabel } from '../../dates';
import {
  bandX,
  bands,
  bucketValue,
  chartAverage,
  CHART_HEIGHT,
  chartWidth,
  labelEvery,
  MARGIN,
  niceScale,
  plainBar,
  PLOT_HEIGHT,
  roundedTopPath,
  stackedBar,
  tooltipOnLeft,
  valueY,
  type Measure,
} from './geometry';
import './chart.css';

export type { Measure };

export interface UsageChartProps {
  buckets: OverviewBucket[];
  kind: 'hour' | 'day';
  measure: Measure;
  /** The tools whose costs stack, in drawing order. */
  tools: string[];
}

/** The width of the element, followed as it changes; null before the first measurement. */
function useMeasuredWidth(ref: { current: HTMLElement | null }): number | null {
  const [width, setWidth] = useState<number | null>(null);
  useLayoutEffect(() => {
    const element = ref.current;
    if (!element) return;
    const measure = () => {
      const w = element.getBoundingClientRect().width;
      if (w > 0) setWidth(Math.floor(w));
    };
    measure();
    if (typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    return () => observer.disconnect();
  }, [ref]);
  return width;
}

/** The selected bucket, moved by the arrow keys: from none Right selects the
 *  first and Left the last; the ends hold. Null for keys that don't move it. */
export function nextSelection(key: string, selected: number | null, count: number): number | null | undefined {
  if (count === 0) return undefined;
  if (key === 'Escape') return null;
  if (key === 'ArrowRight') return selected === null ? 0 : Math.min(count - 1, selected + 1);
  if (key === 'ArrowLeft') return selected === null ? count - 1 : Math.max(0, selected - 1);
  return undefined;
}

export function UsageChart({ buckets, kind, measure, tools }: UsageChartProps) {
  const box = useRef<HTMLDivElement>(null);
  const width = chartWidth(useMeasuredWidth(box));
  const [selected, setSelected] = useState<number | null>(null);
  useEffect(() => setSelected(null), [buckets]);

  const values = buckets.map((b) => bucketValue(b, measure));
  const max = Math.max(0, ...values);
  // Unpriced usage draws no cost bars, but it is usage: the plot doesn't say "No usage".
  const used = buckets.some((b) => bucketValue(b, 'tokens') > 0 || bucketValue(b, 'requests') > 0);
  const scale = niceScale(max);
  const geometry = bands(width, buckets.length);
  const average = chartAverage(values);
  const stacked = measure === 'cost' && tools.length > 1;
  const single = measure === 'cost' && tools.length === 1 ? toolColor(tools[0]) : null;
  const every = labelEvery(buckets.length, geometry.plotWidth);
  const tick = measure === 'cost' ? formatAxisMoney : formatCount;
  const plotBottom = MARGIN.top + PLOT_HEIGHT;

  const onKeyDown = (e: KeyboardEvent) => {
    const next = nextSelection(e.key, selected, buckets.length);
    if (next === undefined) return;
    e.preventDefault();
    setSelected(next);
  };

  const chosen = selected !== null && selected < buckets.length ? selected : null;
  const centre = chosen === null ? 0 : bandX(chosen, geometry) + geometry.band / 2;

  return (
    <div
      class="usage-chart"
      ref={box}
      tabIndex={0}
      role="group"
      aria-label={`Usage by ${kind}. Use the left and right arrow keys to read each ${kind}.`}
      onKeyDown={onKeyDown}
      onBlur={() => setSelected(null)}
      onMouseLeave={() => setSelected(null)}
    >
      <svg
        class="chart-svg"
        width={width}
        height={CHART_HEIGHT}
        viewBox={`0 0 ${width} ${CHART_HEIGHT}`}
        aria-hidden="true"
        focusable="false"
      >
        {scale.ticks.map((v, i) => {
          const y = valueY(v, scale.top);
          return (
            <g key={`t${i}`}>
              <line
                class={i === 0 ? 'chart-axis' : 'chart-grid'}
                x1={MARGIN.left}
                x2={width - MARGIN.right}
                y1={y}
                y2={y}
              />
              <text class="chart-tick" x={MARGIN.left - 8} y={y} text-anchor="end" dominant-baseline="middle">
                {tick(v)}
              </text>
            </g>
          );
        })}
        {chosen !== null && (
          <rect
            class="chart-shade"
            x={bandX(chosen, geometry)}
            y={MARGIN.top}
            width={geometry.band}
            height={PLOT_HEIGHT}
          />
        )}
        {buckets.map((bucket, i) => {
          const dim = chosen !== null && chosen !== i ? ' dim' : '';
          if (stacked) {
            return (
              <g key={`b${i}`} class={`chart-bar${dim}`}>
                {stackedBar(i, bucket, tools, scale.top, geometry).map((s) =>
                  s.rounded ? (
                    <path key={s.tool} data-tool={s.tool} d={roundedTopPath(s)} style={{ fill: toolColor(s.tool) }} />
                  ) : (
                    <rect
                      key={s.tool}
                      data-tool={s.tool}
                      x={s.x}
                      y={s.y}
                      width={s.width}
                      height={s.height}
                      style={{ fill: toolColor(s.tool) }}
                    />
                  ),
                )}
              </g>
            );
          }
          const bar = plainBar(i, values[i], scale.top, geometry);
          if (!bar) return null;
          return (
            <path
              key={`b${i}`}
              class={`chart-bar${single ? '' : ' neutral'}${dim}`}
              d={roundedTopPath(bar)}
              style={single ? { fill: single } : undefined}
            />
          );
        })}
        {average > 0 && (
          <line
            class="chart-average"
            x1={MARGIN.left}
            x2={width - MARGIN.right}
            y1={valueY(average, scale.top)}
            y2={valueY(average, scale.top)}
          />
        )}
        {buckets.map((bucket, i) =>
          i % every === 0 ? (
            <text
              key={`l${i}`}
              class="chart-label"
              x={bandX(i, geometry) + geometry.band / 2}
              y={CHART_HEIGHT - 6}
              text-anchor="middle"
            >
              {kind === 'hour' ? hourLabel(bucket.start) : dayMonth(bucket.start)}
            </text>
          ) : null,
        )}
        {buckets.map((_, i) => (
          <rect
            key={`h${i}`}
            class="chart-target"
            x={bandX(i, geometry)}
            y={0}
            width={geometry.band}
            height={plotBottom}
            onMouseEnter={() => setSelected(i)}
          />
        ))}
      </svg>
      {max === 0 && !used && <div class="chart-empty">No usage in this range</div>}
      <div class="chart-live" aria-live="polite">
        {chosen !== null && (
          <ChartTooltip
            bucket={buckets[chosen]}
            kind={kind}
            tools={tools}
            centre={centre}
            left={tooltipOnLeft(centre, width)}
          />
        )}
      </div>
    </div>
  );
}

interface ChartTooltipProps {
  bucket: OverviewBucket;
  kind: 'hour' | 'day';
  tools: string[];
  centre: number;
  left: boolean;
}

function ChartTooltip({ bucket, kind, tools, centre, left }: ChartTooltipProps) {
  const tokens = bucket.tokens ?? 0;
  const byTool =
    tools.length > 1
      ? tools.filter((t) => {
          const cost = bucket.by_tool?.[t];
          return cost !== null && cost !== undefined && cost !== 0;
        })
      : [];
  // Placed through the CSSOM: 12 px beside the band's centre.
  const place = left ? { left: `${centre - 12}px` } : { left: `${centre + 12}px` };
  return (
    <div class={`chart-tooltip${left ? ' on-left' : ''}`} role="tooltip" style={place}>
      <div class="chart-tooltip-title">{bucketTitle(bucket.start, kind)}</div>
      <dl class="kv chart-tooltip-rows">
        <dt>Cost</dt>
        <dd>{formatMoney(bucket.cost_usd, tokens > 0 ? 'No price' : '$0.00')}</dd>
        <dt>Tokens</dt>
        <dd title={formatInteger(tokens)}>{formatCount(tokens)}</dd>
        <dt>Requests</dt>
        <dd>{formatCount(bucket.requests ?? 0)}</dd>
      </dl>
      {byTool.length > 0 && (
        <ul class="chart-tooltip-tools">
          {byTool.map((t) => (
            <li key={t}>
              <span class="tool-swatch" style={{ background: toolColor(t) }} />
              <span class="chart-tooltip-tool">{toolLabel(t)}</span>
              <span>{formatMoney(bucket.by_tool[t])}</span>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

const MEASURES: { id: Measure; label: string; word: string }[] = [
  { id: 'cost', label: 'Cost', word: 'Spend' },
  { id: 'tokens', label: 'Tokens', word: 'Tokens' },
  { id: 'requests', label: 'Requests', word: 'Requests' },
];

export interface ChartCardProps {
  /** The current overview answer, or null before it arrives. */
  answer: OverviewAnswer | null;
  range: RangeId;
  measure: Measure;
  setMeasure: (measure: Measure) => void;
  /** The chart tools: the filtered tool, else the answer's tools in display order. */
  tools: string[];
}

export function ChartCard({ answer, range, measure, setMeasure, tools }: ChartCardProps) {
  const kind = answer?.bucket ?? (range === 'today' || range === 'yesterday' ? 'hour' : 'day');
  const word = MEASURES.find((m) => m.id === measure)?.word ?? 'Spend';
  const average = answer ? chartAverage(answer.buckets.map((b) => bucketValue(b, measure))) : 0;
  const averageText = measure === 'cost' ? formatMoney(average) : formatCount(average);
  const onKeyDown = (e: KeyboardEvent) => {
    const at = MEASURES.findIndex((m) => m.id === measure);
    const step = e.key === 'ArrowRight' ? 1 : e.key === 'ArrowLeft' ? -1 : 0;
    if (step === 0) return;
    e.preventDefault();
    const next = MEASURES[(at + step + MEASURES.length) % MEASURES.length];
    setMeasure(next.id);
    (e.currentTarget as HTMLElement).querySelector<HTMLElement>(`[data-measure="${next.id}"]`)?.focus();
  };
  return (
    <section class="panel card chart-card" aria-labelledby="chart-h">
      <div class="chart-head">
        <h2 id="chart-h">
          {word} by {kind}
        </h2>
        <div class="chart-legends">
          {measure === 'cost' && tools.length > 1 && (
            <ul class="chart-legend" aria-label="Tools">
              {tools.map((t) => (
                <li key={t}>
                  <span class="tool-swatch" style={{ background: toolColor(t) }} />
                  {toolLabel(t)}
                </li>
              ))}
            </ul>
          )}
          {average > 0 && (
            <span class="chart-average-legend" title="Dashed line: average across the range">
              <span class="dash" aria-hidden="true" />
              Avg {averageText} {kind === 'hour' ? 'an hour' : 'a day'}
            </span>
          )}
        </div>
        <div class="segmented" role="radiogroup" aria-label="Chart measure" onKeyDown={onKeyDown}>
          {MEASURES.map((m) => (
            <button
              key={m.id}
              type="button"
              role="radio"
              data-measure={m.id}
              aria-checked={measure === m.id}
              tabIndex={measure === m.id ? 0 : -1}
              onClick={() => setMeasure(m.id)}
            >
              {m.label}
            </button>
          ))}
        </div>
      </div>
      {answer ? (
        <UsageChart buckets={answer.buckets} kind={kind} measure={measure} tools={tools} />
      ) : (
        <span class="skeleton chart-skeleton" aria-hidden="true" />
      )}
    </section>
  );
}
