// @vitest-environment jsdom
import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { setBackendForTesting, type ModelRow, type ProjectRow } from '../../bridge';
import type { UiFilters } from '../../filters';
import { modelsSummary, ModelsView, sortModels } from './ModelsView';
import { largestCost, ProjectsView, spendPercent } from './ProjectsView';
import { mount, settle, unmountAll } from '../../testing/render';

let root: HTMLElement;

afterEach(() => {
  unmountAll();
  setBackendForTesting(null);
});

const calls: [string, Record<string, unknown>][] = [];
function backend(answer: unknown) {
  calls.length = 0;
  setBackendForTesting({
    invoke: (command, args) => {
      calls.push([command, args]);
      return typeof answer === 'string' ? Promise.reject(answer) : Promise.resolve(answer);
    },
    listen: () => Promise.resolve(1),
    unlisten: () => undefined,
  });
}

const model = (m: string, tool: string, cost_usd: number | null, tokens: number, share: number): ModelRow => ({
  model: m,
  tool,
  cost_usd,
  tokens,
  requests: 3,
  share,
});

const MODELS = [
  model('claude-sonnet-4-5-20250929', 'claude_code', 9, 5000, 0.9),
  model('gpt-5-codex', 'codex', 1, 30000, 0.1),
  model('zeta-1', 'amp', 0.004, 100, 0.0005),
  model('grok-code-fast-1', 'opencode', null, 20000, 0),
];

const FILTERS: UiFilters = { tool: null, range: '7d', project: null };

const bodyColumn = (i: number) => [...root.querySelectorAll('tbody tr')].map((r) => r.children[i].textContent);
const header = (label: string) =>
  [...root.querySelectorAll('th button')].find((b) => b.firstElementChild!.textContent === label) as HTMLElement;

describe('models', () => {
  it.each([
    [{ key: 'cost_usd', dir: -1 }, ['Claude Sonnet 4.5', 'GPT-5 Codex', 'Zeta 1', 'Grok Code Fast 1']],
    [{ key: 'cost_usd', dir: 1 }, ['Grok Code Fast 1', 'Zeta 1', 'GPT-5 Codex', 'Claude Sonnet 4.5']],
    [{ key: 'model', dir: 1 }, ['Claude Sonnet 4.5', 'GPT-5 Codex', 'Grok Code Fast 1', 'Zeta 1']],
    [{ key: 'model', dir: -1 }, ['Zeta 1', 'Grok Code Fast 1', 'GPT-5 Codex', 'Claude Sonnet 4.5']],
    [{ key: 'tokens', dir: -1 }, ['GPT-5 Codex', 'Grok Code Fast 1', 'Claude Sonnet 4.5', 'Zeta 1']],
  ] as const)('sorted by %j', (sort, labels) => {
    expect(sortModels(MODELS, sort).map((r) => r.label)).toEqual(labels);
  });

  it('sums the head line, with "No price" when nothing is priced', () => {
    expect(modelsSummary(MODELS)).toBe('4 models · $10.00 · 55.1K tokens excl. cache reads');
    expect(modelsSummary([MODELS[3]])).toBe('1 model · No price · 20K tokens excl. cache reads');
  });

  it('draws the table, sorts by a header click, and explains "No price"', async () => {
    backend(MODELS);
    root = mount(<ModelsView filters={FILTERS} tick="1-0" />);
    expect(root.querySelectorAll('.skeleton-rows tr')).toHaveLength(6);
    await settle();
    expect(calls).toHaveLength(1);
    expect(calls[0][0]).toBe('stats_models');
    expect(root.querySelector('.page-head p')!.textContent).toBe('4 models · $10.00 · 55.1K tokens excl. cache reads');
    expect(bodyColumn(0)).toEqual([
      'Claude Sonnet 4.5Claude Code',
      'GPT-5 CodexCodex',
      'Zeta 1Amp',
      'Grok Code Fast 1OpenCode',
    ]);
    expect(root.querySelector('tbody td')!.getAttribute('title')).toBe('claude-sonnet-4-5-20250929 · Claude Code');
    // A share above 0 below 1% reads "<1%" over a 1% bar; a share of 0 "0%" over an empty one.
    expect(bodyColumn(1)).toEqual(['90%', '10%', '<1%', '0%']);
    const bars = [...root.querySelectorAll('tbody .share-bar > span')].map((b) => (b as HTMLElement).style.width);
    expect(bars).toEqual(['90%', '10%', '1%', '0%']);
    expect(bodyColumn(2)).toEqual(['$9.00', '$1.00', '<$0.01', 'No price']);
    expect(root.querySelector('.footnote')!.textContent).toBe(
      "“No price” means Quorvel doesn't know this model's price yet, so its tokens aren't in the cost.",
    );

    act(() => header('Model').click());
    expect(bodyColumn(0)[0]).toBe('Claude Sonnet 4.5Claude Code');
    act(() => header('Model').click());
    expect(bodyColumn(0)[0]).toBe('Zeta 1Amp');
    act(() => header('Tokens').click());
    expect(bodyColumn(3)).toEqual(['30K', '20K', '5,000', '100']);
    expect(header('Tokens').parentElement!.getAttribute('aria-sort')).toBe('descending');
  });

  it('shows the raw names of the rows of one tool that read alike, and sorts them by it', async () => {
    const rows = [
      model('claude-sonnet-4-5@20250929', 'claude_code', 2.34, 900, 0.05),
      model('claude-sonnet-4-5-20250929', 'claude_code', 42.02, 9000, 0.9),
      model('claude-sonnet-4-5-20250929', 'cline', 2.5, 800, 0.05),
    ];
    expect(sortModels(rows, { key: 'model', dir: 1 }).map((r) => [r.tool, r.raw])).toEqual([
      ['claude_code', 'claude-sonnet-4-5-20250929'],
      ['cline', null],
      ['claude_code', 'claude-sonnet-4-5@20250929'],
    ]);
    expect(sortModels(rows, { key: 'model', dir: -1 }).map((r) => r.model)).toEqual([
      'claude-sonnet-4-5@20250929',
      'claude-sonnet-4-5-20250929',
      'claude-sonnet-4-5-20250929',
    ]);
    backend(rows);
    root = mount(<ModelsView filters={FILTERS} tick="1-0" />);
    await settle();
    expect(bodyColumn(0)).toEqual([
      'Claude Sonnet 4.5Claude Code · claude-sonnet-4-5-20250929',
      'Claude Sonnet 4.5Cline',
      'Claude Sonnet 4.5Claude Code · claude-sonnet-4-5@20250929',
    ]);
    expect(bodyColumn(2)).toEqual(['$42.02', '$2.50', '$2.34']);
  });

  it.each([
    [[], 'No models used in this range'],
    ["Ambrel's local data couldn't be read.", "Couldn't read model usage"],
  ])('with the answer %j shows "%s"', async (answer, title) => {
    backend(answer);
    root = mount(<ModelsView filters={FILTERS} tick="1-0" />);
    await settle();
    expect(root.querySelector('.empty-title, .banner-title')!.textContent).toBe(title);
    expect(root.querySelector('table')).toBeNull();
  });
});

