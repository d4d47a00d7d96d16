// The plan-limits card of the overview and the limit windows that the tool
// cards draw too.
//
//   PlanLimitsCard  {rows, error, tool, onRefresh}: one block per row of the
//                   `usage_limits` answer (only the filtered tool's), with
//                   "Turn on" for Claude Code's status-line hook
//   LimitWindows    {row, now}: label, used and left, meter and reset text
//                   of each window of one row

import { statsApi, type LimitRow } from '../../../bridge';
import { Spinner, ToolMark } from '../../../components';
import { useAction } from '../../../hooks/useAction';
import { useNow } from '../../../hooks/useNow';
import { planLabel, toolLabel } from '../../../labels';
import { fullDateTime } from '../../dates';
import { asOfText, meterTone, resetText, usedPercent, usedText, windowLabel } from './texts';
import './limits.css';

export interface LimitWindowsProps {
  row: LimitRow;
  now: number;
}

export function LimitWindows({ row, now }: LimitWindowsProps) {
  return (
    <div class="limit-windows">
      {row.windows.map((w, i) => {
        const p = usedPercent(w.used_pct);
        const label = windowLabel(w.label);
        const { used, left } = usedText(p);
        return (
          <div class="limit-window" key={`${w.label}-${i}`}>
            <div class="limit-window-line">
              <span class="limit-window-label">{label}</span>
              <span class="limit-window-used">
                <b>{used}</b>
                <span class="muted"> · {left}</span>
              </span>
            </div>
            <div
              class={`meter ${meterTone(p)}`}
              role="meter"
              aria-label={`${toolLabel(row.tool)} ${label} limit used`}
              aria-valuemin={0}
              aria-valuemax={100}
              aria-valuenow={p}
            >
              <span class="meter-fill" style={{ width: `${p}%` }} />
            </div>
            {w.resets_at !== null && w.resets_at !== undefined && (
              <div class="limit-reset small muted">{resetText(w.resets_at, now)}</div>
            )}
          </div>
        );
      })}
    </div>
  );
}

export interface PlanLimitsCardProps {
  /** The answer of `usage_limits`, or null before it arrives. */
  rows: LimitRow[] | null;
  /** The text of the query's failure, or null. */
  error: string | null;
  /** The filtered tool, or null for all tools. */
  tool: string | null;
  /** Asks for the limits again (after the hook was turned on). */
  onRefresh: () => void;
}

export function PlanLimitsCard({ rows, error, tool, onRefresh }: PlanLimitsCardProps) {
  const now = useNow(60000);
  const shown = rows?.filter((r) => tool === null || r.tool === tool) ?? null;
  let body;
  if (error !== null) body = <p class="card-empty">Couldn't read plan limits. {error}</p>;
  else if (shown !== null && shown.length === 0) body = <p class="card-empty">No plan limits for this tool.</p>;
  else if (shown !== null)
    body = shown.map((row) => <LimitBlock key={row.tool} row={row} now={now} onRefresh={onRefresh} />);
  else
    body = [0, 1].map((i) => (
      <div class="limit-block" key={i} aria-hidden="true">
        <span class="skeleton limit-skeleton-head" />
        <span class="skeleton limit-skeleton-bar" />
      </div>
    ));
  return (
    <section
      class="panel card plan-limits"
      aria-labelledby="plan-limits-h"
      aria-busy={shown === null && error === null}
    >
      <div class="card-head">
        <h2 id="plan-limits-h">Plan limits</h2>
      </div>
      <div class="limit-blocks">{body}</div>
    </section>
  );
}

function LimitBlock({ row, now, onRefresh }: { row: LimitRow; now: number; onRefresh: () => void }) {
  const hasHook = typeof row.hook === 'boolean';
  let corner = null;
  if (row.status === 'ok' && row.as_of !== null && row.as_of !== undefined) {
    corner = (
      <span class="limit-as-of small muted" title={fullDateTime(row.as_of)}>
        {asOfText(row.as_of, now)}
      </span>
    );
  } else if (row.status === 'unavailable' && !hasHook) {
    corner = <span class="limit-as-of small muted">Not available</span>;
  }
  return (
    <div class="limit-block" data-tool={row.tool}>
      <div class="limit-head">
        <ToolMark tool={row.tool} size="xs" />
        <span class="limit-tool">{toolLabel(row.tool)}</span>
        {row.plan && <span class="chip">{planLabel(row.plan)}</span>}
        {corner}
      </div>
      {row.status === 'ok' && <LimitWindows row={row} now={now} />}
      {row.note && <p class="limit-note small secondary">{row.note}</p>}
      {row.tool === 'claude_code' && row.hook === false && <TurnOnHook onRefresh={onRefresh} />}
    </div>
  );
}

function TurnOnHook({ onRefresh }: { onRefresh: () => void }) {
  const { busy, feedback, run } = useAction();
  const turnOn = async () => {
    if (await run(() => statsApi.setClaudeHook(true))) onRefresh();
  };
  return (
    <div class="hook-offer">
      <div class="hook-offer-row">
        <button type="button" class="btn outline sm" disabled={busy} onClick={() => void turnOn()}>
          {busy && <Spinner />}
          Turn on
        </button>
        <span class="small muted">
          Adds a small status-line hook to Claude Code. Your current status line keeps working.
        </span>
      </div>
      {feedback?.tone === 'bad' && (
        <p class="hook-error small" role="alert">
          {feedback.text}
        </p>
      )}
    </div>
  );
}
