// The overview's hero: the range's spend with its change and its split by
// tool, and four headline figures. Each figure carries a data-testid and its
// raw number in data-value, so that a test in the real window can read the
// figures back and compare them with the statistics command's answer.

import type { OverviewAnswer } from '../../bridge';
import type { RangeId } from '../../filters';
import { formatCount, formatInteger, formatMoney, formatShare } from '../../format';
import { Spinner } from '../../components';
import { compareTools, toolColor, toolLabel, WITH_CACHE_READS } from '../../labels';
import { DeltaBadge, Figure } from './parts';
import { SPEND_LABELS, tokenTotal } from './logic';

export interface HeroPanelProps {
  answer: OverviewAnswer;
  /** The previous period's answer, or null while it is missing. */
  previous: OverviewAnswer | null;
  range: RangeId;
  prevLabel: string;
  /** The answer on screen is not that of the filter: dimmed. */
  stale?: boolean;
  /** What is loading while this answer stays on screen ("last 7 days"), or null. */
  loading?: string | null;
}

export function HeroPanel({ answer, previous, range, prevLabel, stale = false, loading = null }: HeroPanelProps) {
  const total = tokenTotal(answer);
  const cost = answer.cost_usd;
  const spend = cost === null ? (total > 0 ? 'No price' : '$0.00') : formatMoney(cost);
  const t = answer.tokens;
  const tokenLines = [
    `Input ${formatInteger(t.input)}`,
    `Output ${formatInteger(t.output)}`,
    `Cache read ${formatInteger(t.cache_read)}`,
    `Cache write ${formatInteger(t.cache_write)}`,
    ...(t.reasoning !== 0 ? [`Reasoning ${formatInteger(t.reasoning)}`] : []),
  ];
  const priced = cost !== null && cost !== 0;
  return (
    <section
      class={`panel hero${stale || loading ? ' is-stale' : ''}`}
      aria-label="Spend and usage"
      aria-busy={loading !== null}
    >
      <div class="hero-spend">
        <div class="hero-label-line">
          <span class="hero-label">{SPEND_LABELS[range]}</span>
          {loading && (
            <span class="loading-note" role="status">
              <Spinner />
              Loading {loading}…
            </span>
          )}
        </div>
        <div class="hero-amount-line">
          <span class="hero-amount" data-testid="overview-spend" data-value={cost === null ? '' : String(cost)}>
            {spend}
          </span>
          <DeltaBadge current={cost ?? 0} previous={previous ? (previous.cost_usd ?? 0) : null} prevLabel={prevLabel} />
        </div>
        {answer.by_tool.length > 1 && priced && <SpendSplit answer={answer} />}
      </div>
      <div class="hero-figures">
        <Figure
          label="Tokens"
          counts={WITH_CACHE_READS}
          value={formatCount(total)}
          title={tokenLines.join('\n')}
          sub={total > 0 ? `${formatShare(t.cache_read / total)} from cache` : null}
          testId="overview-tokens"
          raw={total}
        />
        <Figure
          label="Sessions"
          value={formatCount(answer.sessions)}
          sub={previous ? `${formatCount(previous.sessions)} ${prevLabel}` : null}
          testId="overview-sessions"
          raw={answer.sessions}
        />
        <Figure
          label="Requests"
          value={formatCount(answer.requests)}
          sub={answer.sessions > 0 ? `${Math.round(answer.requests / answer.sessions)} per session` : null}
          testId="overview-requests"
          raw={answer.requests}
        />
        <Figure
          label="Active hours"
          value={formatCount(answer.active_hours)}
          sub={answer.active_hours > 0 && priced ? `${formatMoney(cost / answer.active_hours)} an hour` : null}
          testId="overview-active-hours"
          raw={answer.active_hours}
        />
      </div>
    </section>
  );
}

function SpendSplit({ answer }: { answer: OverviewAnswer }) {
  const rows = [...answer.by_tool].sort((a, b) => compareTools(a.tool, b.tool));
  const sum = rows.reduce((s, r) => s + (r.cost_usd ?? 0), 0);
  return (
    <div class="spend-split" role="group" aria-label="Spend by tool">
      <div class="spend-bar">
        {rows
          .filter((r) => r.cost_usd !== null && r.cost_usd !== 0)
          .map((r) => (
            <span
              key={r.tool}
              title={`${toolLabel(r.tool)} ${formatMoney(r.cost_usd)}`}
              style={{ width: `${((r.cost_usd ?? 0) / sum) * 100}%`, background: toolColor(r.tool) }}
            />
          ))}
      </div>
      <ul class="spend-legend">
        {rows.map((r) => (
          <li key={r.tool}>
            <span class="tool-swatch" style={{ background: toolColor(r.tool) }} />
            <span>{toolLabel(r.tool)}</span>
            <span class="muted">{formatMoney(r.cost_usd)}</span>
          </li>
        ))}
      </ul>
    </div>
  );
}

export function HeroSkeleton() {
  return (
    <section class="panel hero" aria-busy="true" aria-label="Spend and usage">
      <div class="hero-spend">
        <span class="skeleton hero-skeleton-label" />
        <span class="skeleton hero-skeleton-amount" />
        <span class="skeleton hero-skeleton-split" />
      </div>
      <div class="hero-figures">
        {[0, 1, 2, 3].map((i) => (
          <div class="figure" key={i}>
            <span class="skeleton figure-skeleton-label" />
            <span class="skeleton figure-skeleton-value" />
          </div>
        ))}
      </div>
    </section>
  );
}
