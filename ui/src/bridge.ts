// The one way the page talks to the native side.
//
// Inside the application's web view the native side provides a bridge object
// under `window.__AMBREL_NATIVE__` before the page's script runs (see
// ui/README.md, "Native bridge contract"). Opened in an ordinary browser the
// page has no such object: it then loads the sample backend (src/mock/), a
// separate script chunk that answers every command from generated data, and
// uses it through the same interface.

import type { Filter } from './filters';
import type { ContentCapture } from './labels';

/** The object the native side installs as `window.__AMBREL_NATIVE__`. */
export interface NativeBridge {
  /** Runs a command; resolves with its JSON answer, rejects with its error text. */
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  /** Subscribes to an event; resolves with an id for `unlisten`. */
  listen(event: string, handler: (payload: unknown) => void): Promise<number>;
  /** Ends a subscription made by `listen`. */
  unlisten(event: string, id: number): void | Promise<void>;
  /** Starts moving the window with the pointer (the title bar's drag region). */
  startDragging?(): void | Promise<void>;
}

export const NATIVE_BRIDGE_KEY = '__AMBREL_NATIVE__';

export type { ContentCapture, Filter };

export type Phase = 'logged_out' | 'needs_consent' | 'paused' | 'syncing' | 'idle' | 'offline' | 'attention';

export interface Account {
  email: string;
  name: string | null;
  workspace_id: string;
  workspace_name: string;
}

export interface ToolRow {
  tool: string;
  detected: boolean;
  sessions_today: number;
  tokens_today: number;
  sessions_7d: number;
  tokens_7d: number;
  backfill_done: number;
  backfill_total: number;
  errors: number;
}

export interface UpdateInfo {
  version: string;
  notes: string | null;
}

/** The application state document, pushed as the event "state". */
export interface AppState {
  phase: Phase;
  status_line: string;
  account: Account | null;
  content_capture: ContentCapture | null;
  last_sync_at: number | null;
  next_retry_at: number | null;
  error: string | null;
  backfill_done: number;
  backfill_total: number;
  tools: ToolRow[];
  theme: 'light' | 'dark' | 'system' | string;
  paused: boolean;
  autostart: boolean;
  dashboard_url: string;
  ingest_url: string;
  dev: boolean;
  demo: boolean;
  version: string;
  os: string;
  initial_screen: string | null;
  auto_update: boolean;
  update: UpdateInfo | null;
  update_progress: number | null;
  /** Set while the local store can't be read: the store's error and the file's place. */
  local_data: LocalDataProblem | null;
  /** Grows whenever a scan pass wrote rows to the local store; absent from
   *  an application that does not count them (no change then). */
  data_revision?: number;
  /** Whether the workspace's content setting was received: true with a
   *  `content_capture` of null means the service sent none (capture off);
   *  absent from an application that does not tell (null then waits). */
  content_capture_received?: boolean;
  /** Grows whenever a new plan-limits reading was recorded (Claude Code's
   *  status line); absent from an application that does not count them. */
  limits_revision?: number;
}

export interface LocalDataProblem {
  cause: string;
  path: string;
}

export interface PreviewAnswer {
  /** The next upload as indented JSON; null or empty text when nothing is pending. */
  json: string | null;
  tool: string | null;
  sessions: number;
  rows: number;
}

/** One session of `list_sessions` and `session_detail`: a sub-agent, or a
 *  root without its `subagents`. Times are epoch ms. */
export interface SubItem {
  id: string;
  tool: string;
  title: string | null;
  project: string | null;
  model: string | null;
  started: number;
  ended: number;
  requests: number;
  tokens: number;
  cost_usd: number | null;
  git_branch: string | null;
  /** The four counts summed over the rows that `requests`, `tokens` and
   *  `cost_usd` count (`tokens` is input + output + cache write); absent
   *  from an application that does not send them. */
  usage?: TurnTokens;
}

