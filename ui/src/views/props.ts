// The props of a section's view, apart from screens/sections.tsx (which maps
// each section to its view) so that the views need not import that map.
//
//   ViewProps  {state, filters, setFilters, go, tick}

import type { AppState } from '../bridge';
import type { UiFilters } from '../filters';
import type { SectionId } from '../shell/sections';

/** What the main screen hands every section's view. */
export interface ViewProps {
  state: AppState;
  filters: UiFilters;
  setFilters: (next: UiFilters) => void;
  go: (section: SectionId) => void;
  /** The refetch key: changes when a sync finished or the history import advanced. */
  tick: string;
}
