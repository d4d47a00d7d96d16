// The Projects section: every project of the filtered range and tool in a
// sortable table with its tools, spend, sessions, requests, tokens and last
// activity. Choosing a project sets the project filter and opens Sessions.

import { useState } from 'preact/hooks';
import { statsApi, type ProjectRow } from '../../bridge';
import { SkeletonRows, SortHeader, ToolMark, type SortState } from '../../components';
import { toFilter } from '../../filters';
import { formatCount, formatInteger, formatMoney, relativeTime, sortRows } from '../../format';
import { useMediaQuery } from '../../hooks/useMediaQuery';
import { useNow } from '../../hooks/useNow';
import { useQuery } from '../../hooks/useQuery';
import { compareTools, toolLabel } from '../../labels';
import type { ViewProps } from '../props';
import { countText, OPTIONAL_COLUMNS_QUERY, TableSection } from './tables';

/** The filled part of a project's spend bar, in percent of the largest cost;
 *  null for an empty bar when the largest cost is 0. */
export function spendPercent(cost: number | null, largest: number): number | null {
  if (largest <= 0) return null;
  const c = cost ?? 0;
  return c !== 0 ? Math.max((c / largest) * 100, 1) : 0;
}

/** The largest cost of all rows (null as 0, never below 0). */
export function largestCost(rows: readonly ProjectRow[]): number {
  return Math.max(0, ...rows.map((r) => r.cost_usd ?? 0));
}

/** The head line: "{n} projects · {sessions} sessions", the sessions summed plainly. */
export function projectsSummary(rows: readonly ProjectRow[]): string {
  return `${countText(rows.length, 'project')} · ${rows.reduce((sum, r) => sum + r.sessions, 0)} sessions`;
}

export function ProjectsView({
  filters,
  setFilters,
  go,
  tick,
}: Pick<ViewProps, 'filters' | 'setFilters' | 'go' | 'tick'>) {
  const [sort, setSort] = useState<SortState>({ key: 'cost_usd', dir: -1 });
  const now = useNow();
  const wide = useMediaQuery(OPTIONAL_COLUMNS_QUERY);
  const query = useQuery(
    () => statsApi.projects(toFilter({ ...filters, project: null }, Date.now())) as Promise<ProjectRow[]>,
    [tick, filters.tool, filters.range],
  );
  const rows = query.data;

  const choose = (project: string) => {
    setFilters({ ...filters, project });
    go('sessions');
  };
  const largest = rows ? largestCost(rows) : 0;
  const headers = { sort, setSort };
  return (
    <TableSection
      title="Projects"
      rows={rows}
      error={query.error}
      loading={query.loading}
      summary={() => projectsSummary(rows ?? [])}
      failure="Couldn't read project usage"
      empty={{ title: 'No projects in this range', body: 'Projects are the folders you ran your coding tools in.' }}
    >
      <div class="panel table-panel">
        <table class="stats-table projects-table">
          <thead>
            <tr>
              <SortHeader id="project" label="Project" {...headers} />
              <SortHeader id="cost_usd" label="Spend" {...headers} />
              <SortHeader id="sessions" label="Sessions" align="right" {...headers} />
              {wide && <SortHeader id="requests" label="Requests" align="right" {...headers} />}
              {wide && <SortHeader id="tokens" label="Tokens" align="right" {...headers} />}
              <SortHeader id="last_active" label="Last active" align="right" {...headers} />
            </tr>
          </thead>
          {rows === null ? (
            <SkeletonRows rows={6} columns={wide ? 6 : 4} />
          ) : (
            <tbody>
              {sortRows(rows, sort.key as keyof ProjectRow, sort.dir).map((r) => {
                const percent = spendPercent(r.cost_usd, largest);
                const selected = r.project === filters.project;
                return (
                  <tr
                    key={r.project}
                    class={`choosable${selected ? ' selected' : ''}`}
                    aria-current={selected ? 'true' : undefined}
                    onClick={() => choose(r.project)}
                  >
                    <td>
                      {/* The row handles the button's click as it bubbles, once. */}
                      <button type="button" class="project-button" title={`Show sessions in ${r.project}`}>
                        <b>{r.project}</b>
                        <span class="project-tools">
                          {[...r.tools].sort(compareTools).map((t) => (
                            <span key={t} title={toolLabel(t)}>
                              <ToolMark tool={t} size="xs" />
                            </span>
                          ))}
                        </span>
                      </button>
                    </td>
                    <td class="card-detail">
                      <div class="share-cell">
                        <span class="share-bar" aria-hidden="true">
                          {percent !== null && <span style={{ width: `${percent}%` }} />}
                        </span>
                        <b class="share-text">{formatMoney(r.cost_usd)}</b>
                      </div>
                    </td>
                    <td class="num card-end" data-unit={r.sessions === 1 ? 'session' : 'sessions'}>
                      {formatCount(r.sessions)}
                    </td>
                    {wide && <td class="num optional">{formatCount(r.requests)}</td>}
                    {wide && (
                      <td class="num optional" title={formatInteger(r.tokens)}>
                        {formatCount(r.tokens)}
                      </td>
                    )}
                    <td class="num small muted card-lead">{relativeTime(r.last_active, now)}</td>
                  </tr>
                );
              })}
            </tbody>
          )}
        </table>
      </div>
    </TableSection>
  );
}
