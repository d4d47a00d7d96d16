// What the Models and Projects tables share.
//
//   OPTIONAL_COLUMNS_QUERY  windows at least this wide show the optional columns
//   countText(n, noun)      "1 model", "3 models"
//   TableSection            the section around a table: its heading and summary,
//                           the failure notice, the empty state, and the
//                           mark that a new answer is loading while the last
//                           one stays

import type { ComponentChildren } from 'preact';
import { Banner, EmptyState, Spinner } from '../../components';
import './tables.css';

export const OPTIONAL_COLUMNS_QUERY = '(min-width: 900px)';

export function countText(n: number, noun: string): string {
  return `${n} ${noun}${n === 1 ? '' : 's'}`;
}

export interface TableSectionProps {
  title: string;
  /** The query's rows, or null before the first answer. */
  rows: readonly unknown[] | null;
  error: string | null;
  /** The muted line under the heading, shown while there are rows. */
  summary: () => ComponentChildren;
  /** The notice's title when the query failed before any rows were shown. */
  failure: string;
  empty: { title: string; body: string };
  /** The table (with its skeleton before the first answer) and what follows it. */
  children: ComponentChildren;
  /** Whether a new answer is on its way. */
  loading?: boolean;
}

export function TableSection({
  title,
  rows,
  error,
  summary,
  failure,
  empty,
  children,
  loading = false,
}: TableSectionProps) {
  if (rows === null && error !== null) {
    return (
      <div class="screen stats-table-view">
        <h1>{title}</h1>
        <Banner tone="bad" title={failure} body={error} />
      </div>
    );
  }
  const stale = loading && rows !== null;
  return (
    <div class={`screen stats-table-view table-section${stale ? ' stale' : ''}`} aria-busy={loading}>
      <div class="page-head">
        <h1>{title}</h1>
        {rows && rows.length > 0 && <p class="muted">{summary()}</p>}
        {stale && (
          <span class="loading-note" role="status">
            <Spinner />
            Loading…
          </span>
        )}
      </div>
      {rows && rows.length === 0 ? <EmptyState title={empty.title} body={empty.body} /> : children}
    </div>
  );
}
