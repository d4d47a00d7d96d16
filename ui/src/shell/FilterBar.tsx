import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { X } from 'lucide-preact';
import { ToolMark } from '../components';
import { RANGES, type RangeId, type UiFilters } from '../filters';
import { toolLabel } from '../labels';
import { arrowTarget, focusItem } from './roving';

export interface FilterBarProps {
  filters: UiFilters;
  setFilters: (next: UiFilters) => void;
  /** The tools found, in display order. */
  tools: string[];
  /** The projects of the last 90 days, in the answer's order. */
  projects: string[];
}

/** Tool tabs, project choice and date range above the data views. The bar
 *  wraps: the selects move under the tabs when both don't fit in one row. */
export function FilterBar({ filters, setFilters, tools, projects }: FilterBarProps) {
  const set = (change: Partial<UiFilters>) => setFilters({ ...filters, ...change });
  return (
    <div class="filter-bar">
      <ToolTabs selected={filters.tool} tools={tools} onSelect={(tool) => set({ tool })} />
      <div class="filter-selects">
        {(projects.length > 0 || filters.project !== null) && (
          <ProjectSelect selected={filters.project} projects={projects} onSelect={(project) => set({ project })} />
        )}
        <select
          class="select range-select"
          title="Local time"
          aria-label="Date range"
          value={filters.range}
          onChange={(e) => set({ range: (e.currentTarget as HTMLSelectElement).value as RangeId })}
        >
          {RANGES.map((r) => (
            <option key={r.id} value={r.id}>
              {r.label}
            </option>
          ))}
        </select>
      </div>
    </div>
  );
}

function ToolTabs({
  selected,
  tools,
  onSelect,
}: {
  selected: string | null;
  tools: string[];
  onSelect: (tool: string | null) => void;
}) {
  const group = useRef<HTMLDivElement>(null);
  const options: (string | null)[] = [null, ...tools];
  const named = useNamesFit(group, options.length);
  // A selected tool that is no longer found keeps "All tools" reachable by keyboard.
  const index = Math.max(0, options.indexOf(selected));
  const onKeyDown = (e: KeyboardEvent) => {
    const next = arrowTarget(e.key, index, options.length);
    if (next === null) return;
    e.preventDefault();
    onSelect(options[next]);
    focusItem(group.current, 'radio', next);
  };
  return (
    <div
      class={`tool-tabs${named ? '' : ' compact'}`}
      role="radiogroup"
      aria-label="Tool"
      ref={group}
      onKeyDown={onKeyDown}
    >
      {options.map((tool, i) => {
        const checked = i === index;
        const name = tool === null ? 'All tools' : toolLabel(tool);
        return (
          <button
            key={tool ?? ''}
            type="button"
            role="radio"
            aria-checked={checked}
            aria-label={name}
            title={name}
            tabIndex={checked ? 0 : -1}
            class={`tool-tab${checked ? ' selected' : ''}`}
            onClick={() => onSelect(tool)}
          >
            {tool !== null && <ToolMark tool={tool} size="xs" />}
            <span class={tool === null ? 'tool-tab-label' : 'tool-tab-label tool-name'}>{name}</span>
          </button>
        );
      })}
    </div>
  );
}

/**
 * The width of the tool tabs in one row with every tool's name shown: the
 * tabs as they stand, the gaps between them and the row's padding, plus the
 * names that a compact row hides (each with the gap before it, which the
 * compact row drops too).
 */
export function namedWidth(
  tabs: readonly number[],
  hiddenNames: readonly number[],
  { nameGap, tabGap, padding }: { nameGap: number; tabGap: number; padding: number },
): number {
  const row = tabs.reduce((sum, tab) => sum + tab, padding + tabGap * Math.max(0, tabs.length - 1));
  return hiddenNames.reduce((sum, name) => sum + name + nameGap, row);
}

/**
 * Whether the tool tabs fit in one row of the filter bar with every tool's
 * name, measured whenever the bar's width or the tabs change (fonts arriving
 * included). A compact row shows the icons alone, except for the chosen tab;
 * its hidden names keep their width for this measure (max-width 0, not
 * display none), so that the answer doesn't depend on the row's own state.
 */
function useNamesFit(group: { current: HTMLDivElement | null }, count: number): boolean {
  const [fit, setFit] = useState(true);
  useLayoutEffect(() => {
    const row = group.current;
    const bar = row?.parentElement;
    if (!row || !bar) return;
    const px = (value: string) => parseFloat(value) || 0;
    const measure = () => {
      const barStyle = getComputedStyle(bar);
      const room = bar.clientWidth - px(barStyle.paddingLeft) - px(barStyle.paddingRight);
      const rowStyle = getComputedStyle(row);
      const tabs = [...row.querySelectorAll<HTMLElement>('.tool-tab')];
      const hidden = [...row.querySelectorAll<HTMLElement>('.tool-name')]
        .filter((n) => n.clientWidth < n.scrollWidth)
        .map((n) => n.scrollWidth);
      // The chosen tab keeps its name, and with it the gap before the name.
      const chosen = row.querySelector('.tool-tab.selected');
      const needed = namedWidth(
        tabs.map((t) => t.getBoundingClientRect().width),
        hidden,
        {
          nameGap: chosen ? px(getComputedStyle(chosen).columnGap) : 0,
          tabGap: px(rowStyle.columnGap),
          padding: px(rowStyle.paddingLeft) + px(rowStyle.paddingRight),
        },
      );
      setFit(needed <= room);
    };
    measure();
    if (typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(measure);
    observer.observe(bar);
    observer.observe(row);
    return () => observer.disconnect();
  }, [group, count]);
  return fit;
}

function ProjectSelect({
  selected,
  projects,
  onSelect,
}: {
  selected: string | null;
  projects: string[];
  onSelect: (project: string | null) => void;
}) {
  const missing = selected !== null && !projects.includes(selected);
  return (
    <div class={`project-select${selected !== null ? ' active' : ''}`}>
      <select
        class="select"
        aria-label="Project"
        value={selected ?? ''}
        onChange={(e) => {
          const value = (e.currentTarget as HTMLSelectElement).value;
          onSelect(value === '' ? null : value);
        }}
      >
        <option value="">All projects</option>
        {missing && <option value={selected}>{selected}</option>}
        {projects.map((p) => (
          <option key={p} value={p}>
            {p}
          </option>
        ))}
      </select>
      {selected !== null && (
        <button
          type="button"
          class="icon-btn clear-project"
          aria-label="Clear project filter"
          title="Clear project filter"
          onClick={() => onSelect(null)}
        >
          <X size={12} aria-hidden="true" />
        </button>
      )}
    </div>
  );
}
