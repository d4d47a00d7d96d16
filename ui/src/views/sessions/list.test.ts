import { describe, expect, it } from 'vitest';
import type { SessionItem, SubItem } from '../../bridge';
import { appendPage, countText, dayHeaders, nextRoot, sessionKey, subagentToggleText } from './list';

const NOW = new Date(2026, 5, 10, 15, 0).getTime();
const HOUR = 3600000;

function sub(id: string, extra: Partial<SubItem> = {}): SubItem {
  return {
    id,
    tool: 'claude_code',
    title: null,
    project: null,
    model: null,
    started: NOW - HOUR,
    ended: NOW,
    requests: 1,
    tokens: 10,
    cost_usd: 0.5,
    git_branch: null,
    ...extra,
  };
}

function item(id: string, extra: Partial<SessionItem> = {}): SessionItem {
  return { ...sub(id), subagents: [], ...extra };
}

describe('appendPage', () => {
  it('adds only the items that are not loaded yet, in the page order', () => {
    const loaded = [item('a'), item('b')];
    const page = [item('b'), item('c'), item('a', { tool: 'codex' }), item('c')];
    expect(appendPage(loaded, page).map(sessionKey)).toEqual([
      'claude_code/a',
      'claude_code/b',
      'claude_code/c',
      'codex/a',
    ]);
  });

  it('keeps the loaded items as they are', () => {
    const first = item('a', { title: 'first answer' });
    expect(appendPage([first], [item('a', { title: 'later answer' })])).toEqual([first]);
  });
});

describe('dayHeaders', () => {
  it('a header before the first item and wherever the start day changes', () => {
    const items = [
      item('a', { started: NOW - HOUR }),
      item('b', { started: NOW - 2 * HOUR }),
      item('c', { started: NOW - 24 * HOUR }),
      item('d', { started: NOW - 26 * HOUR }),
      item('e', { started: new Date(2025, 11, 9, 12).getTime() }),
    ];
    expect(dayHeaders(items, NOW)).toEqual(['Today', null, 'Yesterday', null, '9 Dec 2025']);
  });

  it('repeats a day that comes back after another one', () => {
    const items = [item('a', { started: NOW }), item('b', { started: NOW - 24 * HOUR }), item('c', { started: NOW })];
    expect(dayHeaders(items, NOW)).toEqual(['Today', 'Yesterday', 'Today']);
  });
});

describe('subagentToggleText', () => {
  it.each<[string, (number | null)[], string]>([
    ['one', [0.25], '1 subagent · $0.25'],
    ['the priced ones summed', [0.25, null, 1.5], '3 subagents · $1.75'],
    ['no amount when none is priced', [null, null], '2 subagents'],
    ['a zero price is a price', [0], '1 subagent · $0.00'],
  ])('%s', (_, costs, text) => {
    expect(subagentToggleText(costs.map((cost_usd, i) => sub(`s${i}`, { cost_usd })))).toBe(text);
  });
});

describe('nextRoot', () => {
  const roots = [item('a'), item('b'), item('c')];
  const at = (id: string) => ({ tool: 'claude_code', id });

  it.each<[string, { tool: string; id: string } | null, 1 | -1, number | null]>([
    ['Down with nothing chosen: the first', null, 1, 0],
    ['Up with nothing chosen: the first', null, -1, 0],
    ['Down: the next', at('a'), 1, 1],
    ['Down at the last stays', at('c'), 1, 2],
    ['Up at the first stays', at('a'), -1, 0],
    ['Up: the previous', at('c'), -1, 1],
    ['a chosen sub-agent counts as nothing chosen', at('sub-of-b'), 1, 0],
    ['the same id of another tool counts as nothing chosen', { tool: 'codex', id: 'b' }, 1, 0],
  ])('%s', (_, selection, step, index) => {
    expect(nextRoot(roots, selection, step)).toBe(index);
  });

  it('nothing to choose in an empty list', () => {
    expect(nextRoot([], null, 1)).toBeNull();
  });
});

describe('countText', () => {
  it.each([
    [0, '0 sessions'],
    [1, '1 session'],
    [1204, '1,204 sessions'],
  ])('%i: %s', (n, text) => {
    expect(countText(n)).toBe(text);
  });
});
