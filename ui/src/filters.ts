// The page's filter and its date ranges, counted in local time. Pure
// functions of their arguments and the process's time zone; the hook that
// keeps the filter (useFilters) lives with the page shell.
//
//   DAY_MS                    86400000
//   RANGES                    the five date ranges, in menu order, {id, label}
//   rangeInText(range)        the range's label inside a sentence ("last 7 days")
//   UiFilters                 the page's own filter {tool, range, project}
//   DEFAULT_FILTERS           all tools, "today", all projects
//   Filter                    the statistics commands' filter {tool, from, to, project}
//   localDayStart(at, back)   the local midnight that starts the day `back`
//                             calendar days before the local day of `at`
//   rangeWindow(range, now)   {from, to, prevFrom, prevTo, prevLabel}
//   toFilter(filters, now)    the command Filter of the UI filter at `now`
//   parseStoredFilters(text)  the filter kept in local storage, or the defaults
//   storedFiltersText(f)      the text kept in local storage for a filter
//
// All instants are epoch milliseconds.

export const DAY_MS = 86_400_000;

export type RangeId = 'today' | 'yesterday' | '7d' | '30d' | '90d';

export interface Range {
  id: RangeId;
  label: string;
}

export const RANGES: readonly Range[] = [
  { id: 'today', label: 'Today' },
  { id: 'yesterday', label: 'Yesterday' },
  { id: '7d', label: 'Last 7 days' },
  { id: '30d', label: 'Last 30 days' },
  { id: '90d', label: 'Last 90 days' },
];

/** The range's label inside a sentence: "Loading last 7 days…", "No models used today.". */
export function rangeInText(range: RangeId): string {
  const label = RANGES.find((r) => r.id === range)?.label ?? range;
  return label.charAt(0).toLowerCase() + label.slice(1);
}

export function isRangeId(value: unknown): value is RangeId {
  return RANGES.some((range) => range.id === value);
}

export interface UiFilters {
  /** One tool key, or null for all tools. */
  tool: string | null;
  range: RangeId;
  /** One project name, or null for all projects. */
  project: string | null;
}

export const DEFAULT_FILTERS: Readonly<UiFilters> = { tool: null, range: 'today', project: null };

/** The filter the statistics commands take, fields in their wire order. */
export interface Filter {
  tool: string | null;
  /** Start of the window, inclusive. */
  from: number;
  /** End of the window, exclusive. */
  to: number;
  project: string | null;
}

export interface RangeWindow {
  from: number;
  to: number;
  /** The window the figures are compared with. */
  prevFrom: number;
  prevTo: number;
  /** How the comparison names that window ("same time yesterday"). */
  prevLabel: string;
}

/** The local midnight that starts the calendar day lying `daysBack` days
 *  before the local day of `at`. Days are calendar days, so a day with a
 *  daylight-saving change keeps its true length; where a midnight does not
 *  exist the day starts at the first instant after the gap. */
export function localDayStart(at: number, daysBack = 0): number {
  const day = new Date(at);
  return new Date(day.getFullYear(), day.getMonth(), day.getDate() - daysBack).getTime();
}

const RANGE_DAYS: Readonly<Record<'7d' | '30d' | '90d', number>> = { '7d': 7, '30d': 30, '90d': 90 };

export function rangeWindow(range: RangeId, now: number): RangeWindow {
  const today = localDayStart(now);
  switch (range) {
    case 'today': {
      const yesterday = localDayStart(now, 1);
      return {
        from: today,
        to: now,
        prevFrom: yesterday,
        prevTo: yesterday + (now - today),
        prevLabel: 'same time yesterday',
      };
    }
    case 'yesterday': {
      const yesterday = localDayStart(now, 1);
      return {
        from: yesterday,
        to: today,
        prevFrom: localDayStart(now, 2),
        prevTo: yesterday,
        prevLabel: 'the day before',
      };
    }
    default: {
      const days = RANGE_DAYS[range];
      const from = localDayStart(now, days - 1);
      return {
        from,
        to: now,
        prevFrom: from - days * DAY_MS,
        prevTo: from,
        prevLabel: `previous ${days} days`,
      };
    }
  }
}

export function toFilter(filters: UiFilters, now: number): Filter {
  const { from, to } = rangeWindow(filters.range, now);
  return { tool: filters.tool, from, to, project: filters.project };
}

/** The filter kept in local storage. It is used only when the text parses
 *  as a JSON object whose `range` is one of RANGES; its `tool` and `project`
 *  then count when they are texts (anything else means "all"). Otherwise, or
 *  without a text, the defaults. */
export function parseStoredFilters(text: string | null | undefined): UiFilters {
  if (!text) return { ...DEFAULT_FILTERS };
  let stored: unknown;
  try {
    stored = JSON.parse(text);
  } catch {
    return { ...DEFAULT_FILTERS };
  }
  if (typeof stored !== 'object' || stored === null || Array.isArray(stored)) {
    return { ...DEFAULT_FILTERS };
  }
  const { tool, range, project } = stored as Record<string, unknown>;
  if (!isRangeId(range)) return { ...DEFAULT_FILTERS };
  return {
    tool: typeof tool === 'string' && tool !== '' ? tool : null,
    range,
    project: typeof project === 'string' && project !== '' ? project : null,
  };
}

export function storedFiltersText(filters: UiFilters): string {
  return JSON.stringify({ tool: filters.tool, range: filters.range, project: filters.project });
}
