import type { AppState } from '../bridge';
import { AppLogo } from '../components';
import { StatusDot } from './status';

/**
 * The page's own title bar: the window's drag region, the logo and name, and
 * the status of the state when `showStatus` is set.
 */
export function TitleBar({
  state,
  showStatus,
  bordered,
}: {
  state: AppState | null;
  showStatus: boolean;
  bordered: boolean;
}) {
  const status = showStatus && state && state.phase !== 'logged_out' ? state : null;
  return (
    <header class={`title-bar${bordered ? ' bordered' : ''}`} data-drag-region="">
      <AppLogo size={18} />
      <span class="title-name">Quorvel Ambrel</span>
      {status && (
        <div class="title-status" title={status.status_line}>
          <StatusDot phase={status.phase} />
          <span class="title-status-text" aria-live="polite">
            {status.status_line}
          </span>
        </div>
      )}
    </header>
  );
}
