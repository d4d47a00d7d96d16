// The switches of the sample backend, read from the page's address:
//   ?scenario=TOKEN,TOKEN,...&delay=MS
// A phase name chooses where the page starts (default "idle"); the other
// tokens change the data or make commands fail. The browser tests and a
// developer looking at one state of the page use the same switches.

import type { Phase } from '../bridge';

export type CapturePolicy = 'off' | 'on' | 'required';

export interface Scenario {
  phase: Phase;
  /** An empty local store. */
  empty: boolean;
  /** Every statistics, list, limits, accounts and preview command fails. */
  errors: boolean;
  /** `get_state` fails. */
  startFailure: boolean;
  /** `get_state` never answers and no state is pushed. */
  noState: boolean;
  /** The workspace's content setting once known. */
  capture: CapturePolicy;
  /** The content setting never arrives. */
  noPolicy: boolean;
  /** The service can't be reached while the setting is unknown. */
  unreachable: boolean;
  os: 'macos' | 'linux';
  theme: 'light' | 'dark' | 'system';
  /** An update is pending. */
  update: boolean;
  previewEmpty: boolean;
  previewError: boolean;
  /** The one tool the store and the detection hold ("one-tool": Claude Code;
   *  "unpriced": OpenCode, whose model has no price), or null for all. */
  only: string | null;
  /** Claude Code's status-line hook starts off. */
  hookOff: boolean;
  /** Turning the hook on fails. */
  hookError: boolean;
  /** Plan-limit readings near the meter's thresholds. */
  limitsHigh: boolean;
  /** The browser sign-in fails. */
  loginError: boolean;
  /** The history import is still running. */
  backfill: boolean;
  /** The account carries no workspace. */
  noAccount: boolean;
  /** Delay of every answer in ms. */
  delay: number;
}

const PHASES: Phase[] = ['logged_out', 'needs_consent', 'paused', 'syncing', 'idle', 'offline', 'attention'];

export function parseScenario(search: string): Scenario {
  const params = new URLSearchParams(search);
  const tokens = new Set(
    (params.get('scenario') ?? '')
      .split(',')
      .map((t) => t.trim())
      .filter((t) => t !== ''),
  );
  const has = (t: string) => tokens.has(t);
  const delay = Number(params.get('delay'));
  return {
    phase: PHASES.find((p) => has(p)) ?? 'idle',
    empty: has('empty'),
    errors: has('errors'),
    startFailure: has('start-failure'),
    noState: has('no-state'),
    capture: has('capture-required') ? 'required' : has('capture-on') ? 'on' : 'off',
    noPolicy: has('no-policy'),
    unreachable: has('unreachable'),
    os: has('macos') ? 'macos' : 'linux',
    theme: has('theme-dark') ? 'dark' : has('theme-light') ? 'light' : 'system',
    update: has('update'),
    previewEmpty: has('preview-empty') || has('empty'),
    previewError: has('preview-error'),
    only: has('unpriced') ? 'opencode' : has('one-tool') ? 'claude_code' : null,
    hookOff: has('hook-off') || has('hook-error'),
    hookError: has('hook-error'),
    limitsHigh: has('limits-high'),
    loginError: has('login-error'),
    backfill: has('backfill'),
    noAccount: has('no-account'),
    delay: Number.isFinite(delay) && delay >= 0 && params.has('delay') ? delay : 120,
  };
}
