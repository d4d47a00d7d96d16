// The right pane of the Sessions view while no session is chosen: the range
// in one sentence, its three most expensive sessions, and how to move through
// the list.

import { statsApi, type SessionsPage } from '../../bridge';
import { Spinner, ToolMark } from '../../components';
import { RANGES, rangeInText, toFilter, type UiFilters } from '../../filters';
import { dayLabel, formatCount, formatMoney } from '../../format';
import { useMemo } from 'preact/hooks';
import { useAnswers } from '../../hooks/useAnswers';
import { toolLabel } from '../../labels';
import type { Selection } from './list';

interface OverviewFigures {
  sessions: number;
  cost_usd: number | null;
  requests: number;
}

/** "Today · web-console · Codex": the range, then the project and tool filters;
 *  `inText` starts the range in lower case, for a sentence ("Loading today · …"). */
export function summaryLabel(filters: UiFilters, inText = false): string {
  const parts = [
    inText ? rangeInText(filters.range) : (RANGES.find((r) => r.id === filters.range)?.label ?? filters.range),
  ];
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
  const { tool, range, project } = filters;
  const question = useMemo(
    () => {
      const asked: UiFilters = { tool, range, project };
      const filter = toFilter(asked, Date.now());
      return { key: JSON.stringify([tool, range, project, filter.from]), asked, filter };
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps -- a new tick asks again, at the clock's new instant
    [tick, tool, range, project],
  );
  // The figures and the most expensive sessions answer one filter together:
  // while another filter's load, both stay with their own label.
  const answers = useAnswers(
    question,
    {
      overview: (q) => statsApi.overview(q.filter) as Promise<OverviewFigures>,
      top: (q) => statsApi.sessions(q.filter, null, 'cost', 3, 0) as Promise<SessionsPage>,
    },
    'overview',
  );
  const set = answers.shown;
  const figures = set?.parts.overview.data ?? null;
  const label = summaryLabel(set?.asked.asked ?? filters);
  const stale = figures !== null && answers.stale;
  const top = set?.parts.top.data;
  const expensive = Array.isArray(top?.items) ? top.items : [];

  return (
    <div class={`sessions-summary${stale ? ' stale' : ''}`} aria-busy={answers.loading}>
      <div class="summary-column">
        <p class="small muted summary-label">
          {label}
          {stale && answers.loading && (
            <span class="loading-note" role="status">
              <Spinner />
              Loading {summaryLabel(filters, true)}…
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
