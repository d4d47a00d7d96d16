// Settings, the update controls under "About": the pending update with its
// install button and download progress, or the check for updates; and the
// automatic check switch.

import { useState } from 'preact/hooks';
import { callCommand, type AppState } from '../../bridge';
import { Spinner, Switch, SwitchRow } from '../../components';
import { useAction } from '../../hooks/useAction';
import { FeedbackBanner } from './FeedbackBanner';

export function UpdatesPanel({ state }: { state: AppState }) {
  const action = useAction();
  const [upToDate, setUpToDate] = useState(false);
  const { update } = state;
  const progress = state.update_progress;

  const check = () =>
    void action.run(async () => {
      setUpToDate(false);
      const answer = await callCommand<unknown>('check_update');
      setUpToDate(answer == null);
    });

  return (
    <div class="updates">
      {update ? (
        <div class="update-available">
          <div>Version {update.version} is available</div>
          {update.notes && <p class="update-notes small secondary">{update.notes}</p>}
          <div class="update-actions">
            <button
              type="button"
              class="btn primary"
              disabled={progress !== null || action.busy}
              onClick={() => void action.run(() => callCommand('install_update'))}
            >
              {progress !== null ? (
                <>
                  <Spinner />
                  Downloading {progress}%
                </>
              ) : (
                'Install and restart'
              )}
            </button>
          </div>
          {progress !== null && (
            <div
              class="progress"
              role="progressbar"
              aria-label="Update download"
              aria-valuemin={0}
              aria-valuemax={100}
              aria-valuenow={progress}
            >
              {/* The width reaches the element through the CSSOM, which the page's policy allows. */}
              <span style={{ width: `${Math.max(0, Math.min(100, progress))}%` }} />
            </div>
          )}
          {state.os === 'macos' && (
            <p class="small muted">macOS may ask for Keychain access after the update; choose Always Allow.</p>
          )}
        </div>
      ) : (
        <div class="update-actions">
          <button type="button" class="btn outline" disabled={action.busy} onClick={check}>
            {action.busy ? (
              <>
                <Spinner />
                Checking…
              </>
            ) : (
              'Check for updates'
            )}
          </button>
          {upToDate && !action.busy && <span class="muted">You're up to date ({state.version})</span>}
        </div>
      )}
      <FeedbackBanner feedback={action.feedback} />
      <SwitchRow
        label="Check for updates automatically"
        hint="Checks when the app starts and every 6 hours. Nothing installs until you click."
        control={
          <Switch
            checked={state.auto_update}
            label="Check for updates automatically"
            onChange={(enabled) => void callCommand('set_auto_update', { enabled }).catch(() => undefined)}
          />
        }
      />
    </div>
  );
}
