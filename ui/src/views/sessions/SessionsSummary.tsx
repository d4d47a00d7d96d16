// The right pane of the Sessions view while no session is chosen: the range
// in one sentence, its three most expensive sessions, and how to move through
// the list.

import { statsApi, type SessionsPage } from '../../bridge';
import { Spinner, ToolMark } from '../../components';
import { RANGES, toFilter, type UiFilters } from '../../filters';
import { dayLabel, formatCount, formatMoney } from '../../format';
import { useQuery } from '../../hooks/useQuery';
import { toolLabel } from '../../labels';
import type { Selection } from './list';

interface OverviewFigures {
  sessions: number;
  cost_usd: number | null;
  requests: number;
}

/** "Today · web-console · Codex": the range, then the project and tool filters. */
export function summaryLabel(filters: UiFilters): string {
  const parts = [RANGES.find((r) => r.id === filters.range)?.label ?? filters.range];
  if (filters.project !== null) parts.push(filters.project);
  if (filters.tool !== null) parts.push(toolLabel(filters.tool));
  return parts.join(' · ');
}

/** The average cost of a session: "no price" when the cost is unknown or 0. */
export function costPerSession(cost: number | null, sessions: number): string {
  return cost === null || cost === 0 ? 'no price' : formatMoney(cost / sessions);
}

export interface SessionsSummaryProps {
  filters: UiFilters;
  tick: string;
  now: number;
  choose: (item: Selection) => void;
}

export function SessionsSummary({ filters, tick, now, choose }: SessionsSummaryProps) {
  const deps = [tick, filters.tool, filters.range, filters.project];
  // The figures come with the filter they were asked for: while another
  // filter's figures load, these keep their own label.
  const overview = useQuery(() => {
    const asked = { ...filters };
    return (statsApi.overview(toFilter(asked, Date.now())) as Promise<OverviewFigures>).then((data) => ({
      asked,
      data,
    }));
  }, deps);
  const top = useQuery(
    () => statsApi.sessions(toFilter(filters, Date.now()), null, 'cost', 3, 0) as Promise<SessionsPage>,
    deps,
  );
  const figures = overview.data?.data ?? null;
  const label = summaryLabel(overview.data?.asked ?? filters);
  const stale = figures !== null && (overview.loading || top.loading);
  const expensive = Array.isArray(top.data?.items) ? top.data.items : [];

  return (
    <div class={`sessions-summary${stale ? ' stale' : ''}`} aria-busy={overview.loading || top.loading}>
      <div class="summary-column">
        <p class="small muted summary-label">
          {label}
          {stale && (
            <span class="loading-note" role="status">
              <Spinner />
              Loading {summaryLabel(filters)}…
            </span>
          )}
        </p>
        {figures ? <SummaryText figures={figures} /> : <span class="skeleton summary-skeleton" />}
        {expensive.length > 0 && (
          <section aria-labelledby="expensive-h">
            <h2 id="expensive-h">Most expensive</h2>
            <div class="expensive-list">
              {expensive.map((item) => (
                <button
                  key={`${item.tool}/${item.id}`}
                  type="button"
                  class="expensive-item"
                  onClick={() => choose(item)}
                >
                  <ToolMark tool={item.tool} size="sm" />
                  <span class="expensive-title">{item.title ?? 'Untitled session'}</span>
                  <span class="small muted">{dayLabel(item.started, now)}</span>
                  <span class="chip money">{formatMoney(item.cost_usd)}</span>
                </button>
              ))}
            </div>
          </section>
        )}
        <p class="summary-hint small muted">
          Pick a session to read it turn by turn. <kbd>↑</kbd> <kbd>↓</kbd> move through the list, <kbd>/</kbd>{' '}
          searches.
        </p>
      </div>
    </div>
  );
}

function SummaryText({ figures }: { figures: OverviewFigures }) {
  const { sessions, cost_usd: cost, requests } = figures;
  return (
    <div class="summary-text">
      <p>
        <strong>
          {formatCount(sessions)} {sessions === 1 ? 'session' : 'sessions'}
        </strong>
        , <strong>{formatMoney(cost, 'no price')}</strong> and <strong>{formatCount(requests)} requests</strong>.
      </p>
      {sessions > 0 && (
        <p class="secondary">
          That's {costPerSession(cost, sessions)} and {Math.round(requests / sessions)} requests per session on average.
        </p>
      )}
    </div>
  );
}
