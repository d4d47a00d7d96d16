// The sample backend: answers all of the application's commands from
// generated data, in the shapes of the native answers, after a short delay,
// and pushes its own "state" events. The page loads this chunk only when it
// runs outside the application's web view (development, browser tests).

import type { AppState, ContentCapture, NativeBridge, Phase, ToolRow } from '../bridge';
import { TOOL_KEYS } from '../labels';
import { fixedDataset, generateDataset, QUARTER_MS, type Dataset } from './data';
import { parseScenario, type Scenario } from './scenario';
import * as stats from './stats';

type Args = Record<string, unknown>;
type Handler = (args: Args) => unknown;

const MINUTE_MS = 60000;
const LOCAL_DATA_UNREADABLE = "Ambrel's local data couldn't be read.";

const SAMPLE_ACCOUNT = {
  email: 'dana.kim@example.com',
  name: 'Dana Kim',
  workspace_id: 'ws_7Hq2c',
  workspace_name: 'Northwind Labs',
};

function captureFor(policy: Scenario['capture']): ContentCapture {
  const required = { enabled: true, policy: 'required', reason: 'workspace_policy', can_change: false };
  if (policy === 'required') return required;
  if (policy === 'pending') return { ...required, exemption: { status: 'pending' } };
  if (policy === 'approved') return { ...required, enabled: false, exemption: { status: 'approved' } };
  if (policy === 'denied')
    return { ...required, exemption: { status: 'denied', note: 'We need transcripts for the audit this quarter.' } };
  if (policy === 'disabled')
    return { enabled: false, policy: 'disabled', reason: 'workspace_policy', can_change: false };
  if (policy === 'on') return { enabled: true, policy: 'optional', reason: 'user_choice', can_change: true };
  return { enabled: false, policy: 'optional', reason: 'workspace_default', can_change: true };
}

/** "Synced … ago" as the native status line words it. */
export function syncedAgo(lastSync: number | null, now: number): string {
  if (lastSync === null) return 'Not synced yet';
  const elapsed = Math.max(0, now - lastSync);
  if (elapsed < MINUTE_MS) return 'Synced just now';
  if (elapsed < 3600000) return `Synced ${Math.floor(elapsed / MINUTE_MS)} min ago`;
  if (elapsed < 86400000) return `Synced ${Math.floor(elapsed / 3600000)} h ago`;
  return `Synced ${Math.floor(elapsed / 86400000)} days ago`;
}

class InvalidArgs extends Error {}

function invalid(name: string, command: string): never {
  throw new InvalidArgs(`invalid args \`${name}\` for command \`${command}\``);
}

function boolArg(args: Args, name: string, command: string): boolean {
  const v = args[name];
  if (typeof v !== 'boolean') invalid(name, command);
  return v;
}

function textArg(args: Args, name: string, command: string): string | null {
  const v = args[name];
  if (v === undefined || v === null) return null;
  if (typeof v !== 'string') invalid(name, command);
  return v;
}

function countArg(args: Args, name: string, command: string): number | null {
  const v = args[name];
  if (v === undefined || v === null) return null;
  if (typeof v !== 'number' || !Number.isInteger(v) || v < 0) invalid(name, command);
  return v;
}

function filterArg(args: Args, command: string) {
  const f = args.filter as Record<string, unknown> | null | undefined;
  if (!f || typeof f !== 'object') invalid('filter', command);
  const text = (v: unknown) => {
    if (v === undefined || v === null) return null;
    if (typeof v !== 'string') invalid('filter', command);
    return v;
  };
  if (!Number.isInteger(f.from) || !Number.isInteger(f.to)) invalid('filter', command);
  const filter = { tool: text(f.tool), project: text(f.project), from: f.from as number, to: f.to as number };
  if (!(filter.from < filter.to)) throw 'The date range is empty.';
  return filter;
}

export class SampleBackend implements Pick<NativeBridge, 'invoke' | 'listen' | 'unlisten'> {
  private readonly scenario: Scenario;
  private readonly data: Dataset;
  /** Every command called, in order, with its arguments (read by the browser tests). */
  readonly calls: { command: string; args: Args }[] = [];
  private readonly listeners = new Map<number, { event: string; handler: (payload: unknown) => void }>();
  private nextListener = 1;

