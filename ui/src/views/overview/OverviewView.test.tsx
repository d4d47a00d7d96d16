// @vitest-environment jsdom
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  setBackendForTesting,
  type AppState,
  type LimitRow,
  type ModelRow,
  type OverviewAnswer,
  type ProjectRow,
} from '../../bridge';
import { localDayStart, type UiFilters } from '../../filters';
import { mount, settle, unmountAll } from '../../testing/render';
import { OverviewView } from './OverviewView';

let root: HTMLElement;

afterEach(() => {
  unmountAll();
  setBackendForTesting(null);
});

const HOUR = 3_600_000;

function overview(o: Partial<OverviewAnswer> = {}): OverviewAnswer {
  const start = new Date(2026, 5, 10).getTime();
  return {
    cost_usd: 12.5,
    unpriced_tokens: 0,
    tokens: { input: 1000, output: 500, cache_read: 8000, cache_write: 500, reasoning: 0 },
    sessions: 4,
    requests: 30,
    active_hours: 5,
    bucket: 'hour',
    buckets: [0, 1, 2].map((i) => ({
      start: start + i * HOUR,
      cost_usd: 1,
      tokens: 10,
      requests: 1,
      by_tool: { claude_code: 0.5, codex: 0.5 },
    })),
    by_tool: [
      { tool: 'codex', cost_usd: 2.5, tokens: 400, sessions: 1, requests: 10, active_hours: 2, cache_read: 600 },
      { tool: 'claude_code', cost_usd: 10, tokens: 1600, sessions: 3, requests: 20, active_hours: 4, cache_read: 7400 },
    ],
    tools_detected: ['claude_code', 'codex'],
    tools_last_active: { claude_code: Date.now() - 5 * 60_000, codex: Date.now() - 2 * HOUR },
    ...o,
  };
}

interface Backend {
  current?: OverviewAnswer | string;
  previous?: OverviewAnswer | string;
  models?: ModelRow[] | string;
  projects?: ProjectRow[] | string;
  limits?: LimitRow[] | string;
}

const calls: [string, Record<string, unknown>][] = [];

function backend(b: Backend) {
  calls.length = 0;
  const answer = (v: unknown) => (typeof v === 'string' ? Promise.reject(v) : Promise.resolve(v));
  setBackendForTesting({
    invoke: (command, args) => {
      calls.push([command, args]);
      if (command === 'stats_overview') {
        // The previous window of "today" ends before today began.
        const isPrevious = (args.filter as { to: number }).to <= localDayStart(Date.now());
        return answer(isPrevious ? (b.previous ?? overview()) : (b.current ?? overview()));
      }
      if (command === 'stats_models') return answer(b.models ?? []);
      if (command === 'stats_projects') return answer(b.projects ?? []);
      if (command === 'usage_limits') return answer(b.limits ?? []);
      return Promise.resolve(null);
    },
    listen: () => Promise.resolve(1),
    unlisten: () => undefined,
  });
}

const STATE = {
  phase: 'idle',
  error: null,
  next_retry_at: null,
  backfill_done: 0,
  backfill_total: 0,
  account: { email: 'a@b.c', name: 'Dana Kim', workspace_id: 'w', workspace_name: 'Acme' },
  tools: [{ tool: 'cursor', detected: true }],
  last_sync_at: 1,
} as unknown as AppState;

async function show(b: Backend, o: { state?: Partial<AppState>; filters?: Partial<UiFilters> } = {}) {
  backend(b);
  const setFilters = vi.fn();
  const go = vi.fn();
  const filters: UiFilters = { tool: null, range: 'today', project: null, ...o.filters };
  root = mount(
    <OverviewView state={{ ...STATE, ...o.state }} filters={filters} setFilters={setFilters} go={go} tick="1-0" />,
  );
  await settle();
  return { setFilters, go };
}

const figure = (id: string) => root.querySelector(`[data-testid="${id}"]`)!;
const text = (selector: string) => root.querySelector(selector)?.textContent ?? null;

