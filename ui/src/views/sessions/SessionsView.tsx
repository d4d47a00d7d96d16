// The Sessions section: the session list (search, sort, day headers,
// sub-agents, endless paging, keyboard) beside either the range's summary or
// the chosen session's detail. Below 900 px window width one pane shows at a
// time. Everything here lives only while the section is shown.

import { useEffect, useRef, useState } from 'preact/hooks';
import { ChevronRight } from 'lucide-preact';
import type { SessionItem, SubItem } from '../../bridge';
import { Banner, EmptyState, Spinner, ToolMark } from '../../components';
import { clockTime, formatCount, formatMoney } from '../../format';
import { useMediaQuery } from '../../hooks/useMediaQuery';
import { useNow } from '../../hooks/useNow';
import { modelLabel } from '../../labels';
import type { ViewProps } from '../props';
import { arrowTarget, focusItem } from '../../shell/roving';
import { countText, dayHeaders, nextRoot, sessionKey, subagentToggleText, type Selection } from './list';
import { SearchBox } from './SearchBox';
import { SessionDetail } from './SessionDetail';
import { SessionsSummary } from './SessionsSummary';
import { useSessionList } from './useSessionList';
import './sessions.css';

/** Typing in the search box becomes the query this long after the last keystroke. */
export const SEARCH_DEBOUNCE_MS = 200;

/** Windows at least this wide show the list and the detail side by side. */
export const TWO_PANE_QUERY = '(min-width: 900px)';

const SORTS = [
  { id: 'recent', label: 'Recent' },
  { id: 'cost', label: 'Cost' },
] as const;

export function SessionsView({ filters, tick }: Pick<ViewProps, 'filters' | 'tick'>) {
  const now = useNow(60000);
  const twoPanes = useMediaQuery(TWO_PANE_QUERY);
  const [text, setText] = useState('');
  const [query, setQuery] = useState('');
  const [sort, setSort] = useState<'recent' | 'cost'>('recent');
  const [selection, setSelection] = useState<Selection | null>(null);
  const [expanded, setExpanded] = useState<Record<string, boolean>>({});
  const area = useRef<HTMLDivElement>(null);
  const sentinel = useRef<HTMLDivElement>(null);
  const search = useRef<HTMLInputElement>(null);
  const list = useSessionList({ filters, tick, query, sort, area, sentinel });

  useEffect(() => {
    const timer = setTimeout(() => setQuery(text.trim()), SEARCH_DEBOUNCE_MS);
    return () => clearTimeout(timer);
  }, [text]);

  // "/" anywhere outside a text field moves the focus into the search box.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== '/' || e.ctrlKey || e.metaKey || e.altKey || e.defaultPrevented) return;
      const focused = document.activeElement as HTMLElement | null;
      if (focused && (focused.matches('input, textarea, select') || focused.isContentEditable)) return;
      const box = search.current;
      if (!box || box.offsetParent === null) return;
      e.preventDefault();
      box.focus();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  const choose = (item: Selection) => setSelection({ tool: item.tool, id: item.id });

  const onListKey = (e: KeyboardEvent) => {
    if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp') return;
    const index = nextRoot(list.items, selection, e.key === 'ArrowDown' ? 1 : -1);
    if (index === null) return;
    e.preventDefault();
    choose(list.items[index]);
    const button = area.current?.querySelector<HTMLElement>(`[data-root="${index}"]`);
    button?.focus({ preventScroll: true });
    button?.scrollIntoView({ block: 'nearest' });
  };

  const onSortKey = (e: KeyboardEvent) => {
    const next = arrowTarget(
      e.key,
      SORTS.findIndex((s) => s.id === sort),
      SORTS.length,
    );
    if (next === null) return;
    e.preventDefault();
    setSort(SORTS[next].id);
    focusItem(e.currentTarget as HTMLElement, 'radio', next);
  };

  const narrow = !twoPanes;
  const viewClass = `sessions-view${narrow ? ' narrow' : ''}${selection ? ' chosen' : ''}`;
  return (
    <div class={viewClass}>
      <h1 class="visually-hidden">Sessions</h1>
      <section class="session-list-pane" aria-label="Session list">
        <div class="session-list-top">
          <SearchBox
            value={text}
            onChange={setText}
            placeholder="Search title, project, model"
            label="Search sessions"
            inputRef={search}
          />
          <div class="session-list-head">
            <span class="small muted session-count" aria-live="polite">
              {list.total !== null && countText(list.total)}
              {list.stale && list.loading && (
                <span class="loading-note">
                  <Spinner />
                  Loading…
                </span>
              )}
            </span>
            <div class="segmented" role="radiogroup" aria-label="Sort sessions" onKeyDown={onSortKey}>
              {SORTS.map((s) => (
                <button
                  key={s.id}
                  type="button"
                  role="radio"
                  aria-checked={sort === s.id}
                  tabIndex={sort === s.id ? 0 : -1}
                  onClick={() => setSort(s.id)}
                >
                  {s.label}
                </button>
              ))}
            </div>
          </div>
        </div>
        <div
          class={`session-list-area${list.stale ? ' stale' : ''}`}
          ref={area}
          onKeyDown={onListKey}
          aria-busy={list.loading}
        >
          <ListBody
            list={list}
            query={query}
            sort={sort}
            now={now}
            selection={selection}
            expanded={expanded}
            toggle={(item) => setExpanded((e) => ({ ...e, [sessionKey(item)]: !e[sessionKey(item)] }))}
            choose={choose}
            sentinel={sentinel}
          />
        </div>
      </section>
      <section class="session-side" aria-label={selection ? 'Session' : 'Summary'}>
        {selection ? (
          <SessionDetail selection={selection} tick={tick} narrow={narrow} onBack={() => setSelection(null)} />
        ) : (
          <SessionsSummary filters={filters} tick={tick} now={now} choose={choose} />
        )}
      </section>
    </div>
  );
}

