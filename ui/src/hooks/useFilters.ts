import { useEffect, useState } from 'preact/hooks';
import { parseStoredFilters, storedFiltersText, type UiFilters } from '../filters';

export const FILTERS_KEY = 'filters';

function readStored(): string | null {
  try {
    return localStorage.getItem(FILTERS_KEY);
  } catch {
    return null;
  }
}

/**
 * The filter of the data views: read from local storage when first used,
 * stored again on every change (best effort: a storage error is ignored).
 */
export function useFilters(): [UiFilters, (next: UiFilters) => void] {
  const [filters, setFilters] = useState<UiFilters>(() => parseStoredFilters(readStored()));
  useEffect(() => {
    try {
      localStorage.setItem(FILTERS_KEY, storedFiltersText(filters));
    } catch {
      // Storage unavailable: the filter lives for this page only.
    }
  }, [filters]);
  return [filters, setFilters];
}
