import { useRef } from 'preact/hooks';
import type { AppState } from '../bridge';
import { arrowTarget, focusItem } from './roving';
import { SECTIONS, type SectionId } from './sections';
import { SyncRow } from './SyncRow';
import { UpdatePill } from './UpdatePill';

interface NavProps {
  state: AppState;
  section: SectionId;
  go: (section: SectionId) => void;
}

/** The sidebar of wide windows: one button per section and the sync footer. */
export function Sidebar({ state, section, go }: NavProps) {
  const workspace = state.account?.workspace_name ?? '';
  return (
    <nav class="sidebar" aria-label="Sections">
      <ul class="sidebar-list">
        {SECTIONS.map((s) => (
          <li key={s.id}>
            <button
              type="button"
              class="nav-item"
              aria-current={s.id === section ? 'page' : undefined}
              aria-label={s.label}
              title={s.label}
              onClick={() => go(s.id)}
            >
              <s.icon size={16} aria-hidden="true" />
              <span class="nav-label">{s.label}</span>
            </button>
          </li>
        ))}
      </ul>
      <div class="sidebar-footer">
        {state.update && <UpdatePill update={state.update} go={go} />}
        {workspace !== '' && (
          <div class="sidebar-workspace" title={workspace}>
            {workspace}
          </div>
        )}
        <SyncRow state={state} />
      </div>
    </nav>
  );
}

/** The row of section tabs of narrow windows, with the update pill above it. */
export function SectionTabs({ state, section, go }: NavProps) {
  const list = useRef<HTMLDivElement>(null);
  const current = SECTIONS.findIndex((s) => s.id === section);
  const onKeyDown = (e: KeyboardEvent) => {
    const next = arrowTarget(e.key, current, SECTIONS.length);
    if (next === null) return;
    e.preventDefault();
    go(SECTIONS[next].id);
    focusItem(list.current, 'tab', next);
  };
  return (
    <div class="section-tabs-bar">
      {state.update && (
        <div class="section-tabs-update">
          <UpdatePill update={state.update} go={go} />
        </div>
      )}
      <div class="section-tabs" role="tablist" aria-label="Sections" ref={list} onKeyDown={onKeyDown}>
        {SECTIONS.map((s) => {
          const selected = s.id === section;
          return (
            <button
              key={s.id}
              type="button"
              role="tab"
              id={`tab-${s.id}`}
              aria-selected={selected}
              aria-controls="section-panel"
              tabIndex={selected ? 0 : -1}
              class="section-tab"
              title={s.label}
              aria-label={s.label}
              onClick={() => go(s.id)}
            >
              <s.icon size={14} aria-hidden="true" />
              <span class="section-tab-label">{s.label}</span>
            </button>
          );
        })}
      </div>
    </div>
  );
}
