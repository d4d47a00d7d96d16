// A long list of rows of different heights in a scrolling element, of which
// only the rows near the visible part are in the page: the others are
// stood in for by the list's top and bottom padding, computed from the
// heights of rows already seen (measured, and followed by a ResizeObserver
// while they are in the page) and, for rows not yet seen, an estimate of
// each row's own (`estimate`, from its text), so that the scroll bar's
// length stands for the whole list and does not change much as rows are
// measured.
//
// The reading position holds (the scroller has `overflow-anchor: none`): the
// first row in view is the anchor, and when it moves within the list
// (a row above it was measured, or changed its height) the scroll position
// moves by as much. A view at the list's end stays at its end while rows
// are measured for the first time, so one End (the key, or the scroll bar
// dragged down) shows the last row.
//
// `target` brings a row into view: its top under the scroller's sticky
// toolbar (through the rows' scroll-margin-top), or with `end` the list's
// end; with `reveal`, an element inside the row (a selector) is then
// brought into view as well, only as far as needed. A new object asks
// again. Without layout (a scroller of no height, as in jsdom) every row is
// rendered.
//
//   VirtualRows({items, keyOf, render, scroller, estimate, target, rowClass})

import type { ComponentChildren, RefObject } from 'preact';
import { useCallback, useLayoutEffect, useRef, useState } from 'preact/hooks';

/** Rows rendered beyond each edge of the visible part, in pixels. */
const OVERSCAN_PX = 400;
/** The height reckoned for a row without an estimate. */
const DEFAULT_PX = 96;

export interface RowTarget {
  index: number;
  /** The list's end instead of the row's top. */
  end?: boolean;
  /** A selector of an element in the row to bring into view after the row
   *  (`block: 'nearest'`). */
  reveal?: string;
  /** Only the `reveal` element, the row itself not scrolled to the top. */
  revealOnly?: boolean;
}

export interface VirtualRowsProps<T> {
  items: readonly T[];
  keyOf: (item: T) => string;
  render: (item: T, index: number) => ComponentChildren;
  /** The element that scrolls (an ancestor of the list). */
  scroller: RefObject<HTMLElement>;
  /** The height reckoned for a row not yet measured, given the list's width;
   *  asked once per key and width. */
  estimate?: (item: T, width: number) => number;
  /** A row to bring into view; each new object is one request. */
  target?: RowTarget | null;
  /** Extra classes of a row's wrapper. */
  rowClass?: (item: T, index: number) => string;
}

interface View {
  /** The scroller's visible part in the list's coordinates. */
  top: number;
  height: number;
  width: number;
  /** Whether the page has layout at all. */
  laidOut: boolean;
}

/** The first index whose row ends below `y` (offsets: n + 1 ascending tops). */
export function rowAt(offsets: readonly number[], y: number): number {
  let lo = 0;
  let hi = offsets.length - 2;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (offsets[mid + 1] <= y) lo = mid + 1;
    else hi = mid;
  }
  return Math.max(0, lo);
}

/** The range [first, last) of rows to render for a view from `top` of
 *  `height` pixels, with `overscan` pixels beyond each edge. */
export function rowsFor(offsets: readonly number[], top: number, height: number, overscan: number): [number, number] {
  const n = offsets.length - 1;
  if (n <= 0) return [0, 0];
  const first = rowAt(offsets, Math.max(0, top - overscan));
  const last = Math.min(n, rowAt(offsets, top + height + overscan) + 1);
  return [first, Math.max(last, first + 1)];
}

