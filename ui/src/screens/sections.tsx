import type { ComponentType } from 'preact';
import type { AppState } from '../bridge';
import { OverviewView } from '../views/overview/OverviewView';
import { ModelsView } from '../views/tables/ModelsView';
import { ProjectsView } from '../views/tables/ProjectsView';
import type { UiFilters } from '../filters';
import type { SectionId } from '../shell/sections';
import { ActivityView } from '../views/activity/ActivityView';
import { SessionsView } from '../views/sessions/SessionsView';
import { SettingsView } from '../views/settings/SettingsView';

/** What the main screen hands every section's view. */
export interface ViewProps {
  state: AppState;
  filters: UiFilters;
  setFilters: (next: UiFilters) => void;
  go: (section: SectionId) => void;
  /** The refetch key: changes when a sync finished or the history import advanced. */
  tick: string;
}

/** The view of each section. */
export const SECTION_VIEWS: Record<SectionId, ComponentType<ViewProps>> = {
  overview: OverviewView,
  models: ModelsView,
  projects: ProjectsView,
  sessions: SessionsView,
  activity: ActivityView,
  settings: SettingsView,
};
