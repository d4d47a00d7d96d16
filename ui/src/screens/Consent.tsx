import { useEffect, useState } from 'preact/hooks';
import { Check, Minus } from 'lucide-preact';
import { callCommand, errorText, type AppState, type ContentCapture, type PreviewAnswer } from '../bridge';
import { Banner, Spinner } from '../components';
import { toolLabel } from '../labels';

/** How long the workspace's content setting may take before the retry offer shows. */
export const SLOW_SETTING_MS = 15000;

const SENT = [
  'Token counts and model, per hour',
  'When each session started and ended',
  'Project name, git remote and branch',
  'Commits and pull requests made in a session',
  'Plan names and plan-limit percentages (5-hour and weekly)',
];

/** The "Never sent" list: content stays off the list while capture is on. */
export function neverSent(capture: ContentCapture | null): string[] {
  const content = capture?.enabled === true ? [] : ['Prompts, replies and code', 'File contents'];
  return [...content, 'Your folder paths', 'Passwords, keys and tokens'];
}

/** The workspace name used in texts. */
export function workspaceName(state: AppState): string {
  return state.account?.workspace_name || 'your workspace';
}

type Preview = { loading: true } | { loading: false; answer: PreviewAnswer | null; error: string | null };

/** Signed in, no consent yet: what is uploaded, the next upload, and the OK. */
export function ConsentScreen({ state }: { state: AppState }) {
  const [preview, setPreview] = useState<Preview>({ loading: true });
  const [starting, setStarting] = useState(false);
  const [retries, setRetries] = useState(0);
  const [slow, setSlow] = useState(false);
  const capture = state.content_capture;
  // A setting the service sent as null is known too: capture stays off.
  const known = capture != null || state.content_capture_received === true;
  const w = workspaceName(state);

  useEffect(() => {
    let live = true;
    callCommand<PreviewAnswer>('preview_payload').then(
      (answer) => live && setPreview({ loading: false, answer, error: null }),
      (e) => live && setPreview({ loading: false, answer: null, error: errorText(e) }),
    );
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    setSlow(false);
    if (known) return;
    const timer = setTimeout(() => setSlow(true), SLOW_SETTING_MS);
    return () => clearTimeout(timer);
  }, [known, retries]);

  const retry = () => {
    setRetries((n) => n + 1);
    void callCommand('sync_now').catch(() => undefined);
  };

  const start = async () => {
    setStarting(true);
    try {
      await callCommand('give_consent');
      // The next state replaces this screen; until then the button stays busy.
    } catch {
      setStarting(false);
    }
  };

  const logout = () => void callCommand('logout').catch(() => undefined);

  return (
    <div class="consent">
      <div class="consent-scroll">
        <div class="screen consent-column">
          <section>
            <h1>Before the first upload</h1>
            <p>
              Quorvel Ambrel reads your coding tools' session files on this computer, read-only, and uploads a summary
              to {w}. Here is exactly what that means.
            </p>
          </section>
          <ListSection id="sent-h" title="Sent" items={SENT} sent />
          <ListSection id="never-h" title="Never sent" items={neverSent(capture)} sent={false} />
          <ContentSetting state={state} workspace={w} slow={slow} onRetry={retry} />
          <section aria-labelledby="next-h">
            <div class="section-head">
              <h2 id="next-h">The next upload</h2>
              {!preview.loading && preview.answer?.tool && (
                <span class="small muted">{toolLabel(preview.answer.tool)}, first 2 rows of each list</span>
              )}
            </div>
            <PreviewBody preview={preview} />
          </section>
        </div>
      </div>
      <div class="action-bar">
        <div class="consent-actions">
          <button type="button" class="btn primary lg" disabled={starting || !known} onClick={() => void start()}>
            {starting && <Spinner />}
            Start syncing
          </button>
          <button type="button" class="btn ghost" onClick={logout}>
            Log out instead
          </button>
        </div>
      </div>
    </div>
  );
}

/** A titled check list: check marks for what is sent, dashes for what is not. */
function ListSection({ id, title, items, sent }: { id: string; title: string; items: string[]; sent: boolean }) {
  const Icon = sent ? Check : Minus;
  return (
    <section aria-labelledby={id}>
      <h2 id={id}>{title}</h2>
      <ul class="check-list">
        {items.map((item) => (
          <li key={item} class={sent ? 'yes' : 'no'}>
            <Icon aria-hidden="true" />
            {item}
          </li>
        ))}
      </ul>
    </section>
  );
}

function ContentSetting({
  state,
  workspace,
  slow,
  onRetry,
}: {
  state: AppState;
  workspace: string;
  slow: boolean;
  onRetry: () => void;
}) {
  const capture = state.content_capture;
  if (capture == null && state.content_capture_received === true) return null;
  if (capture == null) {
    if (state.phase === 'needs_consent' && state.error) {
      return (
        <Banner
          tone="warn"
          title="Can't reach Quorvel"
          body={`The app needs to check ${workspace}'s content setting before it uploads anything. It will retry by itself.`}
        />
      );
    }
    return (
      <div class="content-setting">
        <div class="content-setting-wait">
          <Spinner />
          <span class="small muted">Checking {workspace}'s content setting</span>
        </div>
        {slow && (
          <div class="content-setting-slow">
            <span class="small muted">Taking longer than usual.</span>
            <button type="button" class="btn outline sm" onClick={onRetry}>
              Retry
            </button>
          </div>
        )}
      </div>
    );
  }
  if (!capture.enabled) return null;
  return (
    <div class="callout">
      <strong>Content capture is on for {workspace}</strong>
      <p>
        Your prompts and the AI's replies are uploaded too, plus short excerpts of tool output and file content, after
        secrets are masked on this computer. History goes back 14 days. You and your workspace admins can read it.{' '}
        {capture.policy === 'required'
          ? 'Your admin requires it; you can ask for an exemption in Settings.'
          : 'You can turn it off in Settings at any time.'}
      </p>
    </div>
  );
}

function PreviewBody({ preview }: { preview: Preview }) {
  if (preview.loading) {
    return <div class="skeleton preview-skeleton" role="status" aria-label="Loading preview" />;
  }
  if (preview.error !== null) {
    return <Banner tone="bad" title="Couldn't build a preview" body={preview.error} />;
  }
  // Nothing pending reads as null from one side and as empty text from the other.
  const json = preview.answer?.json;
  if (!json) {
    return (
      <p class="muted">
        No AI coding tool sessions found on this computer yet. Uploads start after your first session.
      </p>
    );
  }
  return (
    <details class="disclosure">
      <summary>See the exact data</summary>
      <pre class="code selectable" tabIndex={0} role="region" aria-label="Exact upload preview">
        {json}
      </pre>
    </details>
  );
}
