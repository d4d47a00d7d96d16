import { useEffect, useState } from 'preact/hooks';
import { callCommand, listenEvent, type AppState } from '../bridge';

export interface AppStateHandle {
  /** The latest state document; null until the first one arrives. */
  state: AppState | null;
  /** Whether the first `get_state` call failed. */
  failed: boolean;
}

/**
 * Follows the application state: subscribes to the event "state", then asks
 * `get_state` once. Whatever arrives last wins; nothing polls.
 */
export function useAppState(): AppStateHandle {
  const [state, setState] = useState<AppState | null>(null);
  const [failed, setFailed] = useState(false);

  useEffect(() => {
    let live = true;
    let stop: (() => void) | null = null;
    const subscribed = listenEvent('state', (payload) => {
      if (live) setState(payload as AppState);
    }).then(
      (unlisten) => {
        if (live) stop = unlisten;
        else unlisten();
      },
      () => undefined,
    );
    void subscribed
      .then(() => (live ? callCommand<AppState>('get_state') : null))
      .then(
        (answer) => {
          if (live && answer) setState(answer);
        },
        () => {
          if (live) setFailed(true);
        },
      );
    return () => {
      live = false;
      stop?.();
    };
  }, []);

  return { state, failed };
}
