// @vitest-environment jsdom
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setBackendForTesting, type SessionItem } from '../../bridge';
import { DEFAULT_FILTERS } from '../../filters';
import { SessionsView } from './SessionsView';
import { PAGE_RETRY_MS } from './useSessionList';

/** A stand-in for the browser's observer: the test says when the sentinel is in view. */
class FakeObserver {
  static live: FakeObserver[] = [];
  constructor(private readonly callback: IntersectionObserverCallback) {
    FakeObserver.live.push(this);
  }
  observe(): void {}
  disconnect(): void {
    FakeObserver.live = FakeObserver.live.filter((o) => o !== this);
  }
  inView(): void {
    this.callback([{ isIntersecting: true } as IntersectionObserverEntry], this as unknown as IntersectionObserver);
  }
}

function session(n: number): SessionItem {
  return {
    id: `s${n}`,
    tool: 'claude_code',
    title: `Session ${n}`,
    project: null,
    model: null,
    started: Date.now() - n * 60000,
    ended: Date.now() - n * 60000,
    requests: 1,
    tokens: 10,
    cost_usd: 0.01,
    git_branch: null,
    subagents: [],
  };
}

const range = (from: number, to: number) => Array.from({ length: to - from + 1 }, (_, i) => session(from + i));

type Answer = { total: number; items: SessionItem[] } | Error;

const root = document.createElement('div');
let pages: Map<number, Answer>;
let requests: number[];

beforeEach(() => {
  vi.useFakeTimers();
  vi.stubGlobal('IntersectionObserver', FakeObserver);
  FakeObserver.live = [];
  requests = [];
  pages = new Map();
  setBackendForTesting({
    invoke: async (command, args) => {
      if (command === 'list_sessions' && args.limit === 40) {
        const offset = args.offset as number;
        requests.push(offset);
        const answer = pages.get(offset) ?? { total: 0, items: [] };
        if (answer instanceof Error) throw answer.message;
        return answer;
      }
      if (command === 'list_sessions') return { total: 0, items: [] };
      return { sessions: 0, cost_usd: null, requests: 0 };
    },
    listen: async () => 1,
    unlisten: () => undefined,
  });
});

