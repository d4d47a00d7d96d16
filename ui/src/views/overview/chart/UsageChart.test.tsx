// @vitest-environment jsdom
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it } from 'vitest';
import type { OverviewAnswer, OverviewBucket } from '../../../bridge';
import { mount, unmountAll } from '../../../testing/render';
import { bucketTitle } from '../../dates';
import { ChartCard, nextSelection, UsageChart, type Measure } from './UsageChart';

const HOUR = 3_600_000;
const START = new Date(2026, 5, 10).getTime();

afterEach(unmountAll);

function buckets(costs: (Record<string, number> | null)[]): OverviewBucket[] {
  return costs.map((by, i) => {
    const values = Object.values(by ?? {});
    const cost = values.reduce((s, v) => s + v, 0);
    return {
      start: START + i * HOUR,
      cost_usd: by === null ? null : cost,
      tokens: by === null ? 500 : values.length * 1000,
      requests: values.length,
      by_tool: by ?? {},
    };
  });
}

const key = (el: Element, k: string) =>
  act(() => {
    el.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true }));
  });

const tooltip = (root: HTMLElement) => root.querySelector('.chart-tooltip');

describe('reading by keyboard', () => {
  // key, selection before, selection after (undefined: not handled)
  it.each([
    ['ArrowRight', null, 0],
    ['ArrowLeft', null, 4],
    ['ArrowRight', 2, 3],
    ['ArrowLeft', 2, 1],
    ['ArrowRight', 4, 4],
    ['ArrowLeft', 0, 0],
    ['Escape', 3, null],
    ['Escape', null, null],
    ['Enter', 1, undefined],
  ] as const)('%s from %s selects %s of five buckets', (k, before, after) => {
    expect(nextSelection(k, before, 5)).toBe(after);
  });

  it('moves nothing without buckets', () => {
    expect(nextSelection('ArrowRight', null, 0)).toBeUndefined();
  });

  it('shows the selected bucket, dims the other bars and opens to the left near the right edge', () => {
    const data = buckets([{ claude_code: 1 }, { claude_code: 2, codex: 1 }, {}, { codex: 0.5 }, { claude_code: 3 }]);
    const root = mount(<UsageChart buckets={data} kind="hour" measure="cost" tools={['claude_code', 'codex']} />);
    const chart = root.querySelector('.usage-chart')!;
    expect(chart.getAttribute('aria-label')).toBe(
      'Usage by hour. Use the left and right arrow keys to read each hour.',
    );
    expect(chart.getAttribute('tabindex')).toBe('0');
    expect(tooltip(root)).toBeNull();

    key(chart, 'ArrowRight');
    expect(tooltip(root)!.querySelector('.chart-tooltip-title')!.textContent).toBe(bucketTitle(START, 'hour'));
    expect(tooltip(root)!.classList.contains('on-left')).toBe(false);
    expect(root.querySelectorAll('.chart-bar.dim')).toHaveLength(4);
    expect(root.querySelectorAll('.chart-shade')).toHaveLength(1);

    key(chart, 'ArrowRight');
    const rows = [...tooltip(root)!.querySelectorAll('.chart-tooltip-tools li')].map((li) => li.textContent);
    expect(rows).toEqual(['Claude Code$2.00', 'Codex$1.00']);

    key(chart, 'Escape');
    expect(tooltip(root)).toBeNull();
    expect(root.querySelectorAll('.chart-bar.dim')).toHaveLength(0);

    // Without a measurement the chart is 600 px wide: the last band's centre is near the edge.
    key(chart, 'ArrowLeft');
    expect(tooltip(root)!.querySelector('.chart-tooltip-title')!.textContent).toBe(
      bucketTitle(START + 4 * HOUR, 'hour'),
    );
    expect(tooltip(root)!.classList.contains('on-left')).toBe(true);
    expect(parseFloat((tooltip(root) as HTMLElement).style.left)).toBeCloseTo(44 + 4.5 * (552 / 5) - 12, 6);
  });

  it('clears the selection when new buckets arrive', () => {
    const root = mount(
      <UsageChart buckets={buckets([{ codex: 1 }, { codex: 2 }])} kind="day" measure="cost" tools={['codex']} />,
    );
    key(root.querySelector('.usage-chart')!, 'ArrowRight');
    expect(tooltip(root)).not.toBeNull();
    act(() =>
      render(<UsageChart buckets={buckets([{ codex: 3 }])} kind="day" measure="cost" tools={['codex']} />, root),
    );
    expect(tooltip(root)).toBeNull();
  });

  it('selects a bucket under the pointer and clears it when the pointer leaves', () => {
    const root = mount(
      <UsageChart buckets={buckets([{ codex: 1 }, { codex: 2 }])} kind="day" measure="cost" tools={['codex']} />,
    );
    act(() => {
      root.querySelectorAll('.chart-target')[1].dispatchEvent(new MouseEvent('mouseenter'));
    });
    expect(tooltip(root)!.querySelector('.chart-tooltip-title')!.textContent).toBe(bucketTitle(START + HOUR, 'day'));
    act(() => {
      root.querySelector('.usage-chart')!.dispatchEvent(new MouseEvent('mouseleave'));
    });
    expect(tooltip(root)).toBeNull();
  });
});