interface ListBodyProps {
  list: ReturnType<typeof useSessionList>;
  query: string;
  sort: 'recent' | 'cost';
  now: number;
  selection: Selection | null;
  expanded: Record<string, boolean>;
  toggle: (item: SessionItem) => void;
  choose: (item: Selection) => void;
  sentinel: { current: HTMLDivElement | null };
}

function ListBody({ list, query, sort, now, selection, expanded, toggle, choose, sentinel }: ListBodyProps) {
  if (list.error !== null && list.items.length === 0) {
    return (
      <div class="session-list-notice">
        <Banner tone="bad" title="Couldn't load sessions" body={list.error} />
      </div>
    );
  }
  if (list.total === null) {
    return (
      <div class="session-skeletons" role="status" aria-label="Loading sessions">
        {Array.from({ length: 7 }, (_, i) => (
          <div key={i} class="session-skeleton">
            <span class="skeleton" />
            <span class="skeleton" />
            <span class="skeleton" />
          </div>
        ))}
      </div>
    );
  }
  if (list.items.length === 0) {
    return query !== '' ? (
      <EmptyState title="No sessions match" body={`Nothing matches "${query}".`} />
    ) : (
      <EmptyState title="No sessions in this range" body="Try a longer date range." />
    );
  }
  const isChosen = (item: Selection) => selection !== null && selection.id === item.id && selection.tool === item.tool;
  const group = (item: SessionItem, index: number) => {
    const open = expanded[sessionKey(item)] === true;
    return (
      <div key={sessionKey(item)} class="session-group">
        <SessionListItem item={item} root={index} current={isChosen(item)} onChoose={() => choose(item)} />
        {item.subagents.length > 0 && (
          <button
            type="button"
            class={`subagent-toggle${open ? ' open' : ''}`}
            aria-expanded={open}
            onClick={() => toggle(item)}
          >
            <ChevronRight size={12} class="chevron" aria-hidden="true" />
            {subagentToggleText(item.subagents)}
          </button>
        )}
        {open &&
          item.subagents.map((sub) => (
            <SessionListItem
              key={sessionKey(sub)}
              item={sub}
              root={null}
              current={isChosen(sub)}
              onChoose={() => choose(sub)}
            />
          ))}
      </div>
    );
  };
  return (
    <>
      {sort === 'recent'
        ? dayGroups(list.items, now).map((day) => (
            // One wrapper per day, so that the sticky header stays up while
            // any of the day's sessions is in view.
            <div key={day.label} class="session-day">
              <h3 class="day-header">{day.label}</h3>
              {day.items.map((item, i) => group(item, day.first + i))}
            </div>
          ))
        : list.items.map(group)}
      {/* Nothing (`false`), not an empty text, where nothing shows: Preact
          writes an empty text again on every render of the list (each
          minute's tick), a change of the page with nothing new to see. */}
      <div class="session-sentinel small muted" ref={sentinel}>
        {list.more && 'Loading more'}
      </div>
    </>
  );
}

interface DayGroup {
  label: string;
  /** The index of the day's first item among the loaded roots. */
  first: number;
  items: SessionItem[];
}

/** The loaded roots cut into runs of one day each, in list order. */
function dayGroups(items: readonly SessionItem[], now: number): DayGroup[] {
  const days: DayGroup[] = [];
  dayHeaders(items, now).forEach((label, index) => {
    if (label !== null) days.push({ label, first: index, items: [] });
    days[days.length - 1].items.push(items[index]);
  });
  return days;
}

interface SessionListItemProps {
  item: SubItem;
  /** The item's place among the loaded roots, or null for a sub-agent. */
  root: number | null;
  current: boolean;
  onChoose: () => void;
}

/** One session of the list: title and cost, tool, model and project, start and size. */
export function SessionListItem({ item, root, current, onChoose }: SessionListItemProps) {
  const isRoot = root !== null;
  const meta = [item.model ? modelLabel(item.model) : null, isRoot ? item.project : null].filter(
    (part): part is string => !!part,
  );
  return (
    <button
      type="button"
      class={`session-item${isRoot ? '' : ' sub'}`}
      aria-current={current ? 'true' : undefined}
      data-root={isRoot ? root : undefined}
      onClick={onChoose}
    >
      <span class="session-line">
        <span class="session-title">{item.title ?? 'Untitled session'}</span>
        <span class="chip money">{formatMoney(item.cost_usd, '—')}</span>
      </span>
      <span class="session-line">
        <ToolMark tool={item.tool} size="xs" />
        <span class="session-meta" title={item.model ?? undefined}>
          {meta.length > 0 && meta.join(' · ')}
        </span>
        {isRoot && item.git_branch && <code class="branch">{item.git_branch}</code>}
      </span>
      <span class="session-line small muted">
        {clockTime(item.started)} · {formatCount(item.requests)} req · {formatCount(item.tokens)} tok
      </span>
    </button>
  );
}