afterEach(() => {
  act(() => render(null, root));
  setBackendForTesting(null);
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

const settle = (ms = 0) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
const titles = () => [...root.querySelectorAll('.session-item .session-title')].map((e) => e.textContent);

async function show(): Promise<void> {
  act(() => render(<SessionsView filters={DEFAULT_FILTERS} tick="1-0" />, root));
  await settle();
}

describe('paging', () => {
  it('never lists a session twice when a page comes back shifted', async () => {
    pages.set(0, { total: 42, items: range(1, 40) });
    // A new session committed before the second request pushes s40 onto the next page.
    pages.set(40, { total: 43, items: range(40, 42) });
    await show();
    expect(titles()).toHaveLength(40);
    expect(root.querySelector('.session-sentinel')!.textContent).toBe('Loading more');
    expect(FakeObserver.live).toHaveLength(1);
    FakeObserver.live[0].inView();
    await settle();
    expect(requests).toEqual([0, 40]);
    expect(titles()).toEqual(range(1, 42).map((s) => s.title));
    // The next offset counts the places consumed: nothing more to ask for.
    expect(FakeObserver.live).toHaveLength(0);
    expect(root.querySelector('.session-sentinel')!.textContent).toBe('');
  });

  it('stops asking when a further page comes back empty', async () => {
    pages.set(0, { total: 41, items: range(1, 40) });
    pages.set(40, { total: 41, items: [] });
    await show();
    FakeObserver.live[0].inView();
    await settle();
    expect(requests).toEqual([0, 40]);
    expect(FakeObserver.live).toHaveLength(0);
  });

  it('after a failed further page, waits before asking again and shows nothing', async () => {
    pages.set(0, { total: 41, items: range(1, 40) });
    pages.set(40, new Error("Ambrel's local data couldn't be read."));
    await show();
    FakeObserver.live[0].inView();
    await settle();
    expect(requests).toEqual([0, 40]);
    expect(root.querySelector('[role="alert"]')).toBeNull();
    expect(titles()).toHaveLength(40);
    expect(FakeObserver.live).toHaveLength(0);
    await settle(PAGE_RETRY_MS - 1);
    expect(FakeObserver.live).toHaveLength(0);
    pages.set(40, { total: 41, items: range(41, 41) });
    await settle(1);
    FakeObserver.live[0].inView();
    await settle();
    expect(requests).toEqual([0, 40, 40]);
    expect(titles()).toHaveLength(41);
  });

  it("a failed first page shows the notice with the command's text", async () => {
    pages.set(0, new Error('The date range is empty.'));
    await show();
    const alert = root.querySelector('[role="alert"]')!;
    expect(alert.textContent).toBe("Couldn't load sessionsThe date range is empty.");
  });
});

describe('day headers', () => {
  /** Session n, started n minutes before 16:00 `daysAgo` days before 11 Mar 2026. */
  const on = (daysAgo: number, n: number): SessionItem => ({
    ...session(n),
    started: new Date(2026, 2, 11 - daysAgo, 16, 0).getTime() - n * 60000,
  });

  /** Each wrapper of the list: its header (null for none) and its sessions' titles and places. */
  const layout = () =>
    [...root.querySelectorAll('.session-day, .session-list-area > .session-group')].map((wrapper) => ({
      header: [...wrapper.querySelectorAll('.day-header')].map((h) => h.textContent).join('|') || null,
      sessions: [...wrapper.querySelectorAll('.session-item')].map(
        (e) => `${e.getAttribute('data-root')}:${e.querySelector('.session-title')!.textContent}`,
      ),
    }));

  beforeEach(() => {
    vi.setSystemTime(new Date(2026, 2, 11, 16, 0));
    pages.set(0, { total: 42, items: [on(0, 1), on(0, 2), ...Array.from({ length: 38 }, (_, i) => on(1, 3 + i))] });
    // Shifted by one: s40 comes again, then the rest of yesterday and a day before.
    pages.set(40, { total: 43, items: [on(1, 40), on(1, 41), on(2, 42)] });
  });

  it("puts each day's header and all of that day's sessions in one wrapper, across pages", async () => {
    await show();
    FakeObserver.live[0].inView();
    await settle();
    const place = (n: number) => `${n - 1}:Session ${n}`;
    const places = (from: number, to: number) => Array.from({ length: to - from + 1 }, (_, i) => place(from + i));
    expect(layout()).toEqual([
      { header: 'Today', sessions: places(1, 2) },
      { header: 'Yesterday', sessions: places(3, 41) },
      { header: '9 Mar', sessions: places(42, 42) },
    ]);
    for (const day of root.querySelectorAll('.session-day'))
      expect(day.firstElementChild!.matches('h3.day-header')).toBe(true);
  });

  it('shows no header and no day wrapper in the cost sort', async () => {
    await show();
    const cost = [...root.querySelectorAll<HTMLButtonElement>('[role="radio"]')].find((b) => b.textContent === 'Cost')!;
    act(() => cost.click());
    await settle();
    expect(requests).toEqual([0, 0]);
    expect(root.querySelectorAll('.day-header, .session-day')).toHaveLength(0);
    expect(layout().map((w) => w.header)).toEqual(Array(40).fill(null));
    expect(titles()).toEqual(range(1, 40).map((s) => s.title));
  });
});

describe('search', () => {
  it('asks once, 200 ms after the last keystroke, with the trimmed text', async () => {
    pages.set(0, { total: 1, items: range(1, 1) });
    await show();
    const box = root.querySelector<HTMLInputElement>('input[type="search"]')!;
    for (const text of ['r', 're', 're ', ' re t']) {
      box.value = text;
      act(() => void box.dispatchEvent(new Event('input', { bubbles: true })));
      await settle(150);
    }
    expect(requests).toEqual([0]);
    await settle(50);
    expect(requests).toEqual([0, 0]);
  });
});

describe('while another range loads', () => {
  // Today: two sessions, the costliest "Today's top". The last 7 days: five, "Week's top".
  const answers = (week: boolean) => ({
    page: week ? { total: 5, items: range(3, 7) } : { total: 2, items: range(1, 2) },
    top: { total: 1, items: [{ ...session(week ? 7 : 1), title: week ? "Week's top" : "Today's top" }] },
    figures: { sessions: week ? 5 : 2, cost_usd: 1, requests: 9 },
  });
  // Each command answers after its own delay: the summary's figures first, the list last.
  function delayedBackend() {
    setBackendForTesting({
      invoke: (command, args) => {
        const filter = args.filter as { from: number; to: number };
        const a = answers(filter.to - filter.from > 86_400_000);
        const [value, delay] =
          command === 'stats_overview' ? [a.figures, 10] : args.limit === 3 ? [a.top, 30] : [a.page, 60];
        return new Promise((ok) => setTimeout(() => ok(value), delay));
      },
      listen: async () => 1,
      unlisten: () => undefined,
    });
  }
  const view = (r: 'today' | '7d') => <SessionsView filters={{ ...DEFAULT_FILTERS, range: r }} tick="1-0" />;
  const text = (selector: string) => root.querySelector(selector)?.textContent ?? null;

  it('shows each pane for one range at a time and marks the one that keeps the old range', async () => {
    delayedBackend();
    act(() => render(view('today'), root));
    await settle(100);
    expect([text('.summary-label'), text('.expensive-title'), text('.session-count')]).toEqual([
      'Today',
      "Today's top",
      '2 sessions',
    ]);
    act(() => render(view('7d'), root));
    const summaries = new Set<string>();
    for (let t = 0; t < 100; t += 5) {
      await settle(5);
      // The summary's label, figures and most expensive sessions are of one range.
      const label = text('.summary-label')!;
      const top = text('.expensive-title');
      const figures = text('.summary-text strong');
      if (label.startsWith('Today')) {
        expect([top, figures]).toEqual(["Today's top", '2 sessions']);
        expect(label).toBe('TodayLoading last 7 days…');
      } else {
        expect([label, top, figures]).toEqual(['Last 7 days', "Week's top", '5 sessions']);
      }
      summaries.add(label);
      // The list keeps today's rows only dimmed, with its count saying it loads.
      const area = root.querySelector('.session-list-area')!;
      if (titles().length === 2) {
        expect(area.classList.contains('stale')).toBe(true);
        expect(text('.session-count')).toBe('2 sessionsLoading…');
      } else {
        expect(titles()).toHaveLength(5);
        expect(area.classList.contains('stale')).toBe(false);
        expect(text('.session-count')).toBe('5 sessions');
      }
    }
    // Both states were seen: the old range marked loading, then the new one.
    expect(summaries).toEqual(new Set(['TodayLoading last 7 days…', 'Last 7 days']));
    expect(titles()).toHaveLength(5);
  });
});

describe("the minute's tick", () => {
  it('changes nothing in the page within a day, with and without a further page', async () => {
    for (const [total, sentinel] of [
      [3, ''],
      [45, 'Loading more'],
    ] as const) {
      vi.setSystemTime(new Date(2026, 11, 14, 9, 41, 30));
      pages.set(0, { total, items: range(1, 3) });
      await show();
      expect(root.querySelector('.session-sentinel')!.textContent).toBe(sentinel);
      const seen: string[] = [];
      const watch = new MutationObserver((records) =>
        seen.push(
          ...records.map(
            (r) => `${r.type} ${r.target.parentElement?.className} ${JSON.stringify(r.target.textContent)}`,
          ),
        ),
      );
      watch.observe(root, { subtree: true, childList: true, attributes: true, characterData: true });
      // Past the next minute's start: the list renders again for the new time.
      await settle(31000);
      watch.disconnect();
      expect(seen).toEqual([]);
      act(() => render(null, root));
    }
  });
});