  private signedIn: boolean;
  private consent: boolean;
  private paused: boolean;
  private syncing: boolean;
  private errorKind: 'offline' | 'attention' | null = null;
  private error: string | null = null;
  private nextRetryAt: number | null = null;
  private lastSync: number | null;
  private capture: ContentCapture | null;
  private theme: string;
  private autostart = true;
  private autoUpdate = true;
  private update: AppState['update'];
  private updateProgress: number | null = null;
  private backfillLeft: number;
  private hookOn = true;
  private pendingLogin: { timer: ReturnType<typeof setTimeout>; reject: (e: string) => void } | null = null;
  private accounts = [
    {
      account_ref: 'acct_cc_4d1f',
      tool: 'claude_code',
      email: 'dana.kim@example.com',
      class: 'work',
      locked_by_admin: false,
    },
    {
      account_ref: 'acct_cx_91ab',
      tool: 'codex',
      email: 'dana@personal.example',
      class: 'personal',
      locked_by_admin: false,
    },
    { account_ref: 'acct_git_0c77', tool: 'git', email: 'dana.kim@example.com', class: 'work', locked_by_admin: true },
  ];

  constructor(search: string, now = Date.now()) {
    const s = (this.scenario = parseScenario(search));
    this.data =
      s.sessions !== null && !s.empty
        ? fixedDataset(now, s.sessions)
        : generateDataset(now, { empty: s.empty, tools: s.only ? [s.only] : undefined });
    this.signedIn = s.phase !== 'logged_out';
    this.consent = this.signedIn && s.phase !== 'needs_consent';
    this.paused = s.phase === 'paused';
    this.syncing = s.phase === 'syncing';
    this.theme = s.theme;
    this.hookOn = !s.hookOff;
    this.lastSync = this.consent && !s.empty ? now - 4 * MINUTE_MS : null;
    this.backfillLeft = s.backfill ? 37 : 0;
    this.update = s.update ? { version: '0.4.4', notes: 'Faster statistics and a clearer plan-limits card.' } : null;
    this.updateProgress = s.downloading ? 42 : null;
    this.capture = this.consent ? captureFor(s.capture) : null;
    if (s.phase === 'offline') this.fail('offline', "Can't reach Quorvel.", now);
    if (s.phase === 'attention')
      this.fail('attention', 'Quorvel refused the last upload. Ambrel will try again after the next change.', now);
    if (s.phase === 'needs_consent') {
      if (s.unreachable) this.error = "Can't reach Quorvel.";
      else this.fetchPolicyLater(1500);
    }
  }

  invoke(command: string, args: Args = {}): Promise<unknown> {
    this.calls.push({ command, args: structuredClone(args ?? {}) });
    const handler = this.handlers[command];
    if (!handler) return Promise.reject(`Command ${command} not found`);
    return new Promise((resolve, reject) => {
      setTimeout(() => {
        try {
          Promise.resolve(handler(args ?? {})).then(resolve, reject);
        } catch (e) {
          reject(e instanceof InvalidArgs ? e.message : e);
        }
      }, this.scenario.delays[command] ?? this.scenario.delay);
    });
  }

  listen(event: string, handler: (payload: unknown) => void): Promise<number> {
    const id = this.nextListener++;
    this.listeners.set(id, { event, handler });
    return Promise.resolve(id);
  }

  unlisten(_event: string, id: number): void {
    this.listeners.delete(id);
  }

  /** The state document as the native side would build it now. */
  snapshot(now = Date.now()): AppState {
    const phase = this.phase();
    const tools = this.toolRows(now);
    const done = tools.reduce((s, t) => s + t.backfill_done, 0);
    const total = tools.reduce((s, t) => s + t.backfill_total, 0);
    return {
      phase,
      status_line: this.statusLine(phase, now, done, total),
      account: this.signedIn && !this.scenario.noAccount ? { ...SAMPLE_ACCOUNT } : null,
      content_capture: this.capture ? structuredClone(this.capture) : null,
      last_sync_at: this.lastSync,
      next_retry_at: this.nextRetryAt,
      error: this.error,
      backfill_done: done,
      backfill_total: total,
      tools,
      theme: this.theme,
      paused: this.paused,
      autostart: this.autostart,
      dashboard_url: 'https://app.quorvel.com',
      ingest_url: 'https://ingest.quorvel.com',
      dev: this.scenario.dev,
      demo: false,
      version: '0.4.3',
      os: this.scenario.os,
      initial_screen: null,
      auto_update: this.autoUpdate,
      update: this.update ? { ...this.update } : null,
      update_progress: this.updateProgress,
      local_data: null,
      data_revision: 0,
    };
  }

