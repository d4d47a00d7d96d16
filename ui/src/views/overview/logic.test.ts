import { describe, expect, it } from 'vitest';
import type { AppState, ModelRow, OverviewAnswer, OverviewToolRow } from '../../bridge';
import { localDayStart } from '../../filters';
import {
  barPercent,
  byToolList,
  chartTools,
  delta,
  lastActiveText,
  noModelsText,
  sparklinePoints,
  tokenTotal,
  topModelShare,
} from './logic';

const toolRow = (tool: string, cost_usd: number | null, tokens = 100): OverviewToolRow => ({
  tool,
  cost_usd,
  tokens,
  sessions: 1,
  requests: 1,
  active_hours: 1,
  cache_read: 0,
});

const answer = (by_tool: OverviewToolRow[], tools_detected: string[] = []): OverviewAnswer => ({
  cost_usd: 0,
  unpriced_tokens: 0,
  tokens: { input: 1, output: 2, cache_read: 4, cache_write: 8, reasoning: 16 },
  sessions: 0,
  requests: 0,
  active_hours: 0,
  bucket: 'hour',
  buckets: [],
  by_tool,
  tools_detected,
  tools_last_active: {},
});

const state = (detected: string[]) =>
  ({ tools: detected.map((tool) => ({ tool, detected: true })) }) as unknown as Pick<AppState, 'tools'>;

describe('change badge', () => {
  const label = 'same time yesterday';
  // current, previous, kind, text
  it.each([
    [5, null, 'none', ''],
    [0, 0, 'same', 'Same as same time yesterday'],
    [3.2, 0, 'nothing', 'Nothing same time yesterday'],
    [100, 100, 'flat', '0%'],
    [100.49, 100, 'flat', '0%'],
    [99.51, 100, 'flat', '0%'],
    [100.5, 100, 'up', '+1%'],
    [1.126, 1, 'up', '+13%'],
    [0.8, 1, 'down', '\u221220%'],
    [0, 2, 'down', '\u2212100%'],
    [50, 10, 'up', '+400%'],
  ])('%f against %s is %s "%s"', (current, previous, kind, text) => {
    const d = delta(current, previous, label);
    expect(d.kind).toBe(kind);
    expect(d.text).toBe(text);
    expect(d.vs).toBe(['flat', 'up', 'down'].includes(kind) ? 'vs same time yesterday' : '');
  });
});

describe('figures', () => {
  it('counts cache reads in the token total, not reasoning', () => {
    expect(tokenTotal(answer([]))).toBe(15);
  });

  it("charts the filtered tool alone, else the answer's tools in display order", () => {
    const a = answer([toolRow('amp', 1), toolRow('codex', 1), toolRow('claude_code', 1)]);
    expect(chartTools(a, null)).toEqual(['claude_code', 'codex', 'amp']);
    expect(chartTools(a, 'gemini_cli')).toEqual(['gemini_cli']);
    expect(chartTools(null, null)).toEqual([]);
  });

  it('orders the tool cards by cost, tokens, kind and tool order', () => {
    const a = answer(
      [
        toolRow('amp', 2),
        toolRow('codex', 5),
        toolRow('cline', null, 900),
        toolRow('gemini_cli', 0, 50),
        toolRow('opencode', 0, 50),
      ],
      ['amp', 'codex', 'cline', 'gemini_cli', 'opencode', 'qwen_code'],
    );
    expect(byToolList(a, state(['kiro', 'cursor', 'claude_code', 'codex']))).toEqual([
      'codex',
      'amp',
      'cline',
      'gemini_cli',
      'opencode',
      'claude_code',
      'qwen_code',
      'cursor',
      'kiro',
    ]);
  });

  it('takes a tool with figures even when neither the store nor the state names it', () => {
    expect(byToolList(answer([toolRow('amp', 1)]), state([]))).toEqual(['amp']);
    expect(byToolList(null, state(['codex', 'claude_code']))).toEqual(['claude_code', 'codex']);
  });

  it.each([
    ['of the cost while the tool has one', { cost_usd: 3, tokens: 10 }, { cost_usd: 12, tokens: 1000 }, 0.25],
    ['an unpriced model of a priced tool as 0', { cost_usd: null, tokens: 10 }, { cost_usd: 12, tokens: 1000 }, 0],
    ['of the tokens when the tool has no cost', { cost_usd: null, tokens: 10 }, { cost_usd: null, tokens: 40 }, 0.25],
    ['of the tokens when the tool costs 0', { cost_usd: 0, tokens: 30 }, { cost_usd: 0, tokens: 40 }, 0.75],
    ['0 without cost or tokens', { cost_usd: null, tokens: 0 }, { cost_usd: null, tokens: 0 }, 0],
  ])("a top model's share is %s", (_name, model, row, share) => {
    expect(topModelShare(model as ModelRow, { ...toolRow('codex', null), ...row } as OverviewToolRow)).toBe(share);
  });

  it('says when a tool was last active, lower-casing today and yesterday', () => {
    const now = new Date(2026, 5, 10, 15, 20).getTime();
    expect(lastActiveText(now - 60_000, now)).toBe(' Last active today.');
    expect(lastActiveText(localDayStart(now, 1) + 1, now)).toBe(' Last active yesterday.');
    expect(lastActiveText(new Date(2026, 5, 3, 9).getTime(), now)).toBe(' Last active 3 Jun.');
    expect(lastActiveText(new Date(2025, 11, 3, 9).getTime(), now)).toBe(' Last active 3 Dec 2025.');
  });

  it.each([
    [0, 1.5, 0],
    [0.004, 1.5, 1.5],
    [0.004, 1, 1],
    [0.02, 1.5, 2],
    [0.5, 1, 50],
  ])('a share of %f fills %f%% at least, giving %f%%', (share, least, percent) => {
    expect(barPercent(share, least)).toBeCloseTo(percent, 10);
  });

  it.each([
    ['today', 'No models used today.'],
    ['yesterday', 'No models used yesterday.'],
    ['7d', 'No models used in the last 7 days.'],
    ['90d', 'No models used in the last 90 days.'],
  ] as const)('an empty models list for %s reads "%s"', (range, text) => {
    expect(noModelsText(range)).toBe(text);
  });
});

describe('sparkline', () => {
  it('spreads the values over the box, the largest 3 px below the top', () => {
    expect(sparklinePoints([0, 2, 4])).toEqual([
      [0, 27],
      [50, 15],
      [100, 3],
    ]);
  });

  it.each([[[]], [[5]], [[0, 0, 0]]])('draws nothing for %j', (values) => {
    expect(sparklinePoints(values)).toBeNull();
  });
});
