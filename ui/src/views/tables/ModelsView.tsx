// The Models section: every model used in the filtered range, per tool, in a
// sortable table with its share of the spend, cost, tokens and requests.

import { useState } from 'preact/hooks';
import { statsApi, type ModelRow } from '../../bridge';
import { SkeletonRows, SortHeader, ToolMark, type SortState } from '../../components';
import { toFilter } from '../../filters';
import { formatCount, formatInteger, formatMoney, formatShare, sortRows } from '../../format';
import { useMediaQuery } from '../../hooks/useMediaQuery';
import { useQuery } from '../../hooks/useQuery';
import { modelLabels, toolLabel, WITHOUT_CACHE_READS } from '../../labels';
import type { ViewProps } from '../props';
import { barPercent } from '../overview/logic';
import { countText, OPTIONAL_COLUMNS_QUERY, TableSection } from './tables';

/** A row with its display name, and its raw model name where another row
 *  of the same tool reads alike (else null). */
type LabelledModel = ModelRow & { label: string; raw: string | null };

/** The rows in the order of the sort; "model" sorts by the display name,
 *  rows that read alike by their raw names. */
export function sortModels(rows: readonly ModelRow[], sort: SortState): LabelledModel[] {
  const names = modelLabels(rows);
  const labelled = rows.map((r, i) => ({ ...r, ...names[i] }));
  if (sort.key === 'model') {
    return labelled.sort((a, b) => (a.label.localeCompare(b.label) || a.model.localeCompare(b.model)) * sort.dir);
  }
  return sortRows(labelled, sort.key as keyof LabelledModel, sort.dir);
}

/** The head line: "{n} models · {spend} · {tokens} tokens excl. cache reads". */
export function modelsSummary(rows: readonly ModelRow[]): string {
  const priced = rows.some((r) => r.cost_usd !== null);
  const spend = priced ? formatMoney(rows.reduce((s, r) => s + (r.cost_usd ?? 0), 0)) : 'No price';
  const tokens = rows.reduce((s, r) => s + r.tokens, 0);
  return `${countText(rows.length, 'model')} · ${spend} · ${formatCount(tokens)} tokens ${WITHOUT_CACHE_READS}`;
}

export function ModelsView({ filters, tick }: Pick<ViewProps, 'filters' | 'tick'>) {
  const [sort, setSort] = useState<SortState>({ key: 'cost_usd', dir: -1 });
  const query = useQuery(
    () => statsApi.models(toFilter(filters, Date.now())) as Promise<ModelRow[]>,
    [tick, filters.tool, filters.project, filters.range],
  );
  const rows = query.data;
  const wide = useMediaQuery(OPTIONAL_COLUMNS_QUERY);

  const headers = { sort, setSort };
  return (
    <TableSection
      title="Models"
      rows={rows}
      error={query.error}
      loading={query.loading}
      summary={() => modelsSummary(rows ?? [])}
      failure="Couldn't read model usage"
      empty={{ title: 'No models used in this range', body: 'Pick a longer date range or another tool.' }}
    >
      <div class="panel table-panel">
        <table class="stats-table models-table">
          <thead>
            <tr>
              <SortHeader id="model" label="Model" {...headers} />
              <SortHeader id="share" label="Share" {...headers} />
              <SortHeader id="cost_usd" label="Cost" align="right" {...headers} />
              <SortHeader id="tokens" label="Tokens" align="right" {...headers} />
              {wide && <SortHeader id="requests" label="Requests" align="right" {...headers} />}
            </tr>
          </thead>
          {rows === null ? (
            <SkeletonRows rows={6} columns={wide ? 5 : 4} />
          ) : (
            <tbody>
              {sortModels(rows, sort).map((r) => (
                <tr key={`${r.tool}\u0000${r.model}`}>
                  <td title={`${r.model} · ${toolLabel(r.tool)}`}>
                    <div class="name-cell">
                      <ToolMark tool={r.tool} size="sm" />
                      <div class="name-lines">
                        <b>{r.label}</b>
                        <span class="small muted">
                          {toolLabel(r.tool)}
                          {r.raw !== null && (
                            <>
                              {' · '}
                              <span class="raw-model">{r.raw}</span>
                            </>
                          )}
                        </span>
                      </div>
                    </div>
                  </td>
                  <td class="card-detail">
                    <div class="share-cell">
                      <span class="share-bar" aria-hidden="true">
                        <span style={{ width: `${barPercent(r.share ?? 0, 1)}%` }} />
                      </span>
                      <span class="share-text">{formatShare(r.share ?? 0)}</span>
                    </div>
                  </td>
                  <td class="num card-lead">
                    <b>{formatMoney(r.cost_usd)}</b>
                  </td>
                  <td class="num card-end" title={formatInteger(r.tokens)} data-unit="tokens">
                    {formatCount(r.tokens)}
                  </td>
                  {wide && <td class="num optional">{formatCount(r.requests)}</td>}
                </tr>
              ))}
            </tbody>
          )}
        </table>
      </div>
      {rows && rows.some((r) => r.cost_usd === null) && (
        <p class="footnote small muted">
          “No price” means Quorvel doesn't know this model's price yet, so its tokens aren't in the cost.
        </p>
      )}
    </TableSection>
  );
}