  private phase(): Phase {
    if (!this.signedIn) return 'logged_out';
    if (!this.consent) return 'needs_consent';
    if (this.paused) return 'paused';
    if (this.errorKind === 'attention') return 'attention';
    if (this.errorKind === 'offline') return 'offline';
    if (this.syncing) return 'syncing';
    return 'idle';
  }

  private statusLine(phase: Phase, now: number, done: number, total: number): string {
    switch (phase) {
      case 'logged_out':
        return 'Not signed in';
      case 'needs_consent':
        return 'Waiting for your OK to upload';
      case 'paused':
        return 'Syncing paused';
      case 'attention':
        return 'Needs attention';
      case 'offline':
        return `Offline, retrying in ${Math.max(1, Math.ceil(((this.nextRetryAt ?? now) - now) / MINUTE_MS))} min`;
      case 'syncing':
        return done < total ? `Importing history ${done}/${total}` : 'Syncing';
      default:
        return syncedAgo(this.lastSync, now);
    }
  }

  private toolRows(now: number): ToolRow[] {
    const usage = stats.toolUsage(this.data, now);
    const detected = new Set(this.scenario.noTools ? [] : this.data.tools);
    if (!this.scenario.noTools) detected.add(this.scenario.empty ? 'claude_code' : 'cursor');
    if (this.scenario.allTools) for (const tool of TOOL_KEYS) detected.add(tool);
    return TOOL_KEYS.map((tool) => {
      const u = usage.get(tool);
      // With one tool only, nothing else is installed.
      const found = detected.has(tool) && (!this.scenario.only || this.data.tools.includes(tool));
      const total = found ? 40 + ((tool.length * 7) % 30) : 0;
      return {
        tool,
        detected: found,
        sessions_today: u?.today.size ?? 0,
        tokens_today: u?.tokensToday ?? 0,
        sessions_7d: u?.week.size ?? 0,
        tokens_7d: u?.tokensWeek ?? 0,
        backfill_done: Math.max(0, total - (tool === 'claude_code' ? this.backfillLeft : 0)),
        backfill_total: total,
        errors: found && tool === 'claude_code' && this.scenario.filesSkipped ? 3 : 0,
      };
    });
  }

  private push(): void {
    if (this.scenario.noState) return;
    setTimeout(() => {
      const state = this.snapshot();
      for (const l of this.listeners.values()) if (l.event === 'state') l.handler(structuredClone(state));
    }, 0);
  }

  private fail(kind: 'offline' | 'attention', message: string, now: number): void {
    this.errorKind = kind;
    this.error = message;
    this.nextRetryAt = kind === 'offline' ? now + 4 * MINUTE_MS : null;
  }

  private fetchPolicyLater(ms: number): void {
    if (this.scenario.noPolicy || this.scenario.unreachable) return;
    setTimeout(() => {
      if (!this.signedIn || this.capture) return;
      this.capture = captureFor(this.scenario.capture);
      this.push();
    }, ms);
  }

  /** One sync cycle: a moment of "syncing", then a fresh upload time. */
  private runSync(): void {
    if (!this.signedIn) return;
    if (!this.consent) {
      this.fetchPolicyLater(800);
      return;
    }
    if (this.paused || this.syncing) return;
    this.syncing = true;
    this.push();
    setTimeout(() => {
      this.syncing = false;
      this.errorKind = null;
      this.error = null;
      this.nextRetryAt = null;
      this.backfillLeft = Math.max(0, this.backfillLeft - 12);
      this.lastSync = Date.now();
      this.push();
    }, 1800);
  }

  private dataCommand<T>(answer: () => T): T {
    if (this.scenario.errors) throw LOCAL_DATA_UNREADABLE;
    return answer();
  }

