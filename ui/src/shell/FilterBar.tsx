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
  const named = useNamesShown(group, options.length);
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

/** The widths that decide whether the tool tabs show every tool's name. */
export interface TabWidths {
  /** The tabs in one row with every name shown. */
  named: number;
  /** The tabs in one row with the chosen tab's name alone. */
  compact: number;
  /** The selects beside them. */
  selects: number;
  /** The gap between the tabs and the selects. */
  gap: number;
  /** The filter bar's width inside its padding. */
  room: number;
}

/**
 * Whether the tool tabs show every tool's name: when they fit beside the
 * selects, or, where even the icons leave the selects no room beside them
 * (the bar takes two rows either way), when they fit in a row of their own.
 * Names never cost the bar a second row.
 */
export function showNames({ named, compact, selects, gap, room }: TabWidths): boolean {
  if (named + gap + selects <= room) return true;
  return compact + gap + selects > room && named <= room;
}

/**
 * Whether the tool tabs show every name (showNames), measured whenever the
 * bar's width or the tabs change (fonts arriving included). A compact row
 * shows the icons alone, except for the chosen tab; its hidden names keep
 * their width (max-width 0, not display none), so that the measure doesn't
 * depend on the row's own state.
 */
function useNamesShown(group: { current: HTMLDivElement | null }, count: number): boolean {
  const [shown, setShown] = useState(true);
  useLayoutEffect(() => {
    const row = group.current;
    const bar = row?.parentElement;
    if (!row || !bar) return;
    const px = (value: string) => parseFloat(value) || 0;
    const measure = () => {
      const barStyle = getComputedStyle(bar);
      const rowStyle = getComputedStyle(row);
      const tabs = [...row.querySelectorAll<HTMLElement>('.tool-tab')];
      // The chosen tab keeps its name, and with it the gap before the name.
      const chosen = row.querySelector('.tool-tab.selected');
      const nameGap = chosen ? px(getComputedStyle(chosen).columnGap) : 0;
      const names = [...row.querySelectorAll<HTMLElement>('.tool-tab:not(.selected) .tool-name')];
      const hidden = names.filter((n) => n.clientWidth < n.scrollWidth);
      const width = (list: HTMLElement[]) => list.reduce((sum, n) => sum + n.scrollWidth + nameGap, 0);
      const current = tabs.reduce(
        (sum, t) => sum + t.getBoundingClientRect().width,
        px(rowStyle.paddingLeft) + px(rowStyle.paddingRight) + px(rowStyle.columnGap) * Math.max(0, tabs.length - 1),
      );
      const named = current + width(hidden);
      const selects = bar.querySelector('.filter-selects')?.getBoundingClientRect().width ?? 0;
      setShown(
        showNames({
          named,
          compact: named - width(names),
          selects,
          gap: selects > 0 ? px(barStyle.columnGap) : 0,
          room: bar.clientWidth - px(barStyle.paddingLeft) - px(barStyle.paddingRight),
        }),
      );
    };
    measure();
    if (typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(measure);
    observer.observe(bar);
    observer.observe(row);
    const selects = bar.querySelector('.filter-selects');
    if (selects) observer.observe(selects);
    return () => observer.disconnect();
  }, [group, count]);
  return shown;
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
