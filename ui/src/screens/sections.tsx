import type { ComponentType } from 'preact';
import type { AppState } from '../bridge';
import { OverviewView } from '../views/overview/OverviewView';
import { ModelsView } from '../views/tables/ModelsView';
import { ProjectsView } from '../views/tables/ProjectsView';
import type { UiFilters } from '../filters';
import { SECTIONS, type SectionId } from '../shell/sections';

/** What the main screen hands every section's view. */
export interface ViewProps {
  state: AppState;
  filters: UiFilters;
  setFilters: (next: UiFilters) => void;
  go: (section: SectionId) => void;
  /** The refetch key: changes when a sync finished or the history import advanced. */
  tick: string;
}

/** A section whose view is not part of this build: its heading alone. */
function SectionHeading({ section }: { section: SectionId }) {
  const label = SECTIONS.find((s) => s.id === section)?.label ?? section;
  return (
    <div class="screen">
      <h1>{label}</h1>
    </div>
  );
}

const heading = (section: SectionId): ComponentType<ViewProps> =>
  function View() {
    return <SectionHeading section={section} />;
  };

/** The view of each section. */
export const SECTION_VIEWS: Record<SectionId, ComponentType<ViewProps>> = {
  overview: OverviewView,
  models: ModelsView,
  projects: ProjectsView,
  sessions: heading('sessions'),
  activity: heading('activity'),
  settings: heading('settings'),
};