  private requireSignedIn(): void {
    if (!this.signedIn) throw "You're signed out.";
  }

  private readonly handlers: Record<string, Handler> = {
    get_state: () => {
      if (this.scenario.startFailure) throw 'The application state could not be read.';
      if (this.scenario.noState) return new Promise(() => undefined);
      return this.snapshot();
    },
    set_theme: (a) => {
      const theme = textArg(a, 'theme', 'set_theme');
      if (theme !== 'light' && theme !== 'dark' && theme !== 'system') throw 'Unknown theme';
      this.theme = theme;
      this.push();
      return null;
    },
    set_paused: (a) => {
      this.paused = boolArg(a, 'paused', 'set_paused');
      this.push();
      if (!this.paused) this.runSync();
      return null;
    },
    set_server: () => {
      throw 'Not available in this build.';
    },
    set_autostart: (a) => {
      this.autostart = boolArg(a, 'enabled', 'set_autostart');
      this.push();
      return null;
    },
    give_consent: () => {
      this.requireSignedIn();
      this.consent = true;
      this.push();
      this.runSync();
      return null;
    },
    cancel_login: () => {
      const pending = this.pendingLogin;
      if (pending) {
        this.pendingLogin = null;
        clearTimeout(pending.timer);
        pending.reject('cancelled');
      }
      return null;
    },
    sync_now: () => {
      this.runSync();
      return null;
    },
    open_dashboard: () => null,
    rebuild_local_data: () => null,
    set_auto_update: (a) => {
      this.autoUpdate = boolArg(a, 'enabled', 'set_auto_update');
      this.push();
      return null;
    },
    check_update: () => {
      if (this.scenario.upToDate) return null;
      this.update = { version: '0.4.4', notes: 'Faster statistics and a clearer plan-limits card.' };
      this.push();
      return { ...this.update };
    },
    install_update: () => {
      if (!this.update) throw 'No update to install. Check for updates again.';
      return new Promise((resolve) => {
        let progress = 0;
        const step = () => {
          this.updateProgress = progress;
          this.push();
          if (progress >= 100) {
            this.update = null;
            this.updateProgress = null;
            this.push();
            resolve(null);
            return;
          }
          progress += 20;
          setTimeout(step, 400);
        };
        step();
      });
    },
    login: () => {
      if (this.signedIn) return null;
      this.handlers.cancel_login({});
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => {
          this.pendingLogin = null;
          if (this.scenario.loginError) {
            reject('Sign-in timed out after 5 minutes. Try again.');
            return;
          }
          this.signedIn = true;
          this.consent = false;
          this.capture = null;
          this.push();
          this.fetchPolicyLater(1500);
          resolve(null);
        }, 2500);
        this.pendingLogin = { timer, reject };
      });
    },
    logout: () => {
      this.signedIn = false;
      this.consent = false;
      this.capture = null;
      this.errorKind = null;
      this.error = null;
      this.nextRetryAt = null;
      this.syncing = false;
      this.push();
      return null;
    },
    preview_payload: () => {
      if (this.scenario.errors || this.scenario.previewError)
        throw 'reading local data crashed (details in ambrel.log)';
      return this.preview();
    },
    tool_accounts: () => {
      this.requireSignedIn();
      if (this.scenario.errors) throw "Can't reach Quorvel.";
      return this.accounts.map((a) => ({ ...a }));
    },
    set_account_class: (a) => {
      const ref = textArg(a, 'accountRef', 'set_account_class');
      const cls = textArg(a, 'class', 'set_account_class');
      if (cls !== 'personal' && cls !== 'work') throw 'Unknown class';
      const account = this.accounts.find((x) => x.account_ref === ref);
      if (!ref || !/^[A-Za-z0-9_-]{1,200}$/.test(ref) || !account) throw 'Unknown account';
      if (account.locked_by_admin) throw "Your admin set this account to work, so it can't be changed here.";
      if (this.scenario.accountClassError) throw "Can't reach Quorvel.";
      account.class = cls;
      return null;
    },
    set_content_preference: (a) => {
      const enabled = boolArg(a, 'enabled', 'set_content_preference');
      this.requireSignedIn();
      if (!this.capture || this.capture.policy !== 'optional')
        throw "Your workspace admin changed the policy, so this setting can't be changed here. It's been refreshed.";
      this.capture = { ...this.capture, enabled, reason: 'user_choice' };
      this.push();
      return null;
    },
    request_exemption: (a) => {
      const reason = textArg(a, 'reason', 'request_exemption');
      if (!reason || reason.trim() === '') throw 'Add a short reason for your admin.';
      this.requireSignedIn();
      const status = this.capture?.exemption?.status;
      if (!this.capture || this.capture.policy !== 'required' || status === 'pending' || status === 'approved')
        throw "There is already a request or exemption. It's been refreshed.";
      this.capture = { ...this.capture, exemption: { status: 'pending' } };
      this.push();
      return null;
    },
    withdraw_exemption: () => {
      this.requireSignedIn();
      if (!this.capture?.exemption) throw "There is already a request or exemption. It's been refreshed.";
      const next: ContentCapture = {
        ...this.capture,
        enabled: this.capture.policy === 'required' ? true : this.capture.enabled,
      };
      delete next.exemption;
      this.capture = next;
      this.push();
      return null;
    },
    stats_overview: (a) => {
      const f = filterArg(a, 'stats_overview');
      return this.dataCommand(() => stats.overview(this.data, f));
    },
    stats_models: (a) => {
      const f = filterArg(a, 'stats_models');
      return this.dataCommand(() => stats.models(this.data, f));
    },
    stats_projects: (a) => {
      const f = filterArg(a, 'stats_projects');
      return this.dataCommand(() => stats.projects(this.data, f));
    },
    list_sessions: (a) => {
      const c = 'list_sessions';
      const f = filterArg(a, c);
      const query = textArg(a, 'query', c);
      const sort = textArg(a, 'sort', c);
      const limit = countArg(a, 'limit', c);
      const offset = countArg(a, 'offset', c);
      return this.dataCommand(() => stats.listSessions(this.data, f, query, sort, limit, offset));
    },
    session_detail: (a) => {
      const tool = textArg(a, 'tool', 'session_detail');
      const id = textArg(a, 'id', 'session_detail');
      if (tool === null) invalid('tool', 'session_detail');
      if (id === null) invalid('id', 'session_detail');
      return this.dataCommand(() => {
        const detail = stats.sessionDetail(this.data, tool, id, {
          truncated: this.scenario.truncated,
          turns: this.scenario.turns,
          longOutput: this.scenario.longOutput,
        });
        if (!detail) throw "That session isn't on this computer.";
        return detail;
      });
    },
    usage_limits: () => this.dataCommand(() => this.limits(Date.now())),
    claude_hook: () => this.dataCommand(() => this.hookState()),
    set_claude_hook: (a) => {
      const enabled = boolArg(a, 'enabled', 'set_claude_hook');
      if (this.scenario.hookError) throw "Couldn't save Claude Code's settings file.";
      return this.dataCommand(() => {
        if (this.scenario.noClaude) return this.hookState();
        this.hookOn = enabled;
        return this.hookState();
      });
    },
    recent_sessions: () => this.dataCommand(() => stats.recentSessions(this.data)),
  };

  private hookState() {
    return this.scenario.noClaude ? { detected: false, on: false } : { detected: true, on: this.hookOn };
  }

  private limits(now: number) {
    const tools = [...this.data.tools];
    for (const t of this.detectedWithoutData()) if (!tools.includes(t)) tools.push(t);
    const unavailable = (tool: string, plan: string | null, note: string) => ({
      tool,
      plan,
      status: 'unavailable',
      windows: [] as unknown[],
      note,
      as_of: null as number | null,
    });
    // A reading of the 5-hour and weekly windows, taken `age` minutes ago.
    const reading = (
      tool: string,
      plan: string,
      fiveHour: number,
      fiveHourLeft: number,
      week: number,
      weekLeft: number,
      age: number,
    ) => ({
      tool,
      plan,
      status: 'ok',
      windows: [
        { label: '5h', used_pct: fiveHour, resets_at: now + fiveHourLeft },
        { label: 'Week', used_pct: week, resets_at: now + weekLeft },
      ],
      note: null,
      as_of: now - age * MINUTE_MS,
    });
    // "limits-high": readings at and around the meter's thresholds of 75 and 90.
    const high = this.scenario.limitsHigh;
    return tools.map((tool) => {
      if (tool === 'claude_code') {
        if (!this.hookOn)
          return {
            ...unavailable(tool, 'max', 'Turn on Claude Code limits to see your 5-hour and weekly use here.'),
            hook: false,
          };
        return high
          ? { ...reading(tool, 'max', 92, 40 * MINUTE_MS, 74.6, 2 * 86400000, 4), hook: true }
          : { ...reading(tool, 'max', 42, 133 * MINUTE_MS, 63.5, 3 * 86400000 + 5 * 3600000, 4), hook: true };
      }
      if (tool === 'codex')
        return high
          ? reading(tool, 'pro', 75, 150 * MINUTE_MS, 120, 4 * 86400000, 26)
          : reading(tool, 'pro', 18, 201 * MINUTE_MS, 77, 5 * 86400000, 26);
      if (tool === 'cursor') return unavailable(tool, 'pro', 'Cursor keeps its limits on its servers.');
      return unavailable(tool, null, "Ambrel can't read this tool's limits yet.");
    });
  }

  /** Tools the sample machine has installed beyond those with data. */
  private detectedWithoutData(): string[] {
    if (this.scenario.only) return [];
    return this.scenario.empty ? ['claude_code'] : ['claude_code', 'codex', 'cursor'];
  }

  /** The next upload of the first tool with data, lists cut to two rows. */
  private preview() {
    const tool = TOOL_KEYS.find((t) => this.data.tools.includes(t));
    if (this.scenario.previewEmpty || !tool) return { json: '', tool: null, sessions: 0, rows: 0 };
    const sessions = [...this.data.sessions.values()].filter((s) => s.tool === tool);
    const rows = this.data.rows.filter((r) => r.tool === tool);
    const hour = (t: number) => new Date(Math.floor(t / 3600000) * 3600000).toISOString().replace('.000Z', 'Z');
    const seconds = (t: number) => new Date(Math.floor(t / 1000) * 1000).toISOString().replace('.000Z', 'Z');
    const doc = {
      schema: 1,
      collector_version: '0.4.3',
      parser_version: '12',
      tool,
      sessions: sessions.slice(0, 2).map((s) => ({
        session_id: s.id,
        started_at: seconds(s.started),
        last_activity_at: seconds(s.last),
        tool_version: '2.0.14',
        project: {
          remote: s.project ? `git@github.com:northwind/${s.project}.git` : null,
          name: s.project,
          branch: s.branch,
        },
        entrypoint: 'cli',
        is_subagent: s.parent !== null,
        parent_session_id: s.parent,
        account_ref: 'acct_cc_4d1f',
      })),
      usage_hourly: rows.slice(0, 2).map((r) => ({
        session_id: r.session,
        hour: hour(r.t),
        model: r.model,
        tier: 'standard',
        route: 'direct',
        funding: 'subscription',
        requests: r.requests,
        input_tokens: r.input,
        output_tokens: r.output,
        cache_read_tokens: r.cacheRead,
        cache_write_5m_tokens: r.cacheWrite,
        cache_write_1h_tokens: 0,
        reasoning_tokens: r.reasoning,
      })),
      commits: sessions.slice(0, 1).map((s) => ({
        repo_remote: `git@github.com:northwind/${s.project ?? 'scratch'}.git`,
        sha: '3f9c2e1b7a5d4c8e9f0a1b2c3d4e5f6a7b8c9d0e',
        committed_at: seconds(s.last - QUARTER_MS),
        session_id: s.id,
        additions: 48,
        deletions: 12,
        ai_additions: 41,
        files_changed: 3,
      })),
      pr_links: [],
      tool_accounts: [{ tool, email: 'dana.kim@example.com', account_id: 'user_01HZX', org_id: null, plan: 'max' }],
    };
    return { json: JSON.stringify(doc, null, 2), tool, sessions: sessions.length, rows: rows.length };
  }
}

/** The sample backend for the page; it is also `window.__ambrelSample`, so
 *  that a browser test can read the commands the page called. */
export function createSampleBackend(search: string): SampleBackend {
  const backend = new SampleBackend(search);
  (globalThis as Record<string, unknown>).__ambrelSample = backend;
  return backend;
}
