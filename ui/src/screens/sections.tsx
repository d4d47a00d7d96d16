// The view of each section: SECTION_VIEWS.

import type { ComponentType } from 'preact';
import { OverviewView } from '../views/overview/OverviewView';
import { ModelsView } from '../views/tables/ModelsView';
import { ProjectsView } from '../views/tables/ProjectsView';
import type { SectionId } from '../shell/sections';
import { ActivityView } from '../views/activity/ActivityView';
import { SessionsView } from '../views/sessions/SessionsView';
import { SettingsView } from '../views/settings/SettingsView';
import type { ViewProps } from '../views/props';

/** The view of each section. */
export const SECTION_VIEWS: Record<SectionId, ComponentType<ViewProps>> = {
  overview: OverviewView,
  models: ModelsView,
  projects: ProjectsView,
  sessions: SessionsView,
  activity: ActivityView,
  settings: SettingsView,
};
