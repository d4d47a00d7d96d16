// A long list of rows of different heights in a scrolling element, of which
// only the rows near the visible part are in the page: the others are
// stood in for by the list's top and bottom padding, computed from the
// heights of rows already seen (measured, and followed by a ResizeObserver
// while they are in the page) and the average of those for rows not yet
// seen. When a row above the visible part turns out taller or shorter than
// reckoned, the scroll position moves by the difference, so what the user
// reads stays put (the scroller has `overflow-anchor: none`).
//
// `target` brings a row into view (its top under the scroller's sticky
// toolbar, through the rows' scroll-margin-top); a new object asks again.
// Without layout (a scroller of no height, as in jsdom) every row is
// rendered.
//
//   VirtualRows({items, keyOf, render, scroller, target, rowClass})

import type { ComponentChildren, RefObject } from 'preact';
import { useCallback, useLayoutEffect, useRef, useState } from 'preact/hooks';

/** Rows rendered beyond each edge of the visible part, in pixels. */
const OVERSCAN_PX = 400;
/** The height reckoned for a row before any row was measured. */
const FIRST_GUESS_PX = 96;
/** The least height counted for a row not yet measured when choosing which
 *  rows to render: a pass over rows of unknown height (after a search opened
 *  tool rows, say) renders few and adds more once they are measured, rather
 *  than rendering many that turn out to be tall. */
const UNSEEN_PX = 240;

export interface RowTarget {
  index: number;
}

export interface VirtualRowsProps<T> {
  items: readonly T[];
  keyOf: (item: T) => string;
  render: (item: T, index: number) => ComponentChildren;
  /** The element that scrolls (an ancestor of the list). */
  scroller: RefObject<HTMLElement>;
  /** A row to bring into view; each new object is one request. */
  target?: RowTarget | null;
  /** Extra classes of a row's wrapper. */
  rowClass?: (item: T, index: number) => string;
}

interface View {
  /** The scroller's visible part in the list's coordinates. */
  top: number;
  height: number;
  /** Whether the page has layout at all. */
  laidOut: boolean;
}

/** The first index whose row ends below `y` (offsets: n + 1 ascending tops). */
function rowAt(offsets: readonly number[], y: number): number {
  let lo = 0;
  let hi = offsets.length - 2;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (offsets[mid + 1] <= y) lo = mid + 1;
    else hi = mid;
  }
  return Math.max(0, lo);
}