describe('overview', () => {
  it('asks the four statistics of the same window and the previous one, and the limits', async () => {
    await show({});
    const names = calls.map(([c]) => c).sort();
    expect(names).toEqual(['stats_models', 'stats_overview', 'stats_overview', 'stats_projects', 'usage_limits']);
    const filters = calls
      .filter(([c]) => c === 'stats_overview')
      .map(([, a]) => a.filter as { from: number; to: number });
    const [current, previous] = filters;
    expect(current.from).toBe(localDayStart(current.to));
    expect(previous).toEqual({
      tool: null,
      project: null,
      from: localDayStart(current.to, 1),
      to: localDayStart(current.to, 1) + (current.to - current.from),
    });
    const shown = JSON.parse(root.querySelector('.overview')!.getAttribute('data-filter')!);
    expect(shown).toEqual(filters[0]);
    expect(root.querySelector('.overview')!.getAttribute('aria-busy')).toBe('false');
  });

  it('greets by the first name and shows the headline figures with their raw values', async () => {
    await show({ previous: overview({ cost_usd: 10, sessions: 2 }) });
    expect(text('.greeting h1')).toMatch(/^(Working late|Good morning|Good afternoon|Good evening), Dana$/);
    expect(text('.hero-label')).toBe('Spent today');
    expect(figure('overview-spend').textContent).toBe('$12.50');
    expect(figure('overview-spend').getAttribute('data-value')).toBe('12.5');
    expect(text('.hero .delta')).toBe('+25%vs same time yesterday');
    expect(root.querySelector('.hero .delta')!.getAttribute('title')).toBe('$10.00 same time yesterday');
    expect(figure('overview-tokens').textContent).toBe('10K');
    // The overview's token figures count cache reads, unlike the other views': the label says so.
    expect(figure('overview-tokens').parentElement!.querySelector('.figure-label')!.textContent).toBe(
      'Tokens incl. cache reads',
    );
    expect(figure('overview-tokens').getAttribute('data-value')).toBe('10000');
    expect(figure('overview-sessions').getAttribute('data-value')).toBe('4');
    expect(figure('overview-requests').textContent).toBe('30');
    expect(figure('overview-active-hours').textContent).toBe('5');
    expect([...root.querySelectorAll('.figure-sub')].map((e) => e.textContent)).toEqual([
      '80% from cache',
      '2 same time yesterday',
      '8 per session',
      '$2.50 an hour',
    ]);
    expect(root.querySelector('.figure')!.getAttribute('title')).toBe(
      'Input 1,000\nOutput 500\nCache read 8,000\nCache write 500',
    );
    expect([...root.querySelectorAll('.spend-legend li')].map((e) => e.textContent)).toEqual([
      'Claude Code$10.00',
      'Codex$2.50',
    ]);
  });

  it('shows "No price" for unpriced usage, with the footnote', async () => {
    await show({ current: overview({ cost_usd: null, unpriced_tokens: 12345, by_tool: [] }) });
    expect(figure('overview-spend').textContent).toBe('No price');
    expect(figure('overview-spend').getAttribute('data-value')).toBe('');
    expect(text('.footnote')).toBe("12.3K tokens came from models without a known price, so they aren't in the cost.");
    expect(root.querySelector('.spend-split')).toBeNull();
  });

  it('shows $0.00 and "Same as" for an empty range and an empty previous one', async () => {
    const empty = overview({
      cost_usd: 0,
      tokens: { input: 0, output: 0, cache_read: 0, cache_write: 0, reasoning: 0 },
      sessions: 0,
      requests: 0,
      active_hours: 0,
      by_tool: [],
      tools_detected: [],
    });
    await show({ current: empty, previous: empty });
    expect(figure('overview-spend').textContent).toBe('$0.00');
    expect(text('.hero .delta')).toBe('Same as same time yesterday');
    expect(root.querySelectorAll('.figure-sub')).toHaveLength(1);
    expect(text('.top-models .card-empty')).toBe('No models used today.');
    expect(text('.top-projects .card-empty')).toBe('No projects in this range.');
  });

  it("replaces the hero, chart and tool cards by a notice when the usage can't be read", async () => {
    await show({ current: "Ambrel's local data couldn't be read.", models: 'x', projects: 'x' });
    expect(text('[role="alert"] .banner-title')).toBe("Couldn't read your local usage");
    expect(text('[role="alert"] .banner-body')).toBe("Ambrel's local data couldn't be read.");
    expect(root.querySelector('.hero')).toBeNull();
    expect(root.querySelector('.chart-card')).toBeNull();
    expect(root.querySelector('.by-tool')).toBeNull();
    expect(text('.top-models .card-empty')).toBe("Couldn't read model usage.");
    expect(text('.top-projects .card-empty')).toBe("Couldn't read project usage.");
  });

  it('leaves out the change badges without a previous answer', async () => {
    await show({ previous: 'x' });
    expect(root.querySelector('.hero .delta')).toBeNull();
    expect([...root.querySelectorAll('.figure-sub')].map((e) => e.textContent)).not.toContain('2 same time yesterday');
  });

  it("shows a card per tool found, in order, and opens a tool's sessions", async () => {
    const { setFilters, go } = await show({
      models: [
        { model: 'claude-opus-4-1-20250805', tool: 'claude_code', cost_usd: 6, tokens: 100, requests: 1, share: 0.48 },
        { model: 'gpt-5-codex', tool: 'codex', cost_usd: null, tokens: 100, requests: 1, share: 0.004 },
      ],
    });
    const cards = [...root.querySelectorAll('.tool-card')];
    expect(cards.map((c) => c.getAttribute('data-tool'))).toEqual(['claude_code', 'codex', 'cursor']);
    expect(text('.by-tool .section-title .muted')).toBe('3 on this computer');
    const claude = cards[0];
    expect(claude.querySelector('.tool-card-amount')!.textContent).toBe('$10.00');
    expect(claude.querySelector('.tool-card-model')!.textContent).toBe('Top modelClaude Opus 4.160%');
    expect(claude.querySelectorAll('.tool-card-figures dt')[2].textContent).toBe('Tokens incl. cache reads');
    expect([...claude.querySelectorAll('.tool-card-figures dd')].map((e) => e.textContent)).toEqual([
      '3',
      '20',
      '9,000 · 82% cache',
      '4',
    ]);
    expect(cards[2].textContent).toContain(
      "Detected. This tool doesn't keep usage on this computer, so there are no numbers to show.",
    );
    expect(cards[2].querySelector('.tool-card-links')).toBeNull();
    act(() => (cards[1].querySelector('.tool-card-links button') as HTMLElement).click());
    expect(setFilters).toHaveBeenCalledWith({ tool: 'codex', range: 'today', project: null });
    expect(go).toHaveBeenCalledWith('sessions');
  });

  it('tells apart the top models that read alike by their raw names', async () => {
    const row = (model: string, tool: string, cost_usd: number) => ({
      model,
      tool,
      cost_usd,
      tokens: 100,
      requests: 1,
      share: 0.2,
    });
    await show({
      models: [
        row('claude-sonnet-4-5-20250929', 'claude_code', 42.02),
        row('gpt-5-codex', 'codex', 9),
        row('claude-sonnet-4-5@20250929', 'claude_code', 2.34),
        row('claude-sonnet-4-5-20250929', 'cline', 1),
      ],
    });
    const names = [...root.querySelectorAll('.top-models .mini-label')].map((e) =>
      [...e.querySelectorAll('.mini-name, .mini-detail')].map((n) => n.textContent),
    );
    expect(names).toEqual([
      ['Claude Sonnet 4.5', 'claude-sonnet-4-5-20250929'],
      ['GPT-5 Codex'],
      ['Claude Sonnet 4.5', 'claude-sonnet-4-5@20250929'],
      ['Claude Sonnet 4.5'],
    ]);
  });

  it('hides the tool cards with a tool filter and charts that tool alone', async () => {
    await show({ limits: [] }, { filters: { tool: 'codex' } });
    expect(root.querySelector('.by-tool')).toBeNull();
    expect(root.querySelector('.chart-legend')).toBeNull();
    expect((root.querySelector('path.chart-bar') as SVGElement).style.fill).toBe('var(--tool-codex)');
    expect(text('.plan-limits .card-empty')).toBe('No plan limits for this tool.');
  });

  it('leaves the tool cards out when only one tool is on the computer', async () => {
    await show(
      { current: overview({ by_tool: [overview().by_tool[1]], tools_detected: ['claude_code'] }) },
      { state: { tools: [] } },
    );
    expect(root.querySelector('.by-tool')).toBeNull();
  });

  it('lists the top projects by their share of the largest cost; a click filters and opens Sessions', async () => {
    const project = (name: string, cost: number | null, tokens = 10): ProjectRow => ({
      project: name,
      tools: ['codex'],
      cost_usd: cost,
      sessions: 2,
      requests: 1,
      tokens,
      last_active: 0,
    });
    const { setFilters, go } = await show({
      projects: [project('web', 4), project('api', 1), project('docs', null, 25000)],
    });
    const rows = [...root.querySelectorAll('.top-projects .mini-row')] as HTMLElement[];
    expect(rows.map((r) => r.querySelector('.mini-value')!.textContent)).toEqual(['$4.00', '$1.00', '25K tok']);
    expect(rows.map((r) => (r.querySelector('.share-bar > span') as HTMLElement).style.width)).toEqual([
      '100%',
      '25%',
      '0%',
    ]);
    expect(rows[1].getAttribute('title')).toBe('api: 2 sessions');
    act(() => rows[1].click());
    expect(setFilters).toHaveBeenCalledWith({ tool: null, range: 'today', project: 'api' });
    expect(go).toHaveBeenCalledWith('sessions');
  });

  it.each([
    [
      'offline',
      { phase: 'offline', error: "Can't reach Quorvel.", next_retry_at: Date.now() + 150_000 },
      "Can't reach Quorvel",
      "Can't reach Quorvel. Your usage is kept on this computer and retried in 3 min.",
      'Retry now',
      ['sync_now', {}],
    ],
    [
      'attention',
      { phase: 'attention', error: 'Quorvel refused the last upload.' },
      'Upload needs attention',
      'Quorvel refused the last upload.',
      'Retry now',
      ['sync_now', {}],
    ],
    [
      'paused',
      { phase: 'paused' },
      'Syncing is paused',
      'Usage is still recorded on this computer and uploads when you resume.',
      'Resume',
      ['set_paused', { paused: false }],
    ],
  ] as const)('shows the %s notice and its action', async (_name, state, title, body, action, call) => {
    await show({}, { state: state as Partial<AppState> });
    const banner = root.querySelector('.banner')!;
    expect(banner.querySelector('.banner-title')!.textContent).toBe(title);
    expect(banner.querySelector('.banner-body')!.textContent).toBe(body);
    const button = banner.querySelector('button')!;
    expect(button.textContent).toBe(action);
    act(() => button.click());
    await settle();
    expect(calls[calls.length - 1]).toEqual(call);
  });

  it('shows the history import while it runs', async () => {
    await show({}, { state: { backfill_done: 1234, backfill_total: 5000 } });
    expect(text('.history-import-line')).toBe('Importing your history1,234 of 5,000 files');
    const bar = root.querySelector('[role="progressbar"]')!;
    expect(bar.getAttribute('aria-label')).toBe('History import');
    expect(bar.getAttribute('aria-valuenow')).toBe('25');
  });
});