describe('drawing', () => {
  const data = buckets([{ claude_code: 1, codex: 2 }, { claude_code: 1 }, {}]);

  it("stacks the cost by tool in the tools' colours", () => {
    const root = mount(<UsageChart buckets={data} kind="day" measure="cost" tools={['claude_code', 'codex']} />);
    const first = root.querySelectorAll('g.chart-bar')[0];
    const parts = [...first.children].map((e) => [
      e.tagName,
      e.getAttribute('data-tool'),
      (e as SVGElement).style.fill,
    ]);
    expect(parts).toEqual([
      ['rect', 'claude_code', 'var(--tool-claude-code)'],
      ['path', 'codex', 'var(--tool-codex)'],
    ]);
  });

  it.each([
    ['cost with one tool', 'cost', ['codex'], 'var(--tool-codex)', false],
    ['tokens', 'tokens', ['claude_code', 'codex'], '', true],
    ['requests', 'requests', ['claude_code', 'codex'], '', true],
  ] as const)('draws plain bars for %s', (_name, measure, tools, fill, neutral) => {
    const root = mount(<UsageChart buckets={data} kind="day" measure={measure as Measure} tools={[...tools]} />);
    const bars = [...root.querySelectorAll('path.chart-bar')] as SVGElement[];
    expect(root.querySelectorAll('g.chart-bar')).toHaveLength(0);
    expect(bars).toHaveLength(2);
    for (const bar of bars) {
      expect(bar.style.fill).toBe(fill);
      expect(bar.classList.contains('neutral')).toBe(neutral);
    }
  });

  it('draws the average when more than one bucket has a value, and labels the scale', () => {
    const root = mount(<UsageChart buckets={data} kind="day" measure="cost" tools={['codex']} />);
    expect(root.querySelectorAll('.chart-average')).toHaveLength(1);
    expect([...root.querySelectorAll('.chart-tick')].map((t) => t.textContent)).toEqual(['$0', '$1', '$2', '$3']);
    expect(root.querySelector('.chart-empty')).toBeNull();
  });

  it('shows an empty range over a scale from $0 to $0.5, without an average', () => {
    const root = mount(<UsageChart buckets={buckets([{}, {}, {}])} kind="hour" measure="cost" tools={[]} />);
    expect(root.querySelector('.chart-empty')!.textContent).toBe('No usage in this range');
    expect([...root.querySelectorAll('.chart-tick')].map((t) => t.textContent)).toEqual(['$0', '$0.5']);
    expect(root.querySelectorAll('.chart-average')).toHaveLength(0);
    expect(root.querySelectorAll('.chart-bar')).toHaveLength(0);
  });

  it('does not call unpriced usage "no usage" when it draws no cost bars', () => {
    const root = mount(
      <UsageChart buckets={buckets([null, null, {}])} kind="hour" measure="cost" tools={['opencode']} />,
    );
    expect(root.querySelectorAll('.chart-bar')).toHaveLength(0);
    expect(root.querySelector('.chart-empty')).toBeNull();
    expect([...root.querySelectorAll('.chart-tick')].map((t) => t.textContent)).toEqual(['$0', '$0.5']);
  });

  it('has no average with a single bucket above 0', () => {
    const root = mount(
      <UsageChart buckets={buckets([{ codex: 1 }, {}, {}])} kind="hour" measure="cost" tools={['codex']} />,
    );
    expect(root.querySelectorAll('.chart-average')).toHaveLength(0);
  });

  it.each([
    ['with tokens', null, 'No price'],
    ['without tokens', {}, '$0.00'],
  ])('a bucket without a price %s shows "%s" as its cost', (_name, by, text) => {
    const root = mount(<UsageChart buckets={buckets([by])} kind="day" measure="cost" tools={['opencode']} />);
    key(root.querySelector('.usage-chart')!, 'ArrowRight');
    expect(tooltip(root)!.querySelector('dd')!.textContent).toBe(text);
  });

  it('thins the bucket labels to one per 52 px', () => {
    const many = buckets(Array.from({ length: 90 }, () => ({ codex: 1 })));
    const root = mount(<UsageChart buckets={many} kind="day" measure="cost" tools={['codex']} />);
    // 600 px: a plot of 552 px holds 10 labels, so every 9th bucket gets one.
    expect(root.querySelectorAll('.chart-label')).toHaveLength(10);
  });
});

