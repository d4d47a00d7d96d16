import { Activity, Boxes, FolderGit, LayoutDashboard, MessagesSquare, Settings, type LucideIcon } from 'lucide-preact';

export type SectionId = 'overview' | 'models' | 'projects' | 'sessions' | 'activity' | 'settings';

export interface Section {
  id: SectionId;
  label: string;
  icon: LucideIcon;
  /** Whether the filter bar stands above the section. */
  filtered: boolean;
}

/** The sections of the main screen, in navigation order. */
export const SECTIONS: Section[] = [
  { id: 'overview', label: 'Overview', icon: LayoutDashboard, filtered: true },
  { id: 'models', label: 'Models', icon: Boxes, filtered: true },
  { id: 'projects', label: 'Projects', icon: FolderGit, filtered: true },
  { id: 'sessions', label: 'Sessions', icon: MessagesSquare, filtered: true },
  { id: 'activity', label: 'Activity', icon: Activity, filtered: false },
  { id: 'settings', label: 'Settings', icon: Settings, filtered: false },
];
