import type { AppState } from './bridge';
import { useAppState } from './hooks/useAppState';
import { useMediaQuery } from './hooks/useMediaQuery';
import { ConsentScreen } from './screens/Consent';
import { MainScreen } from './screens/MainScreen';
import { PlaceholderScreen } from './screens/Placeholder';
import { StartFailureScreen } from './screens/StartFailure';
import { WelcomeScreen } from './screens/Welcome';
import { LocalDataNotice } from './shell/LocalDataNotice';
import { useThemeSync } from './shell/theme';
import { TitleBar } from './shell/TitleBar';

/** Windows at least this wide show the sidebar instead of the section tabs. */
export const SIDEBAR_QUERY = '(min-width: 720px)';

type Screen = 'failed' | 'placeholder' | 'welcome' | 'consent' | 'main';

/** The screen for the shell's inputs. */
export function chooseScreen(state: AppState | null, failed: boolean): Screen {
  if (failed) return 'failed';
  if (!state) return 'placeholder';
  if (state.phase === 'logged_out') return 'welcome';
  if (state.phase === 'needs_consent') return 'consent';
  return 'main';
}

/** The page: the title bar above the screen that the state's phase chooses. */
export function App() {
  const { state, failed } = useAppState();
  const wide = useMediaQuery(SIDEBAR_QUERY);
  useThemeSync(state?.theme);

  const screen = chooseScreen(state, failed);
  const sidebar = screen === 'main' && wide;
  const os = state?.os === 'macos' ? 'os-macos' : 'os-other';

  return (
    <div class={`app ${os}`}>
      <TitleBar state={failed ? null : state} showStatus={!sidebar} bordered={sidebar} />
      {!failed && state?.local_data && <LocalDataNotice problem={state.local_data} />}
      <div class="app-body">
        {screen === 'failed' && <StartFailureScreen />}
        {screen === 'placeholder' && <PlaceholderScreen />}
        {screen === 'welcome' && state && <WelcomeScreen state={state} />}
        {screen === 'consent' && state && <ConsentScreen state={state} />}
        {screen === 'main' && state && <MainScreen state={state} wide={wide} />}
      </div>
    </div>
  );
}
