import { useState } from 'preact/hooks';
import { callCommand, errorText, type AppState } from '../bridge';
import { AppLogo, Banner, Spinner } from '../components';

/** The dashboard address as shown to the user: without its scheme. */
export function dashboardHost(url: string): string {
  return url.replace(/^https?:\/\//, '');
}

/** The signed-out screen: starts the browser sign-in and can cancel it. */
export function WelcomeScreen({ state }: { state: AppState }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const host = dashboardHost(state.dashboard_url);
  const place = state.os === 'macos' ? 'menu bar' : 'system tray';

  const login = async () => {
    setError(null);
    setBusy(true);
    try {
      await callCommand('login');
    } catch (e) {
      const text = errorText(e);
      // "cancelled" answers a sign-in the user cancelled here: nothing to report.
      if (text !== 'cancelled') setError(text);
    }
    setBusy(false);
  };

  return (
    <div class="welcome">
      <AppLogo size={44} />
      <h1>See your AI coding tool usage in Quorvel</h1>
      <p class="welcome-text">
        Sign in once. Ambrel then sits in your {place} and sends token counts from this computer to your workspace, so
        you never paste an API key or run a script.
      </p>
      {error !== null && <Banner tone="bad" title="Sign-in didn't finish" body={error} />}
      {/* Why the device is signed out, when the application knows (the service no longer took its sign-in). */}
      {error === null && !busy && state.error && <Banner tone="warn" title={state.error} />}
      <button type="button" class="btn primary lg" disabled={busy} onClick={() => void login()}>
        {busy ? (
          <>
            <Spinner /> Waiting for your browser
          </>
        ) : (
          'Log in with your browser'
        )}
      </button>
      {busy ? (
        <p class="small muted">
          Finish signing in on {host}, then come back here.{' '}
          <button type="button" class="link" onClick={() => void callCommand('cancel_login').catch(() => undefined)}>
            Cancel
          </button>
        </p>
      ) : (
        <p class="small muted">Opens {host} in your default browser.</p>
      )}
    </div>
  );
}