/** A root session with its sub-agents (oldest first); totals cover the group. */
export interface SessionItem extends SubItem {
  subagents: SubItem[];
}

/** The answer of `list_sessions`: the page and the count before paging. */
export interface SessionsPage {
  total: number;
  items: SessionItem[];
}

export interface TurnTokens {
  input: number;
  output: number;
  cache_read: number;
  cache_write: number;
}

/** One step of a transcript. A "thinking" step is a model response without
 *  visible text: its text is empty, and it carries the model, tokens and
 *  cost of an assistant step. */
export interface Turn {
  at: number | null;
  kind: 'system' | 'user' | 'assistant' | 'thinking' | 'tool_call' | 'tool_result' | string;
  text: string;
  model: string | null;
  tool_name: string | null;
  tokens: TurnTokens | null;
  cost_usd: number | null;
}

/** The answer of `session_detail`. */
export interface SessionDetailAnswer {
  session: SessionItem;
  turns: Turn[];
  /** Turns were left out or a turn's text was cut. */
  truncated: boolean;
  /** Turns were left out (the transcript ends before the log does). */
  turns_left_out?: boolean;
}

/** One row of `recent_sessions`. */
export interface RecentSession {
  tool: string;
  /** "(no project)" when the session has none. */
  project: string;
  /** "" when the session has no model. */
  model: string;
  tokens: number;
  /** UTC date-time text. */
  last_activity_at: string;
}

/** One row of `tool_accounts`. */
export interface ToolAccount {
  account_ref: string;
  /** A tool key, or "git". */
  tool: string;
  email?: string | null;
  class: 'personal' | 'work' | string;
  locked_by_admin: boolean;
}

/** The answer of `claude_hook` and `set_claude_hook`. */
export interface HookState {
  detected: boolean;
  on: boolean;
}

type Backend = Pick<NativeBridge, 'invoke' | 'listen' | 'unlisten'>;

let backendPromise: Promise<Backend> | null = null;

/** The native bridge when the page runs inside the application's web view. */
export function nativeBridge(): NativeBridge | null {
  const candidate = (globalThis as Record<string, unknown>)[NATIVE_BRIDGE_KEY] as Partial<NativeBridge> | undefined;
  if (
    candidate &&
    typeof candidate.invoke === 'function' &&
    typeof candidate.listen === 'function' &&
    typeof candidate.unlisten === 'function'
  ) {
    return candidate as NativeBridge;
  }
  return null;
}

/**
 * Chooses the backend once: the native bridge, else the sample backend, whose
 * chunk starts loading at this call. The entry module calls it at start.
 */
export function connectBackend(): Promise<Backend> {
  if (!backendPromise) {
    const native = nativeBridge();
    backendPromise = native
      ? Promise.resolve(native)
      : import('./mock/mock').then((m) => m.createSampleBackend(location.search));
  }
  return backendPromise;
}

/** Replaces the backend (unit tests); null forgets it so the next call chooses again. */
export function setBackendForTesting(backend: Backend | null): void {
  backendPromise = backend ? Promise.resolve(backend) : null;
}

/** Calls a native command; rejects with the command's error. */
export function callCommand<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  return connectBackend().then((b) => b.invoke(command, args) as Promise<T>);
}

/** The text to show for a rejected call. */
export function errorText(rejection: unknown): string {
  if (typeof rejection === 'string') return rejection;
  if (rejection && typeof rejection === 'object') {
    const message = (rejection as { message?: unknown }).message;
    if (typeof message === 'string' && message !== '') return message;
  }
  return 'Something went wrong.';
}

/**
 * Subscribes to a native event. Resolves once the subscription stands with the
 * function that ends it; after that function ran no payload is delivered.
 */
export function listenEvent(event: string, handler: (payload: unknown) => void): Promise<() => void> {
  let active = true;
  return connectBackend().then(async (b) => {
    const id = await b.listen(event, (payload) => {
      if (active) handler(payload);
    });
    return () => {
      if (!active) return;
      active = false;
      void Promise.resolve(b.unlisten(event, id)).catch(() => undefined);
    };
  });
}

