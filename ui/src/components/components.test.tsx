// @vitest-environment jsdom
import type { ComponentChild } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { TOOL_KEYS } from '../labels';
import { mount, unmountAll } from '../testing/render';
import {
  AppLogo,
  Banner,
  BRAND_MARKS,
  EmptyState,
  nextSort,
  SkeletonRows,
  SortHeader,
  Spinner,
  Switch,
  SwitchRow,
  ToolMark,
  type SortState,
} from './index';

afterEach(unmountAll);

describe('AppLogo', () => {
  it('draws the tile, the gauge and the needle, hidden from assistive technology', () => {
    const svg = mount(<AppLogo />).querySelector('svg')!;
    expect(svg.getAttribute('class')).toBe('app-logo');
    expect(svg.getAttribute('width')).toBe('20');
    expect(svg.getAttribute('height')).toBe('20');
    expect(svg.getAttribute('viewBox')).toBe('0 0 24 24');
    expect(svg.getAttribute('aria-hidden')).toBe('true');
    expect(svg.querySelector('rect.app-logo-tile')!.getAttribute('rx')).toBe('5.5');
    expect(svg.querySelector('path.app-logo-scale')!.getAttribute('d')).toBe('M5 16.5a7 7 0 0 1 14 0');
    expect(svg.querySelector('path.app-logo-index')!.getAttribute('d')).toBe('M14.25 12.6l2.25-3.9');
  });

  it('takes a size', () => {
    expect(
      mount(<AppLogo size={44} />)
        .querySelector('svg')!
        .getAttribute('width'),
    ).toBe('44');
  });
});

describe('Switch', () => {
  it.each([true, false])('announces its state (%s) and asks for the opposite', (checked) => {
    const onChange = vi.fn();
    const button = mount(<Switch checked={checked} onChange={onChange} label="Start at login" />).querySelector(
      'button',
    )!;
    expect(button.getAttribute('role')).toBe('switch');
    expect(button.className).toBe('switch');
    expect(button.getAttribute('aria-checked')).toBe(String(checked));
    expect(button.getAttribute('aria-label')).toBe('Start at login');
    act(() => button.click());
    expect(onChange).toHaveBeenCalledTimes(1);
    expect(onChange).toHaveBeenCalledWith(!checked);
  });

  it('does nothing while disabled', () => {
    const onChange = vi.fn();
    const button = mount(<Switch checked={false} onChange={onChange} label="x" disabled />).querySelector('button')!;
    expect(button.disabled).toBe(true);
    act(() => button.click());
    expect(onChange).not.toHaveBeenCalled();
  });
});

describe('SwitchRow', () => {
  it('shows the label with its full text as tooltip, the hint and the control', () => {
    const root = mount(
      <SwitchRow label="Check for updates automatically" hint="Every 6 hours" control={<button>c</button>} />,
    );
    const row = root.querySelector('.switch-row')!;
    expect(row.querySelector('.switch-row-label')!.getAttribute('title')).toBe('Check for updates automatically');
    expect(row.querySelector('.switch-row-hint')!.textContent).toBe('Every 6 hours');
    expect(row.lastElementChild!.textContent).toBe('c');
  });

  it('leaves the hint out when there is none', () => {
    expect(mount(<SwitchRow label="a" control={null} />).querySelector('.switch-row-hint')).toBeNull();
  });
});

describe('Banner', () => {
  it.each([
    ['good', 'status', 'lucide-circle-check'],
    ['info', 'status', 'lucide-info'],
    ['warn', 'status', 'lucide-circle-alert'],
    ['bad', 'alert', 'lucide-circle-alert'],
  ] as const)('of tone %s has the role %s and the icon %s', (tone, role, icon) => {
    const banner = mount(<Banner tone={tone} title="Title" body="Body" />).firstElementChild!;
    expect(banner.className).toBe(`banner ${tone} feedback`);
    expect(banner.getAttribute('role')).toBe(role);
    const svg = banner.querySelector('svg')!;
    expect(svg.getAttribute('class')).toContain(icon);
    expect(svg.getAttribute('aria-hidden')).toBe('true');
    expect(banner.querySelector('.banner-title')!.textContent).toBe('Title');
    expect(banner.querySelector('.banner-body')!.textContent).toBe('Body');
  });

  it('is an info banner by default, with an optional action', () => {
    const banner = mount(<Banner title="t" action={<button>Retry</button>} />).firstElementChild!;
    expect(banner.className).toBe('banner info feedback');
    expect(banner.querySelector('.banner-body')).toBeNull();
    expect(banner.querySelector('.banner-action')!.textContent).toBe('Retry');
  });
});

describe('Spinner', () => {
  it('with a label is a status of that name', () => {
    const spinner = mount(<Spinner label="Loading preview" />).firstElementChild!;
    expect(spinner.className).toBe('spinner');
    expect(spinner.getAttribute('role')).toBe('status');
    expect(spinner.getAttribute('aria-label')).toBe('Loading preview');
  });

  it('without a label is decorative', () => {
    const spinner = mount(<Spinner />).firstElementChild!;
    expect(spinner.getAttribute('role')).toBeNull();
    expect(spinner.getAttribute('aria-hidden')).toBe('true');
  });
});

