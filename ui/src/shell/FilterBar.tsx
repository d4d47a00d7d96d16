import { useRef } from 'preact/hooks';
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

/** Tool tabs, project choice and date range above the data views. */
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
    <div class="tool-tabs" role="radiogroup" aria-label="Tool" ref={group} onKeyDown={onKeyDown}>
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
