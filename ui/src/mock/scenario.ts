// The switches of the sample backend, read from the page's address:
//   ?scenario=TOKEN,TOKEN,...&delay=MS&delays=COMMAND:MS,...
// A phase name chooses where the page starts (default "idle"); the other
// tokens change the data or make commands fail. The browser tests and a
// developer looking at one state of the page use the same switches.

import type { Phase } from '../bridge';

export type CapturePolicy = 'off' | 'on' | 'required' | 'pending' | 'approved' | 'denied' | 'disabled';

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
  /** A store of exactly this many sessions today (see data.ts), or null. */
  sessions: number | null;
  /** Every Claude Code and Codex transcript has this many turns (the sample
   *  repeated), or null. */
  turns: number | null;
  /** All thirteen tools are detected (the state's tool rows). */
  allTools: boolean;
  /** Every transcript answers `truncated`. */
  truncated: boolean;
  /** Transcripts' tool calls print long outputs, one cut at 20 KB. */
  longOutput: boolean;
  /** Claude Code is not on this computer (`claude_hook`). */
  noClaude: boolean;
  /** An update is downloading, stopped at 42 %. */
  downloading: boolean;
  /** `check_update` finds nothing. */
  upToDate: boolean;
  /** `set_account_class` fails as if Quorvel couldn't be reached. */
  accountClassError: boolean;
  /** No tool is detected. */
  noTools: boolean;
  /** Claude Code's last scan skipped files. */
  filesSkipped: boolean;
  /** The state's `dev` is true (a development build). */
  dev: boolean;
  /** Delay of every answer in ms. */
  delay: number;
  /** Delays of single commands in ms, overriding `delay` (answers out of order). */
  delays: Record<string, number>;
}

const CAPTURE_TOKENS: [string, CapturePolicy][] = [
  ['capture-required', 'required'],
  ['capture-pending', 'pending'],
  ['capture-approved', 'approved'],
  ['capture-denied', 'denied'],
  ['capture-disabled', 'disabled'],
  ['capture-on', 'on'],
];

const PHASES: Phase[] = ['logged_out', 'needs_consent', 'paused', 'syncing', 'idle', 'offline', 'attention'];

/** "stats_overview:600,stats_models:50": a delay per command. */
function commandDelays(text: string | null): Record<string, number> {
  const delays: Record<string, number> = {};
  for (const part of (text ?? '').split(',')) {
    const m = /^([a-z_]+):(\d{1,5})$/.exec(part.trim());
    if (m) delays[m[1]] = Number(m[2]);
  }
  return delays;
}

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
  const sessions = [...tokens].map((t) => /^sessions-(\d{1,3})$/.exec(t)).find((m) => m !== null);
  const turns = [...tokens].map((t) => /^turns-([1-9]\d{0,3})$/.exec(t)).find((m) => m !== null);
  return {
    phase: PHASES.find((p) => has(p)) ?? 'idle',
    empty: has('empty'),
    errors: has('errors'),
    startFailure: has('start-failure'),
    noState: has('no-state'),
    capture: CAPTURE_TOKENS.find(([t]) => has(t))?.[1] ?? 'off',
    noPolicy: has('no-policy'),
    unreachable: has('unreachable'),
    os: has('macos') ? 'macos' : 'linux',
    theme: has('theme-dark') ? 'dark' : has('theme-light') ? 'light' : 'system',
    update: has('update') || has('update-downloading'),
    previewEmpty: has('preview-empty') || has('empty'),
    previewError: has('preview-error'),
    only: has('unpriced') ? 'opencode' : has('one-tool') ? 'claude_code' : null,
    hookOff: has('hook-off') || has('hook-error'),
    hookError: has('hook-error'),
    limitsHigh: has('limits-high'),
    loginError: has('login-error'),
    backfill: has('backfill'),
    noAccount: has('no-account'),
    sessions: sessions ? Number(sessions[1]) : null,
    truncated: has('truncated'),
    longOutput: has('long-output'),
    allTools: has('all-tools'),
    turns: turns ? Number(turns[1]) : null,
    noClaude: has('no-claude'),
    downloading: has('update-downloading'),
    upToDate: has('up-to-date'),
    accountClassError: has('account-class-error'),
    noTools: has('no-tools'),
    filesSkipped: has('files-skipped'),
    dev: has('dev'),
    delay: Number.isFinite(delay) && delay >= 0 && params.has('delay') ? delay : 120,
    delays: commandDelays(params.get('delays')),
  };
}
