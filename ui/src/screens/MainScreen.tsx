import { useState } from 'preact/hooks';
import { statsApi, type AppState } from '../bridge';
import { useFilters } from '../hooks/useFilters';
import { useLocalDay } from '../hooks/useLocalDay';
import { useQuery } from '../hooks/useQuery';
import { FilterBar } from '../shell/FilterBar';
import { toFilter } from '../filters';
import { compareTools } from '../labels';
import { SectionTabs, Sidebar } from '../shell/Navigation';
import { SECTIONS, type SectionId } from '../shell/sections';
import { SECTION_VIEWS } from './sections';

/** The refetch key of the data views: it changes when a sync finished, the
 *  history import advanced, a scan pass wrote rows (`data_revision`) or the
 *  local day changed (`day`, the local midnight that started it). */
export function refetchKey(state: AppState, day: number): string {
  const revision = typeof state.data_revision === 'number' ? state.data_revision : '';
  return `${state.last_sync_at}-${state.backfill_done}-${revision}-${day}`;
}

/** The tools of the tool tabs: found by the store or by the state, without repeats. */
export function foundTools(detected: readonly string[] | null | undefined, state: AppState): string[] {
  const all = new Set<string>(Array.isArray(detected) ? detected : []);
  for (const row of state.tools) if (row.detected) all.add(row.tool);
  return [...all].sort(compareTools);
}

interface OverviewAnswer {
  tools_detected?: string[];
}
interface ProjectRow {
  project: string;
}

const CONTENT_CLASS: Record<SectionId, string> = {
  overview: 'content wide',
  models: 'content wide',
  projects: 'content wide',
  sessions: 'content fill',
  activity: 'content',
  settings: 'content narrow',
};

/** The main screen: navigation, filter bar and the current section. */
export function MainScreen({ state, wide }: { state: AppState; wide: boolean }) {
  const [section, setSection] = useState<SectionId>('overview');
  const [filters, setFilters] = useFilters();
  const tick = refetchKey(state, useLocalDay());

  const today = useQuery(
    () => statsApi.overview(toFilter({ tool: null, range: 'today', project: null }, Date.now())),
    [tick],
  );
  const projectRows = useQuery(
    () => statsApi.projects(toFilter({ tool: filters.tool, range: '90d', project: null }, Date.now())),
    [tick, filters.tool],
  );

  const tools = foundTools((today.data as OverviewAnswer | null)?.tools_detected, state);
  const projects = Array.isArray(projectRows.data) ? (projectRows.data as ProjectRow[]).map((r) => r.project) : [];

  const current = SECTIONS.find((s) => s.id === section) ?? SECTIONS[0];
  const View = SECTION_VIEWS[section];
  const nav = { state, section, go: setSection };

  return (
    <div class={`main-screen ${wide ? 'with-sidebar' : 'with-tabs'}`}>
      {wide ? <Sidebar {...nav} /> : <SectionTabs {...nav} />}
      <main
        class="main-area"
        id="section-panel"
        {...(wide ? {} : { role: 'tabpanel', 'aria-labelledby': `tab-${section}` })}
      >
        {current.filtered && <FilterBar filters={filters} setFilters={setFilters} tools={tools} projects={projects} />}
        {/* A scroll container of its own per section: each opens at its top. */}
        <div class={section === 'sessions' ? 'section-fill' : 'section-scroll'} key={section}>
          <div class={CONTENT_CLASS[section]}>
            <View state={state} filters={filters} setFilters={setFilters} go={setSection} tick={tick} />
          </div>
        </div>
      </main>
    </div>
  );
}