/** The statistics and limits commands with the arguments they take. */
export const statsApi = {
  overview: (filter: Filter) => callCommand('stats_overview', { filter }),
  models: (filter: Filter) => callCommand('stats_models', { filter }),
  projects: (filter: Filter) => callCommand('stats_projects', { filter }),
  sessions: (filter: Filter, query: string | null, sort: string | null, limit: number | null, offset: number | null) =>
    callCommand('list_sessions', { filter, query, sort, limit, offset }),
  detail: (tool: string, id: string) => callCommand('session_detail', { tool, id }),
  limits: () => callCommand('usage_limits'),
  claudeHook: () => callCommand('claude_hook'),
  setClaudeHook: (enabled: boolean) => callCommand('set_claude_hook', { enabled }),
};

const INTERACTIVE = 'button, a, input, select, textarea, [role="button"], [role="tab"], [role="radio"]';

/**
 * Lets the window be moved by the elements marked `data-drag-region` (the title
 * bar): a primary-button press on them, outside any control, asks the native
 * side to start dragging. Outside the web view it does nothing.
 */
export function installDragRegions(doc: Document = document): void {
  doc.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    if (!e.target.closest('[data-drag-region]') || e.target.closest(INTERACTIVE)) return;
    const native = nativeBridge();
    if (native?.startDragging) {
      e.preventDefault();
      void Promise.resolve(native.startDragging()).catch(() => undefined);
    }
  });
}

/** One hour or day of `stats_overview`. */
export interface OverviewBucket {
  /** Start of the bucket, epoch ms. */
  start: number;
  cost_usd: number | null;
  tokens: number;
  requests: number;
  /** Tool key -> the tool's cost in the bucket (US dollars). */
  by_tool: Record<string, number | null>;
}

/** One tool's figures in `stats_overview`. */
export interface OverviewToolRow {
  tool: string;
  cost_usd: number | null;
  tokens: number;
  sessions: number;
  requests: number;
  active_hours: number;
  cache_read: number;
}

/** The answer of `stats_overview`. */
export interface OverviewAnswer {
  cost_usd: number | null;
  unpriced_tokens: number;
  tokens: { input: number; output: number; cache_read: number; cache_write: number; reasoning: number };
  sessions: number;
  requests: number;
  active_hours: number;
  bucket: 'hour' | 'day';
  buckets: OverviewBucket[];
  by_tool: OverviewToolRow[];
  tools_detected: string[];
  /** Tool key -> its latest activity, epoch ms, whatever the window. */
  tools_last_active: Record<string, number>;
}

/** One line of `stats_models`. */
export interface ModelRow {
  model: string;
  tool: string;
  cost_usd: number | null;
  tokens: number;
  requests: number;
  /** Share of the whole answer, 0 to 1. */
  share: number | null;
}

/** One line of `stats_projects`. */
export interface ProjectRow {
  project: string;
  tools: string[];
  cost_usd: number | null;
  sessions: number;
  requests: number;
  tokens: number;
  /** Epoch ms. */
  last_active: number;
}

/** One allowance window of a plan-limits row. */
export interface LimitWindow {
  /** "5h", "Week", or a label made from the window's length. */
  label: string;
  used_pct: number | null;
  /** Epoch ms; null when unknown or passed. */
  resets_at: number | null;
}

/** One row of `usage_limits`. */
export interface LimitRow {
  tool: string;
  plan: string | null;
  status: 'ok' | 'unavailable';
  windows: LimitWindow[];
  note: string | null;
  /** Epoch ms of the reading. */
  as_of: number | null;
  /** Only on the Claude Code row: whether its status-line hook is installed. */
  hook?: boolean;
}

/** The answer of `claude_hook` and `set_claude_hook`. */
export interface HookState {
  detected: boolean;
  on: boolean;
}
