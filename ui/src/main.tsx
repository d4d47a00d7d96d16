import { render } from 'preact';
import { App } from './app';
import { connectBackend, installDragRegions } from './bridge';
import { applyStoredTheme } from './shell/theme';

// Before anything renders: the last theme (so the first paint has it) and the
// backend (outside the application this starts loading the sample backend).
applyStoredTheme();
void connectBackend().catch(() => undefined);
installDragRegions();

const root = document.getElementById('root');
if (root) render(<App />, root);
