import { describe, expect, it } from 'vitest';
import {
  DAY_MS,
  DEFAULT_FILTERS,
  isRangeId,
  parseStoredFilters,
  RANGES,
  storedFiltersText,
  type UiFilters,
} from './filters';

describe('ranges', () => {
  it('lists the five ranges in menu order', () => {
    expect(RANGES).toEqual([
      { id: 'today', label: 'Today' },
      { id: 'yesterday', label: 'Yesterday' },
      { id: '7d', label: 'Last 7 days' },
      { id: '30d', label: 'Last 30 days' },
      { id: '90d', label: 'Last 90 days' },
    ]);
    expect(DAY_MS).toBe(86_400_000);
  });

  it.each([
    ['today', true],
    ['90d', true],
    ['14d', false],
    ['Today', false],
    [null, false],
    [7, false],
  ])('%j is a range id: %s', (value, yes) => {
    expect(isRangeId(value)).toBe(yes);
  });
});

describe('the stored filter', () => {
  const defaults: UiFilters = { tool: null, range: 'today', project: null };

  it.each<[string, string | null, UiFilters]>([
    ['nothing stored', null, defaults],
    ['an empty text', '', defaults],
    ['text that does not parse', '{"tool":', defaults],
    ['a JSON value that is not an object', '"7d"', defaults],
    ['an array', '["codex","7d",null]', defaults],
    ['null', 'null', defaults],
    ['a range that is not offered', '{"tool":"codex","range":"14d","project":"web"}', defaults],
    ['no range', '{"tool":"codex","project":"web"}', defaults],
    ['range 7d and a tool', '{"tool":"codex","range":"7d"}', { tool: 'codex', range: '7d', project: null }],
    [
      'every field',
      '{"tool":"claude_code","range":"90d","project":"ambrel"}',
      { tool: 'claude_code', range: '90d', project: 'ambrel' },
    ],
    ['nulls', '{"tool":null,"range":"yesterday","project":null}', { tool: null, range: 'yesterday', project: null }],
    [
      'fields of the wrong type count as unset',
      '{"tool":7,"range":"30d","project":{"name":"x"}}',
      { tool: null, range: '30d', project: null },
    ],
    [
      'empty names count as unset',
      '{"tool":"","range":"30d","project":""}',
      { tool: null, range: '30d', project: null },
    ],
    [
      'other keys are ignored',
      '{"range":"today","tool":"amp","extra":1,"__proto__":{"tool":"x"}}',
      { tool: 'amp', range: 'today', project: null },
    ],
  ])('%s', (_, text, filters) => {
    expect(parseStoredFilters(text)).toEqual(filters);
  });

  it('reads back what it stores', () => {
    const filters: UiFilters = { tool: 'codex', range: '30d', project: 'web "app"' };
    expect(storedFiltersText(filters)).toBe('{"tool":"codex","range":"30d","project":"web \\"app\\""}');
    expect(parseStoredFilters(storedFiltersText(filters))).toEqual(filters);
    expect(parseStoredFilters(storedFiltersText(DEFAULT_FILTERS))).toEqual(DEFAULT_FILTERS);
  });

  it('gives a fresh object each time', () => {
    const first = parseStoredFilters(null);
    first.tool = 'codex';
    expect(parseStoredFilters(null)).toEqual(defaults);
    expect(DEFAULT_FILTERS).toEqual(defaults);
  });
});
