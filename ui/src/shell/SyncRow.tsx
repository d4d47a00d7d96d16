import { RefreshCw } from 'lucide-preact';
import { callCommand, type AppState } from '../bridge';
import { useNow } from '../hooks/useNow';
import { relativeTime } from '../format';
import { StatusDot } from './status';

/** The text of the sidebar's sync row. The last sync time stands only while
 *  syncing is well (idle): offline, needing attention or paused, the row says
 *  so in the state's status line, as the title bar and the overview's notice do. */
export function syncRowText(state: AppState, now: number): string {
  if (state.phase === 'syncing') return 'Uploading';
  if (state.phase === 'idle' && state.last_sync_at != null) return `Synced ${relativeTime(state.last_sync_at, now)}`;
  return state.status_line;
}

/** The phase dot, the last upload and a "Sync now" button (sidebar footer). */
export function SyncRow({ state }: { state: AppState }) {
  const now = useNow(30000);
  const syncing = state.phase === 'syncing';
  return (
    <div class="sync-row" title={state.status_line}>
      <StatusDot phase={state.phase} />
      <span class="sync-row-text">{syncRowText(state, now)}</span>
      <button
        type="button"
        class="icon-btn"
        aria-label="Sync now"
        title="Sync now"
        disabled={syncing || state.paused || state.phase === 'paused'}
        onClick={() => void callCommand('sync_now').catch(() => undefined)}
      >
        <RefreshCw size={14} class={syncing ? 'spin' : undefined} aria-hidden="true" />
      </button>
    </div>
  );
}
