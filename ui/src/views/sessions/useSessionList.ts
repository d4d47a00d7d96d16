import { useCallback, useEffect, useRef, useState, type MutableRef } from 'preact/hooks';
import { statsApi, type SessionItem, type SessionsPage } from '../../bridge';
import { toFilter, type UiFilters } from '../../filters';
import { appendPage, SESSIONS_PAGE_SIZE } from './list';

/** After a failed further page the list waits this long before asking again. */
export const PAGE_RETRY_MS = 5000;

export interface SessionListInput {
  filters: UiFilters;
  /** The refetch key of the main screen. */
  tick: string;
  /** The trimmed search text; "" for none. */
  query: string;
  sort: 'recent' | 'cost';
  /** The scrolling list area, scrolled to its top when the list starts again. */
  area: MutableRef<HTMLElement | null>;
  /** The line under the items; the next page is asked for when it comes within 200 px of view. */
  sentinel: MutableRef<HTMLElement | null>;
}

export interface SessionList {
  items: SessionItem[];
  /** The answer's total; null before the first answer. */
  total: number | null;
  /** A page request is under way. */
  loading: boolean;
  /** The text of the last failed page request. */
  error: string | null;
  /** The loaded list has items that are not loaded yet. */
  more: boolean;
  /** The items on screen belong to another filter, query, sort or refetch
   *  than the one asked (its first page is loading, or failed). */
  stale: boolean;
}

interface ListState {
  /** The list key the items belong to. */
  key: string;
  items: SessionItem[];
  total: number | null;
  /** Places of the answer's order consumed so far: the offset of the next page. */
  fetched: number;
  loading: boolean;
  error: string | null;
}

/**
 * The pages of `list_sessions`: the first page whenever the refetch key, a
 * filter field, the query or the sort changes, the next one when the sentinel
 * comes into view. Only the latest request's answer counts. A page's items
 * that are already loaded are not added again; the next offset counts the
 * places consumed, so a shifted page never makes the list ask for the same
 * places twice.
 */
export function useSessionList({ filters, tick, query, sort, area, sentinel }: SessionListInput): SessionList {
  const key = JSON.stringify([tick, filters.tool, filters.range, filters.project, query, sort]);
  const [list, setList] = useState<ListState>({
    key: '',
    items: [],
    total: null,
    fetched: 0,
    loading: false,
    error: null,
  });
  const [waiting, setWaiting] = useState(false);
  const counter = useRef(0);
  const live = useRef(true);
  const current = useRef({ key, filters, query, sort });
  current.current = { key, filters, query, sort };

  const request = useCallback((offset: number) => {
    const ticket = ++counter.current;
    const { key: requestKey, filters: f, query: q, sort: s } = current.current;
    setList((l) => (l.loading ? l : { ...l, loading: true }));
    let call: Promise<SessionsPage>;
    try {
      call = statsApi.sessions(
        toFilter(f, Date.now()),
        q === '' ? null : q,
        s,
        SESSIONS_PAGE_SIZE,
        offset,
      ) as Promise<SessionsPage>;
    } catch (e) {
      call = Promise.reject(e);
    }
    call.then(
      (answer) => {
        if (ticket !== counter.current) return;
        const page = Array.isArray(answer?.items) ? answer.items : [];
        const total = typeof answer?.total === 'number' ? answer.total : offset + page.length;
        setList((l) => ({
          key: requestKey,
          items: appendPage(offset === 0 ? [] : l.items, page),
          // An empty further page means the list has shrunk: nothing more to ask for.
          total: offset > 0 && page.length === 0 ? Math.min(total, offset) : total,
          fetched: offset + page.length,
          loading: false,
          error: null,
        }));
      },
      (e) => {
        if (ticket !== counter.current) return;
        setList((l) => ({ ...l, loading: false, error: typeof e === 'string' ? e : "Couldn't load sessions." }));
        if (offset > 0) {
          setWaiting(true);
          setTimeout(() => live.current && setWaiting(false), PAGE_RETRY_MS);
        }
      },
    );
  }, []);

  useEffect(() => {
    if (area.current) area.current.scrollTop = 0;
    request(0);
  }, [key, area, request]);

  useEffect(
    () => () => {
      live.current = false;
      counter.current++;
    },
    [],
  );

  const more = list.key === key && list.total !== null && list.fetched < list.total;

  useEffect(() => {
    const root = area.current;
    const target = sentinel.current;
    if (!more || list.loading || waiting || !root || !target || typeof IntersectionObserver !== 'function') return;
    const observer = new IntersectionObserver(
      (entries) => {
        if (!entries.some((e) => e.isIntersecting)) return;
        observer.disconnect();
        request(list.fetched);
      },
      { root, rootMargin: '200px' },
    );
    observer.observe(target);
    return () => observer.disconnect();
  }, [more, list.loading, list.items.length, list.fetched, waiting, area, sentinel, request]);

  const stale = list.total !== null && list.key !== key;
  return { items: list.items, total: list.total, loading: list.loading, error: list.error, more, stale };
}