describe('overview while another range loads', () => {
  // Today: Claude Code spent $10, its top model $6 (60 %). The last 7 days:
  // $100 and $73 (73 %). A share of one range's model over the other's tool
  // would read 730 % or 6 %.
  const today = { current: overview(), models: [opus(6)] };
  const week = {
    current: overview({
      cost_usd: 125,
      by_tool: [
        { tool: 'codex', cost_usd: 25, tokens: 400, sessions: 1, requests: 10, active_hours: 2, cache_read: 600 },
        { tool: 'claude_code', cost_usd: 100, tokens: 1600, sessions: 3, requests: 20, active_hours: 4, cache_read: 0 },
      ],
    }),
    models: [opus(73)],
  };
  function opus(cost: number): ModelRow {
    return {
      model: 'claude-opus-4-1-20250805',
      tool: 'claude_code',
      cost_usd: cost,
      tokens: 100,
      requests: 1,
      share: 1,
    };
  }

  // Each command answers after its own delay, so the answers of one range
  // arrive one by one, and an older range's can arrive after a newer one's.
  const DELAYS: Record<string, number> = { stats_models: 10, stats_projects: 40, stats_overview: 80 };

  function delayedBackend(slowFirst: boolean) {
    let asked = 0;
    setBackendForTesting({
      invoke: (command, args) => {
        const from = (args.filter as { from?: number } | undefined)?.from ?? 0;
        // The last 7 days start six days before today.
        const range = from < localDayStart(Date.now(), 1) ? week : today;
        const value =
          command === 'stats_overview'
            ? range.current
            : command === 'stats_models'
              ? range.models
              : command === 'usage_limits'
                ? []
                : [];
        // With slowFirst, the first question's answers take ten times longer.
        const first = asked++ < 5;
        const delay = (DELAYS[command] ?? 5) * (slowFirst && first ? 10 : 1);
        return new Promise((ok) => setTimeout(() => ok(value), delay));
      },
      listen: () => Promise.resolve(1),
      unlisten: () => undefined,
    });
  }

  function view(range: UiFilters['range']) {
    return (
      <OverviewView
        state={STATE}
        filters={{ tool: null, range, project: null }}
        setFilters={vi.fn()}
        go={vi.fn()}
        tick="1-0"
      />
    );
  }

  /** What the screen says: the spend label, Claude Code's top-model line, the top models' value, busy. */
  function reading() {
    const claude = root.querySelector('.tool-card[data-tool="claude_code"]');
    return [
      text('.hero-label'),
      claude?.querySelector('.tool-card-model')?.textContent ?? null,
      text('.top-models .mini-value'),
      text('.hero .loading-note'),
    ];
  }
  const TODAY = ['Spent today', 'Top modelClaude Opus 4.160%', '$6.00'];
  const WEEK = ['Spent in the last 7 days', 'Top modelClaude Opus 4.173%', '$73.00'];

  afterEach(() => vi.useRealTimers());
  const wait = (ms: number) =>
    act(async () => {
      await vi.advanceTimersByTimeAsync(ms);
    });

  it('shows one range at a time, marked loading until every answer of the new one is there', async () => {
    vi.useFakeTimers();
    delayedBackend(false);
    root = mount(view('today'));
    await wait(100);
    expect(reading()).toEqual([...TODAY, null]);
    act(() => render(view('7d'), root));
    const seen: (string | null)[][] = [];
    for (let t = 0; t < 100; t += 5) {
      await wait(5);
      seen.push(reading());
      // Old figures on screen are dimmed.
      const old = reading()[0] === TODAY[0];
      expect(root.querySelector('.overview')!.classList.contains('stale')).toBe(old);
    }
    // The models answered first, the overview last: until then the whole of today stays, dimmed.
    expect(seen[2]).toEqual([...TODAY, 'Loading last 7 days…']);
    for (const r of seen)
      expect([
        [...TODAY, 'Loading last 7 days…'],
        [...WEEK, null],
      ]).toContainEqual(r);
    expect(seen[seen.length - 1]).toEqual([...WEEK, null]);
    expect(root.querySelector('.overview')!.getAttribute('aria-busy')).toBe('false');
  });

  it("drops the first range's late answers once the second range's are shown", async () => {
    vi.useFakeTimers();
    delayedBackend(true);
    root = mount(view('today'));
    act(() => render(view('7d'), root));
    await wait(100);
    expect(reading()).toEqual([...WEEK, null]);
    await wait(1000);
    expect(reading()).toEqual([...WEEK, null]);
  });
});