describe('chart card', () => {
  const answer = (bucket: 'hour' | 'day', data: OverviewBucket[]) => ({ bucket, buckets: data }) as OverviewAnswer;

  it('names the measure and the bucket, with the tool and average legends', () => {
    const root = mount(
      <ChartCard
        answer={answer('day', buckets([{ claude_code: 1 }, { codex: 3 }]))}
        range="7d"
        measure="cost"
        setMeasure={() => undefined}
        tools={['claude_code', 'codex']}
      />,
    );
    expect(root.querySelector('h2')!.textContent).toBe('Spend by day');
    expect([...root.querySelectorAll('.chart-legend li')].map((l) => l.textContent)).toEqual(['Claude Code', 'Codex']);
    const avg = root.querySelector('.chart-average-legend')!;
    expect(avg.textContent).toBe('Avg $2.00 a day');
    expect(avg.getAttribute('title')).toBe('Dashed line: average across the range');
  });

  it.each([
    ['tokens', 'Tokens by hour', 'Avg 1,000 an hour'],
    ['requests', 'Requests by hour', 'Avg 1 an hour'],
  ] as const)('for %s reads "%s" and "%s", without the tool legend', (measure, title, avg) => {
    const root = mount(
      <ChartCard
        answer={answer('hour', buckets([{ claude_code: 1 }, { codex: 3 }]))}
        range="today"
        measure={measure}
        setMeasure={() => undefined}
        tools={['claude_code', 'codex']}
      />,
    );
    expect(root.querySelector('h2')!.textContent).toBe(title);
    expect(root.querySelector('.chart-legend')).toBeNull();
    expect(root.querySelector('.chart-average-legend')!.textContent).toBe(avg);
  });

  it.each([
    ['today', 'Spend by hour'],
    ['yesterday', 'Spend by hour'],
    ['30d', 'Spend by day'],
  ] as const)('before the answer, for %s, reads "%s" over a skeleton', (range, title) => {
    const root = mount(
      <ChartCard answer={null} range={range} measure="cost" setMeasure={() => undefined} tools={[]} />,
    );
    expect(root.querySelector('h2')!.textContent).toBe(title);
    expect(root.querySelector('.chart-skeleton')).not.toBeNull();
    expect(root.querySelector('.usage-chart')).toBeNull();
  });

  it('switches the measure with the segmented control and its arrow keys', () => {
    const chosen: string[] = [];
    const root = mount(
      <ChartCard answer={null} range="today" measure="cost" setMeasure={(m) => chosen.push(m)} tools={[]} />,
    );
    const group = root.querySelector('[role="radiogroup"]')!;
    expect(group.getAttribute('aria-label')).toBe('Chart measure');
    act(() => (root.querySelector('[data-measure="requests"]') as HTMLElement).click());
    key(group, 'ArrowLeft');
    expect(chosen).toEqual(['requests', 'requests']);
  });
});
