// LocalDataNotice: the notice above every screen while the local store
// can't be read (the state's `local_data`), with the one way out: rebuilding
// the local data from the tools' logs (`rebuild_local_data`). The damaged
// file is moved aside, not deleted, and every row is sent again.

import { callCommand, type LocalDataProblem } from '../bridge';
import { Banner } from '../components';
import { useAction } from '../hooks/useAction';

export function LocalDataNotice({ problem }: { problem: LocalDataProblem }) {
  const action = useAction();
  const body = (
    <>
      <p class="local-data-cause">
        {problem.cause} ({problem.path})
      </p>
      <p>
        Ambrel left the file as it is and uploads nothing until the local data can be read. Rebuilding moves the file
        aside under a dated name and reads the tools' logs again; every row is sent again.
      </p>
      {action.feedback && action.feedback.tone === 'bad' && <p role="alert">{action.feedback.text}</p>}
    </>
  );
  return (
    <div class="local-data-notice">
      <Banner
        tone="bad"
        title="Ambrel's local data can't be read."
        body={body}
        action={
          <button
            type="button"
            class="btn"
            disabled={action.busy}
            onClick={() => void action.run(() => callCommand('rebuild_local_data'))}
          >
            {action.busy ? 'Rebuilding…' : 'Rebuild local data'}
          </button>
        }
      />
    </div>
  );
}
