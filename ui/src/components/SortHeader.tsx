// A sortable table header cell. The active column shows an arrow; clicking
// it reverses the order, clicking another column makes that one active,
// descending, or ascending for the text columns "model" and "project".

import type { SortDirection } from '../format';

export interface SortState {
  key: string;
  dir: SortDirection;
}

export interface SortHeaderProps {
  /** The column id, which becomes the sort key. */
  id: string;
  label: string;
  sort: SortState;
  setSort: (sort: SortState) => void;
  align?: 'left' | 'right';
}

const ASCENDING_FIRST: ReadonlySet<string> = new Set(['model', 'project']);

/** The sort that a click on column `id` gives. */
export function nextSort(sort: SortState, id: string): SortState {
  if (sort.key === id) return { key: id, dir: sort.dir === 1 ? -1 : 1 };
  return { key: id, dir: ASCENDING_FIRST.has(id) ? 1 : -1 };
}

export function SortHeader({ id, label, sort, setSort, align = 'left' }: SortHeaderProps) {
  const active = sort.key === id;
  const state = !active ? 'none' : sort.dir === 1 ? 'ascending' : 'descending';
  return (
    <th class={`sort-header ${align}`} aria-sort={state} scope="col">
      <button type="button" onClick={() => setSort(nextSort(sort, id))}>
        <span>{label}</span>
        {active && (
          <span class="sort-arrow" aria-hidden="true">
            {sort.dir === 1 ? '↑' : '↓'}
          </span>
        )}
      </button>
    </th>
  );
}