export function VirtualRows<T>({ items, keyOf, render, scroller, estimate, target, rowClass }: VirtualRowsProps<T>) {
  const list = useRef<HTMLDivElement>(null);
  const heights = useRef(new Map<string, number>());
  // Until the first reading, the list is taken to start at the top of a
  // window-high scroller.
  const [view, setView] = useState<View>(() => ({
    top: 0,
    height: window.innerHeight || 800,
    width: 0,
    laidOut: true,
  }));
  const [, setVersion] = useState(0);
  const pending = useRef<RowTarget | null>(null);
  const lastTarget = useRef<RowTarget | null>(null);
  const observer = useRef<ResizeObserver | null>(null);
  const observed = useRef(new Set<Element>());
  // The first row in view and its top in the list, as last seen.
  const anchor = useRef<{ key: string; top: number } | null>(null);
  // Whether the view shows the list's end (kept there while rows are measured).
  const atEnd = useRef(false);

  if (target !== lastTarget.current) {
    lastTarget.current = target ?? null;
    pending.current = target && target.index >= 0 ? target : null;
  }

  // Estimates, made once per row key and width (a row whose height depends
  // on more than its item has that in its key); none before the first
  // reading of the width.
  const guesses = useRef({ width: -1, of: new Map<string, number>() });
  if (guesses.current.width !== view.width) guesses.current = { width: view.width, of: new Map() };
  const guessOf = (item: T, key: string) => {
    if (!estimate || view.width === 0) return DEFAULT_PX;
    let h = guesses.current.of.get(key);
    if (h === undefined) {
      h = estimate(item, view.width);
      guesses.current.of.set(key, h);
    }
    return h;
  };
  const keys = items.map(keyOf);
  const offsets = new Array<number>(items.length + 1);
  offsets[0] = 0;
  for (let i = 0; i < items.length; i++) {
    offsets[i + 1] = offsets[i] + (heights.current.get(keys[i]) ?? guessOf(items[i], keys[i]));
  }
  const total = offsets[items.length];

  let first = 0;
  let last = items.length;
  if (view.laidOut && items.length > 0) {
    const wanted = pending.current;
    if (wanted?.end) {
      first = rowsFor(offsets, total - view.height, view.height, OVERSCAN_PX)[0];
      last = items.length;
    } else if (wanted && wanted.index < items.length && !wanted.revealOnly) {
      // Render the target's neighbourhood, so that it can be scrolled to.
      [first, last] = rowsFor(offsets, offsets[wanted.index], view.height, OVERSCAN_PX);
    } else {
      [first, last] = rowsFor(offsets, view.top, view.height, OVERSCAN_PX);
      if (wanted && wanted.index < items.length) {
        first = Math.min(first, wanted.index);
        last = Math.max(last, wanted.index + 1);
      }
    }
  }

  const keysRef = useRef(keys);
  keysRef.current = keys;

  // What the scroller shows, read after layout and after every scroll; the
  // anchor is the first row in view.
  const readView = useCallback(() => {
    const el = scroller.current;
    const own = list.current;
    if (!el || !own) return;
    const laidOut = el.clientHeight > 0;
    const listTop = own.getBoundingClientRect().top;
    const top = el.getBoundingClientRect().top - listTop;
    const height = el.clientHeight;
    const width = own.clientWidth;
    atEnd.current =
      laidOut && el.scrollHeight > el.clientHeight && el.scrollTop + el.clientHeight >= el.scrollHeight - 1;
    anchor.current = null;
    for (const child of Array.from(own.children) as HTMLElement[]) {
      const r = child.getBoundingClientRect();
      if (r.bottom - listTop > top) {
        const key = keysRef.current[Number(child.dataset.index)];
        if (key !== undefined) anchor.current = { key, top: r.top - listTop };
        break;
      }
    }
    setView((v) =>
      v.top === top && v.height === height && v.width === width && v.laidOut === laidOut
        ? v
        : { top, height, width, laidOut },
    );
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
    let firstSeen = false;
    const present = new Set<Element>();
    const listTop = own.getBoundingClientRect().top;
    let anchorNow: number | null = null;
    for (const child of Array.from(own.children) as HTMLElement[]) {
      const index = Number(child.dataset.index);
      const key = keys[index];
      if (key === undefined) continue;
      present.add(child);
      if (anchor.current && key === anchor.current.key) anchorNow = child.getBoundingClientRect().top - listTop;
      const h = child.offsetHeight;
      const old = heights.current.get(key);
      if (old === h) continue;
      if (old === undefined) firstSeen = true;
      heights.current.set(key, h);
      changed = true;
    }
    const watch = observer.current;
    if (watch) {
      for (const child of observed.current) if (!present.has(child)) watch.unobserve(child);
      for (const child of present) if (!observed.current.has(child)) watch.observe(child);
      observed.current = present;
    }

    const wanted = pending.current;
    if (wanted && view.laidOut) {
      if (wanted.end) {
        el.scrollTop = el.scrollHeight;
        atEnd.current = true;
        pending.current = null;
      } else {
        const row = own.querySelector<HTMLElement>(`:scope > [data-index="${wanted.index}"]`);
        if (row) {
          if (!wanted.revealOnly) row.scrollIntoView({ block: 'start' });
          const inner = wanted.reveal ? row.querySelector<HTMLElement>(wanted.reveal) : null;
          if (inner) revealIn(inner, el);
          pending.current = null;
        }
      }
    } else if (view.laidOut) {
      if (atEnd.current && firstSeen) el.scrollTop = el.scrollHeight;
      else if (anchor.current && anchorNow !== null && anchorNow !== anchor.current.top) {
        // The first row in view moved within the list: the view moves with it.
        el.scrollTop += anchorNow - anchor.current.top;
      }
    }
    const wasAtEnd = atEnd.current;
    readView();
    // Rows still to be measured at the end keep it there.
    if (wasAtEnd && changed) atEnd.current = true;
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
      style={{ paddingTop: `${offsets[first]}px`, paddingBottom: `${total - offsets[last]}px` }}
    >
      {shown}
    </div>
  );
}

/** Brings `inner` into the scroller's view as far as needed, below its
 *  sticky toolbar (the rows' scroll margin), scrolling boxes between the
 *  two (a tool output's own box) as well. */
function revealIn(inner: HTMLElement, scroller: HTMLElement) {
  for (let box = inner.parentElement; box && box !== scroller; box = box.parentElement) {
    if (box.scrollHeight <= box.clientHeight + 1) continue;
    const b = box.getBoundingClientRect();
    const r = inner.getBoundingClientRect();
    if (r.top < b.top || r.bottom > b.bottom) box.scrollTop += r.top - b.top - (box.clientHeight - r.height) / 2;
  }
  const s = scroller.getBoundingClientRect();
  const r = inner.getBoundingClientRect();
  const margin = 60;
  if (r.top < s.top + margin) scroller.scrollTop += r.top - s.top - margin;
  else if (r.bottom > s.bottom) scroller.scrollTop += r.bottom - s.bottom + 24;
}