const project = (name: string, cost_usd: number | null, extra: Partial<ProjectRow> = {}): ProjectRow => ({
  project: name,
  tools: ['codex', 'claude_code'],
  cost_usd,
  sessions: 2,
  requests: 5,
  tokens: 100,
  last_active: Date.now() - 2 * 3_600_000,
  ...extra,
});

describe('projects', () => {
  it.each([
    [8, 8, 100],
    [2, 8, 25],
    [0.01, 8, 1],
    [0, 8, 0],
    [null, 8, 0],
    [0, 0, null],
    [null, 0, null],
  ])('a spend of %s against the largest %f fills %s%%', (cost, largest, percent) => {
    expect(spendPercent(cost, largest)).toBe(percent);
  });

  it('takes the largest cost with nulls as 0, never below 0', () => {
    expect(largestCost([project('a', null), project('b', 3), project('c', 7)])).toBe(7);
    expect(largestCost([project('a', null)])).toBe(0);
    expect(largestCost([])).toBe(0);
  });

  it('lists every project of the range and tool, marks the filtered one, and opens its sessions', async () => {
    backend([project('web', 8), project('(no project)', null, { sessions: 3 }), project('api', 2)]);
    const setFilters = vi.fn();
    const go = vi.fn();
    const filters: UiFilters = { tool: 'codex', range: '30d', project: 'api' };
    root = mount(<ProjectsView filters={filters} setFilters={setFilters} go={go} tick="1-0" />);
    await settle();
    // The project filter is not sent: every project of the tool and range shows.
    expect((calls[0][1].filter as { project: unknown; tool: unknown }).project).toBeNull();
    expect((calls[0][1].filter as { tool: unknown }).tool).toBe('codex');
    expect(root.querySelector('.page-head p')!.textContent).toBe('3 projects · 7 sessions');
    expect(bodyColumn(0)).toEqual(['web', 'api', '(no project)']);
    expect(bodyColumn(1)).toEqual(['$8.00', '$2.00', 'No price']);
    expect(bodyColumn(3)).toEqual(['2 h ago', '2 h ago', '2 h ago']);
    const rows = [...root.querySelectorAll('tbody tr')];
    expect(rows.map((r) => r.classList.contains('selected'))).toEqual([false, true, false]);
    const tools = [...rows[0].querySelectorAll('.project-tools > span')].map((s) => s.getAttribute('title'));
    expect(tools).toEqual(['Claude Code', 'Codex']);
    const button = rows[2].querySelector('button')!;
    expect(button.getAttribute('title')).toBe('Show sessions in (no project)');
    act(() => button.click());
    expect(setFilters).toHaveBeenCalledTimes(1);
    expect(setFilters).toHaveBeenCalledWith({ tool: 'codex', range: '30d', project: '(no project)' });
    expect(go).toHaveBeenCalledWith('sessions');
    act(() => (rows[0].children[2] as HTMLElement).click());
    expect(setFilters).toHaveBeenLastCalledWith({ tool: 'codex', range: '30d', project: 'web' });
  });

  it('sorts unpriced projects after priced ones by cost, and draws no bars when nothing costs', async () => {
    backend([project('a', null, { tokens: 5 }), project('b', 0), project('c', null, { tokens: 9 })]);
    root = mount(<ProjectsView filters={FILTERS} setFilters={() => undefined} go={() => undefined} tick="1-0" />);
    await settle();
    expect(bodyColumn(0)).toEqual(['b', 'a', 'c']);
    expect(root.querySelectorAll('tbody .share-bar > span')).toHaveLength(0);
    act(() => header('Spend').click());
    expect(bodyColumn(0)).toEqual(['a', 'c', 'b']);
  });

  it('shows the empty state', async () => {
    backend([]);
    root = mount(<ProjectsView filters={FILTERS} setFilters={() => undefined} go={() => undefined} tick="1-0" />);
    await settle();
    expect(root.querySelector('.empty-title')!.textContent).toBe('No projects in this range');
    expect(root.querySelector('.empty-body')!.textContent).toBe(
      'Projects are the folders you ran your coding tools in.',
    );
  });
});