describe('ToolMark', () => {
  it.each(TOOL_KEYS)('%s shows its glyph in its colour', (tool) => {
    const mark = mount(<ToolMark tool={tool} />).firstElementChild as HTMLElement;
    expect(mark.className).toBe('tool-mark');
    expect(mark.getAttribute('aria-hidden')).toBe('true');
    expect(mark.style.getPropertyValue('--mark')).toMatch(/^var\(--tool-[a-z0-9-]+\)$/);
    const paths = [...mark.querySelectorAll('svg path')];
    expect(paths.map((p) => p.getAttribute('d'))).toEqual(BRAND_MARKS[tool].map((p) => p.d));
    expect(paths.map((p) => p.getAttribute('fill-rule'))).toEqual(BRAND_MARKS[tool].map((p) => p.rule ?? null));
  });

  it('shows the initials of a tool without a glyph on a fallback colour', () => {
    const mark = mount(<ToolMark tool="foo_tool" size="xs" />).firstElementChild as HTMLElement;
    expect(mark.className).toBe('tool-mark initials xs');
    expect(mark.textContent).toBe('F');
    expect(mark.querySelector('svg')).toBeNull();
    expect(mark.style.getPropertyValue('--mark')).toMatch(/^var\(--tool-x[1-4]\)$/);
  });

  it('takes the small sizes as classes', () => {
    expect(mount(<ToolMark tool="codex" size="sm" />).firstElementChild!.className).toBe('tool-mark sm');
  });

  it('draws every glyph as closed paths inside the view box', () => {
    for (const tool of TOOL_KEYS) {
      for (const { d } of BRAND_MARKS[tool]) {
        expect(d, tool).toMatch(/^M[\d.\sMLHVCSAZmlhvcsaz-]+Z$/);
        const absolute = [...d.matchAll(/([MLC])([\d.\s-]+)/g)].flatMap(([, , n]) => n.trim().split(/\s+/).map(Number));
        for (const n of absolute) expect(n >= 0 && n <= 24, `${tool}: ${n}`).toBe(true);
      }
    }
  });
});

describe('SortHeader', () => {
  function header(sort: SortState, id = 'tokens', align?: 'left' | 'right') {
    const setSort = vi.fn();
    const root = mount(
      <table>
        <thead>
          <tr>
            <SortHeader id={id} label="Tokens" sort={sort} setSort={setSort} align={align} />
          </tr>
        </thead>
      </table>,
    );
    return { th: root.querySelector('th')!, setSort };
  }

  it.each<[SortState, string, string]>([
    [{ key: 'tokens', dir: 1 }, 'ascending', 'Tokens↑'],
    [{ key: 'tokens', dir: -1 }, 'descending', 'Tokens↓'],
    [{ key: 'cost', dir: -1 }, 'none', 'Tokens'],
  ])('announces %j as %s', (sort, state, text) => {
    const { th } = header(sort);
    expect(th.getAttribute('aria-sort')).toBe(state);
    expect(th.textContent).toBe(text);
  });

  it('reverses the active column and sets the sort on a click', () => {
    const { th, setSort } = header({ key: 'tokens', dir: -1 }, 'tokens', 'right');
    expect(th.className).toBe('sort-header right');
    act(() => th.querySelector('button')!.click());
    expect(setSort).toHaveBeenCalledTimes(1);
    expect(setSort).toHaveBeenCalledWith({ key: 'tokens', dir: 1 });
  });

  it.each<[SortState, string, SortState]>([
    [{ key: 'cost', dir: -1 }, 'cost', { key: 'cost', dir: 1 }],
    [{ key: 'cost', dir: 1 }, 'cost', { key: 'cost', dir: -1 }],
    [{ key: 'cost', dir: 1 }, 'tokens', { key: 'tokens', dir: -1 }],
    [{ key: 'cost', dir: -1 }, 'model', { key: 'model', dir: 1 }],
    [{ key: 'cost', dir: -1 }, 'project', { key: 'project', dir: 1 }],
    [{ key: 'model', dir: 1 }, 'model', { key: 'model', dir: -1 }],
  ])('from %j a click on %s gives %j', (sort, id, next) => {
    expect(nextSort(sort, id)).toEqual(next);
  });
});

describe('SkeletonRows', () => {
  function body(node: ComponentChild) {
    return mount(<table>{node}</table>).querySelector('tbody')!;
  }

  it('draws six rows by default, a wide bar first and short bars after', () => {
    const tbody = body(<SkeletonRows columns={3} />);
    expect(tbody.className).toBe('skeleton-rows');
    expect(tbody.getAttribute('aria-busy')).toBe('true');
    const rows = tbody.querySelectorAll('tr');
    expect(rows.length).toBe(6);
    for (const row of rows) {
      expect([...row.querySelectorAll('td')].map((td) => td.className)).toEqual(['first', 'rest', 'rest']);
      expect(row.querySelectorAll('.skeleton').length).toBe(3);
    }
  });

  it('takes the number of rows', () => {
    expect(body(<SkeletonRows rows={2} columns={1} />).querySelectorAll('tr').length).toBe(2);
  });
});

describe('EmptyState', () => {
  it('shows the title and the optional body', () => {
    const empty = mount(<EmptyState title="No sessions" body="Try another range." />).firstElementChild!;
    expect(empty.className).toBe('empty');
    expect(empty.querySelector('.empty-title')!.textContent).toBe('No sessions');
    expect(empty.querySelector('.empty-body')!.textContent).toBe('Try another range.');
    expect(mount(<EmptyState title="Nothing" />).querySelector('.empty-body')).toBeNull();
  });
});
