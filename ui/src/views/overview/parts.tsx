// Small pieces of the overview.
//
//   DeltaBadge  {current, previous, prevLabel}: the change against the previous period
//   Sparkline   {values, tool}: a tool's costs over the buckets as a line and area
//   MiniList    {rows, loading, empty, onChoose}: the top-five lists of the cards
//   Figure      {label, value, sub, title, testId, raw}: one headline figure

import type { ComponentChildren } from 'preact';
import { ArrowDownRight, ArrowUpRight, Minus } from 'lucide-preact';
import { ToolMark } from '../../components';
import { formatMoney, formatShare } from '../../format';
import { toolColor } from '../../labels';
import { barPercent, delta, sparklinePoints } from './logic';

export interface DeltaBadgeProps {
  current: number;
  /** Null when there is no previous answer: nothing is shown. */
  previous: number | null;
  prevLabel: string;
}

const DELTA_ICONS = { flat: Minus, up: ArrowUpRight, down: ArrowDownRight } as const;

export function DeltaBadge({ current, previous, prevLabel }: DeltaBadgeProps) {
  const d = delta(current, previous, prevLabel);
  if (d.kind === 'none') return null;
  if (d.kind === 'same' || d.kind === 'nothing') return <span class="delta muted">{d.text}</span>;
  const Icon = DELTA_ICONS[d.kind];
  return (
    <span class="delta" title={`${formatMoney(previous)} ${prevLabel}`}>
      <span class="delta-change">
        <Icon size={14} aria-hidden="true" />
        {d.text}
      </span>
      <span class="muted">{d.vs}</span>
    </span>
  );
}

export function Sparkline({ values, tool }: { values: number[]; tool: string }) {
  const points = sparklinePoints(values);
  if (!points) return <span class="sparkline" aria-hidden="true" />;
  const line = points.map(([x, y], i) => `${i === 0 ? 'M' : 'L'}${x.toFixed(2)} ${y.toFixed(2)}`).join('');
  const area = `${line}L100 28L0 28Z`;
  return (
    <svg
      class="sparkline"
      viewBox="0 0 100 28"
      preserveAspectRatio="none"
      aria-hidden="true"
      focusable="false"
      style={{ color: toolColor(tool) }}
    >
      <path class="sparkline-area" d={area} />
      <path class="sparkline-line" d={line} vector-effect="non-scaling-stroke" />
    </svg>
  );
}

export interface MiniRow {
  key: string;
  label: string;
  /** A muted line under the label that tells it from another row's. */
  detail?: string;
  title: string;
  tool?: string;
  /** 0 to 1. */
  share: number;
  value: string;
}

export interface MiniListProps {
  rows: MiniRow[] | null;
  /** Whether the query failed (no skeleton then). */
  failed: boolean;
  empty: string;
  onChoose: (row: MiniRow) => void;
}

const SKELETON_WIDTHS = [80, 68, 56, 44];

export function MiniList({ rows, failed, empty, onChoose }: MiniListProps) {
  if (rows === null && !failed) {
    return (
      <div class="mini-list" aria-busy="true">
        {SKELETON_WIDTHS.map((w) => (
          <span key={w} class="skeleton mini-skeleton" style={{ width: `${w}%` }} />
        ))}
      </div>
    );
  }
  if (!rows || rows.length === 0) return <p class="card-empty">{empty}</p>;
  return (
    <ul class="mini-list">
      {rows.map((row) => (
        <li key={row.key}>
          <button type="button" class="mini-row" title={row.title} onClick={() => onChoose(row)}>
            <span class="mini-label">
              {row.tool && <ToolMark tool={row.tool} size="xs" />}
              {row.detail === undefined ? (
                <span class="mini-name">{row.label}</span>
              ) : (
                <span class="mini-names">
                  <span class="mini-name">{row.label}</span>
                  <span class="mini-detail">{row.detail}</span>
                </span>
              )}
            </span>
            <span class="mini-value">{row.value}</span>
            <span class="share-bar" aria-hidden="true">
              <span style={{ width: `${barPercent(row.share, 1.5)}%` }} />
            </span>
            <span class="visually-hidden">{formatShare(row.share)}</span>
          </button>
        </li>
      ))}
    </ul>
  );
}

export interface FigureProps {
  label: string;
  /** What the figure counts, after the label in its style ("incl. cache reads"). */
  counts?: string;
  value: string;
  sub?: ComponentChildren;
  title?: string;
  /** A stable name for reading the figure back (data-testid), and its raw value. */
  testId: string;
  raw: number | null;
}

export function Figure({ label, counts, value, sub, title, testId, raw }: FigureProps) {
  return (
    <div class="figure" title={title}>
      <div class="figure-label">
        {label}
        {counts && <span class="figure-counts"> {counts}</span>}
      </div>
      <div class="figure-value" data-testid={testId} data-value={raw === null ? '' : String(raw)}>
        {value}
      </div>
      {sub !== undefined && sub !== null && sub !== '' && <div class="figure-sub">{sub}</div>}
    </div>
  );
}