describe('overview plan limits', () => {
  const DAY = 86_400_000;
  const codex = (o: Partial<LimitRow>): LimitRow => ({
    tool: 'codex',
    plan: 'plus',
    status: 'ok',
    windows: [{ label: 'Week', used_pct: 0, resets_at: null }],
    note: null,
    as_of: Date.now() - 2 * 60_000,
    ...o,
  });

  it('asks the limits again when a new reading may have been recorded (the refetch key), and shows it', async () => {
    let reading = codex({ windows: [{ label: 'Week', used_pct: 20, resets_at: Date.now() + DAY }] });
    backend({});
    const invoke = (command: string) =>
      command === 'usage_limits'
        ? Promise.resolve([reading])
        : Promise.resolve(command === 'stats_overview' ? overview() : []);
    setBackendForTesting({ invoke, listen: () => Promise.resolve(1), unlisten: () => undefined });
    const view = (tick: string) => (
      <OverviewView
        state={STATE}
        filters={{ tool: null, range: 'today', project: null }}
        setFilters={vi.fn()}
        go={vi.fn()}
        tick={tick}
      />
    );
    root = mount(view('1-0-7'));
    await settle();
    expect(text('.plan-limits .limit-window-used')).toBe('20% used · 80% left');
    reading = codex({ windows: [{ label: 'Week', used_pct: 35, resets_at: Date.now() + DAY }] });
    // A scan pass wrote rows (data_revision 8): the status line's new reading comes with them.
    act(() => render(view('1-0-8'), root));
    await settle();
    expect(text('.plan-limits .limit-window-used')).toBe('35% used · 65% left');
  });

  it('asks the limits alone again when the status line records a reading (limits_revision), and shows it', async () => {
    let reading = codex({ tool: 'claude_code', windows: [{ label: '5h', used_pct: 20, resets_at: Date.now() + DAY }] });
    backend({});
    const asked: string[] = [];
    const invoke = (command: string) => {
      asked.push(command);
      return command === 'usage_limits'
        ? Promise.resolve([reading])
        : Promise.resolve(command === 'stats_overview' ? overview() : []);
    };
    setBackendForTesting({ invoke, listen: () => Promise.resolve(1), unlisten: () => undefined });
    const view = (state: AppState) => (
      <OverviewView
        state={state}
        filters={{ tool: null, range: 'today', project: null }}
        setFilters={vi.fn()}
        go={vi.fn()}
        tick="1-0-7"
      />
    );
    root = mount(view({ ...STATE, limits_revision: 3 }));
    await settle();
    expect(text('.plan-limits .limit-window-used')).toBe('20% used · 80% left');
    reading = codex({ tool: 'claude_code', windows: [{ label: '5h', used_pct: 45, resets_at: Date.now() + DAY }] });

    // Another state document with the same revision: nothing is asked.
    asked.length = 0;
    act(() => render(view({ ...STATE, limits_revision: 3, status_line: 'Synced 1 min ago' }), root));
    await settle();
    expect(asked).toEqual([]);
    expect(text('.plan-limits .limit-window-used')).toBe('20% used · 80% left');

    // A new reading: the limits alone are asked again, and the card shows it.
    act(() => render(view({ ...STATE, limits_revision: 4 }), root));
    await settle();
    expect(asked).toEqual(['usage_limits']);
    expect(text('.plan-limits .limit-window-used')).toBe('45% used · 55% left');
  });

  it('says how old a reading from before the reset is, in the card and in the tool card', async () => {
    const old = codex({
      as_of: Date.now() - 107 * DAY,
      note: 'The 5-hour and weekly windows reset since last reading.',
      windows: [
        { label: '5h', used_pct: 0, resets_at: null },
        { label: 'Week', used_pct: 0, resets_at: null },
      ],
    });
    await show({ limits: [old] });
    const block = root.querySelector('.plan-limits .limit-block[data-tool="codex"]')!;
    expect(block.querySelector('.limit-as-of')!.textContent).toBe('as of 107 days ago');
    expect(block.querySelector('.limit-note')!.textContent).toBe(
      'The 5-hour and weekly windows reset since last reading.',
    );
    const card = root.querySelector('.tool-card[data-tool="codex"] .tool-card-limits')!;
    expect(card.querySelector('.limit-as-of')!.textContent).toBe('as of 107 days ago');
  });
});