export function VirtualRows<T>({ items, keyOf, render, scroller, target, rowClass }: VirtualRowsProps<T>) {
  const list = useRef<HTMLDivElement>(null);
  const heights = useRef(new Map<string, number>());
  const measured = useRef({ sum: 0, count: 0 });
  // Until the first reading, the list is taken to start at the top of a
  // window-high scroller.
  const [view, setView] = useState<View>(() => ({ top: 0, height: window.innerHeight || 800, laidOut: true }));
  const [, setVersion] = useState(0);
  const pending = useRef<RowTarget | null>(null);
  const lastTarget = useRef<RowTarget | null>(null);
  const observer = useRef<ResizeObserver | null>(null);
  const observed = useRef(new Set<Element>());

  if (target !== lastTarget.current) {
    lastTarget.current = target ?? null;
    pending.current = target && target.index >= 0 ? target : null;
  }

  const guess = measured.current.count > 0 ? measured.current.sum / measured.current.count : FIRST_GUESS_PX;
  const keys = items.map(keyOf);
  const offsets = new Array<number>(items.length + 1);
  offsets[0] = 0;
  for (let i = 0; i < items.length; i++) offsets[i + 1] = offsets[i] + (heights.current.get(keys[i]) ?? guess);

  let first = 0;
  let last = items.length;
  if (view.laidOut && items.length > 0) {
    first = rowAt(offsets, Math.max(0, view.top - OVERSCAN_PX));
    const bottom = view.top + view.height + OVERSCAN_PX;
    last = first;
    for (let y = offsets[first]; last < items.length && y < bottom; last++) {
      y += heights.current.get(keys[last]) ?? Math.max(guess, UNSEEN_PX);
    }
    const wanted = pending.current?.index;
    if (wanted !== undefined && wanted < items.length && (wanted < first || wanted >= last)) {
      // Render the target's neighbourhood, so that it can be scrolled to.
      first = rowAt(offsets, Math.max(0, offsets[wanted] - OVERSCAN_PX));
      last = Math.min(items.length, rowAt(offsets, offsets[wanted] + view.height + OVERSCAN_PX) + 1);
    }
  }

  // What the scroller shows, read after layout and after every scroll.
  const readView = useCallback(() => {
    const el = scroller.current;
    const own = list.current;
    if (!el || !own) return;
    const laidOut = el.clientHeight > 0;
    const top = el.scrollTop - (own.getBoundingClientRect().top - el.getBoundingClientRect().top + el.scrollTop);
    const height = el.clientHeight;
    setView((v) => (v.top === top && v.height === height && v.laidOut === laidOut ? v : { top, height, laidOut }));
  }, [scroller]);

  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    let frame = 0;
    const onScroll = () => {
      if (frame === 0) frame = requestAnimationFrame(() => ((frame = 0), readView()));
    };
    el.addEventListener('scroll', onScroll, { passive: true });
    const resize = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(() => readView());
    resize?.observe(el);
    observer.current =
      typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(() => setVersion((n) => n + 1));
    return () => {
      el.removeEventListener('scroll', onScroll);
      if (frame !== 0) cancelAnimationFrame(frame);
      resize?.disconnect();
      observer.current?.disconnect();
      observer.current = null;
      observed.current.clear();
    };
  }, [scroller, readView]);

  // After each render: measure the rendered rows, keep the reading position,
  // follow the rows' sizes and bring a requested row into view. It renders
  // again only when a height changed, so the passes end once the rendered
  // rows' heights hold.
  // eslint-disable-next-line react-hooks/exhaustive-deps -- runs after every render on purpose: any render may change what is in the page
  useLayoutEffect(() => {
    const own = list.current;
    const el = scroller.current;
    if (!own || !el) return;
    let changed = false;
    let above = 0;
    const viewTop = view.top;
    const present = new Set<Element>();
    for (const child of Array.from(own.children) as HTMLElement[]) {
      const index = Number(child.dataset.index);
      const key = keys[index];
      if (key === undefined) continue;
      present.add(child);
      const h = child.offsetHeight;
      const old = heights.current.get(key);
      if (old === h) continue;
      const reckoned = old ?? guess;
      if (old === undefined) {
        measured.current.sum += h;
        measured.current.count++;
      } else {
        measured.current.sum += h - old;
      }
      heights.current.set(key, h);
      changed = true;
      if (view.laidOut && offsets[index] + reckoned <= viewTop) above += h - reckoned;
    }
    const watch = observer.current;
    if (watch) {
      for (const child of observed.current) if (!present.has(child)) watch.unobserve(child);
      for (const child of present) if (!observed.current.has(child)) watch.observe(child);
      observed.current = present;
    }
    if (above !== 0 && pending.current === null) el.scrollTop += above;

    const wanted = pending.current;
    if (wanted && view.laidOut) {
      const row = own.querySelector<HTMLElement>(`:scope > [data-index="${wanted.index}"]`);
      if (row) {
        row.scrollIntoView({ block: 'start' });
        pending.current = null;
      }
    }
    readView();
    if (changed) setVersion((n) => n + 1);
  });

  const shown: ComponentChildren[] = [];
  for (let i = first; i < last; i++) {
    const item = items[i];
    const extra = rowClass ? rowClass(item, i) : '';
    shown.push(
      <div key={keys[i]} class={extra ? `vrow ${extra}` : 'vrow'} data-index={i}>
        {render(item, i)}
      </div>,
    );
  }
  // The padding reaches the element through the CSSOM, which the page's policy allows.
  return (
    <div
      class="vrows"
      ref={list}
      style={{ paddingTop: `${offsets[first]}px`, paddingBottom: `${offsets[items.length] - offsets[last]}px` }}
    >
      {shown}
    </div>
  );
}
