import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { AppState } from '../bridge';
import { localDayStart } from '../filters';
import {
  fixedDataset,
  generateDataset,
  key,
  QUARTER_MS,
  type Dataset,
  type SampleRow,
  type SampleSession,
} from './data';
import { TOOL_KEYS } from '../labels';
import { SampleBackend, syncedAgo } from './mock';
import { parseScenario } from './scenario';
import * as stats from './stats';

const DAY = 86400000;
const NOW = new Date(2026, 5, 10, 15, 20).getTime();
const M0 = localDayStart(NOW);

function row(tool: string, session: string, t: number, model = 'gpt-5', extra: Partial<SampleRow> = {}): SampleRow {
  return {
    tool,
    session,
    t,
    model,
    input: 1000,
    output: 100,
    cacheRead: 5000,
    cacheWrite: 0,
    reasoning: 0,
    requests: 2,
    ...extra,
  };
}

function dataset(rows: SampleRow[], sessions: Partial<SampleSession>[] = []): Dataset {
  const map = new Map<string, SampleSession>();
  for (const s of sessions) {
    const full = {
      parent: null,
      project: null,
      title: null,
      branch: null,
      started: M0,
      last: M0,
      ...s,
    } as SampleSession;
    map.set(key(full.tool, full.id), full);
  }
  return { rows, sessions: map, tools: [...new Set(rows.map((r) => r.tool))].sort() };
}

const filter = (from: number, to: number, tool: string | null = null, project: string | null = null) => ({
  tool,
  project,
  from,
  to,
});

/** Calls a command of the sample backend and lets its (fake) timers run. */
async function call(b: SampleBackend, command: string, args: Record<string, unknown> = {}) {
  const answer = b.invoke(command, args);
  answer.catch(() => undefined);
  await vi.advanceTimersByTimeAsync(3000);
  return answer;
}

describe('sample statistics', () => {
  it('hour buckets up to two days, day buckets beyond', () => {
    const ds = dataset([]);
    const two = stats.overview(ds, filter(M0 - 2 * DAY, M0));
    expect(two.bucket).toBe('hour');
    expect(two.buckets).toHaveLength(48);
    const more = stats.overview(ds, filter(M0 - 2 * DAY, M0 + 1));
    expect(more.bucket).toBe('day');
    expect(more.buckets).toHaveLength(3);
    expect(more.buckets[0]).toEqual({ start: M0 - 2 * DAY, cost_usd: 0, tokens: 0, requests: 0, by_tool: {} });
  });

  it('totals, sessions of roots, and a tool without a price', () => {
    const ds = dataset(
      [
        row('codex', 'a', M0 + QUARTER_MS),
        row('codex', 'a', M0 + 2 * QUARTER_MS),
        row('claude_code', 'sub', M0 + QUARTER_MS, 'claude-haiku-4-5-20251001'),
        row('opencode', 'o', M0 + 3 * QUARTER_MS, 'no-such-model'),
        row('codex', 'old', M0 - 3 * DAY),
      ],
      [
        { tool: 'claude_code', id: 'root' },
        { tool: 'claude_code', id: 'sub', parent: 'root' },
      ],
    );
    const o = stats.overview(ds, filter(M0, NOW));
    expect(o.sessions).toBe(3);
    expect(o.requests).toBe(8);
    expect(o.active_hours).toBe(1);
    expect(o.unpriced_tokens).toBe(1100);
    const byTool = Object.fromEntries(o.by_tool.map((t) => [t.tool, t]));
    expect(byTool.opencode.cost_usd).toBeNull();
    // gpt-5: (1000 x 1.25 + 100 x 10 + 5000 x 0.125) / 1e6 per row; haiku: (1000 + 100 x 5 + 5000 x 0.1) / 1e6.
    expect(byTool.codex.cost_usd).toBe(0.00575);
    expect(byTool.claude_code.cost_usd).toBe(0.002);
    expect(o.cost_usd).toBe(0.00775);
    expect(o.tools_detected).toEqual(['claude_code', 'codex', 'opencode']);
    expect(o.tools_last_active.codex).toBe(M0 + 2 * QUARTER_MS);
  });

  it('model shares, and projects with a null cost below a zero cost', () => {
    const ds = dataset(
      [row('codex', 'a', M0, 'gpt-5'), row('codex', 'b', M0, 'gpt-5-codex', { input: 3000 }), row('amp', 'c', M0, 'x')],
      [
        { tool: 'codex', id: 'a', project: 'web' },
        { tool: 'codex', id: 'b', project: 'api' },
        { tool: 'amp', id: 'c', project: 'docs' },
      ],
    );
    const m = stats.models(ds, filter(M0, NOW));
    expect(m.map((r) => r.model)).toEqual(['gpt-5-codex', 'gpt-5', 'x']);
    expect(m.reduce((s, r) => s + r.share, 0)).toBeCloseTo(1, 9);
    const p = stats.projects(ds, filter(M0, NOW));
    expect(p.map((r) => [r.project, r.cost_usd === null])).toEqual([
      ['api', false],
      ['web', false],
      ['docs', true],
    ]);
  });

  it('pages, searches and sorts the session list', () => {
    const rows = Array.from({ length: 7 }, (_, i) =>
      row('codex', `s${i}`, M0 + i * QUARTER_MS, 'gpt-5', { input: 1000 * (7 - i) }),
    );
    const ds = dataset(rows, [
      { tool: 'codex', id: 's3', title: 'Fix the Retry timer', started: M0, last: M0 + DAY / 2 },
    ]);
    const f = filter(M0, NOW);
    expect(stats.listSessions(ds, f, null, null, 0, null).items).toHaveLength(1);
    expect(stats.listSessions(ds, f, null, null, 1000, null).items).toHaveLength(7);
    expect(stats.listSessions(ds, f, null, null, null, 7)).toEqual({ total: 7, items: [] });
    expect(stats.listSessions(ds, f, null, 'recent', null, null).items[0].id).toBe('s3');
    expect(stats.listSessions(ds, f, null, 'cost', null, null).items[0].id).toBe('s0');
    expect(stats.listSessions(ds, f, '  RETRY ', null, null, null).items.map((i) => i.id)).toEqual(['s3']);
    expect(stats.listSessions(ds, f, '   ', null, null, null).total).toBe(7);
  });

  it('the same day and seed give the same data', () => {
    expect(generateDataset(NOW)).toEqual(generateDataset(NOW));
    const ds = generateDataset(NOW);
    expect(ds.rows.length).toBeGreaterThan(500);
    expect(Math.max(...ds.rows.map((r) => r.t))).toBeLessThanOrEqual(NOW);
    expect(generateDataset(NOW, { empty: true }).rows).toEqual([]);
  });
});

describe('scenario', () => {
  it('reads the phase, switches and delay', () => {
    expect(parseScenario('')).toMatchObject({ phase: 'idle', empty: false, capture: 'off', os: 'linux', delay: 120 });
    expect(parseScenario('?scenario=needs_consent,capture-required,macos&delay=0')).toMatchObject({
      phase: 'needs_consent',
      capture: 'required',
      os: 'macos',
      delay: 0,
    });
    expect(parseScenario('?scenario=empty,bogus&delay=-5')).toMatchObject({
      phase: 'idle',
      empty: true,
      previewEmpty: true,
      delay: 120,
    });
    // A delay per command; malformed entries are left out.
    expect(parseScenario('?delays=stats_overview:600,stats_models:50,bogus,list_sessions:x').delays).toEqual({
      stats_overview: 600,
      stats_models: 50,
    });
    expect(parseScenario('').delays).toEqual({});
  });
});

describe('sample backend', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(NOW);
  });
  afterEach(() => vi.useRealTimers());

  const ALL = [
    'get_state',
    'set_theme',
    'set_paused',
    'set_server',
    'set_autostart',
    'give_consent',
    'cancel_login',
    'sync_now',
    'open_dashboard',
    'set_auto_update',
    'check_update',
    'install_update',
    'login',
    'logout',
    'preview_payload',
    'tool_accounts',
    'set_account_class',
    'set_content_preference',
    'request_exemption',
    'withdraw_exemption',
    'stats_overview',
    'stats_models',
    'stats_projects',
    'list_sessions',
    'session_detail',
    'usage_limits',
    'claude_hook',
    'set_claude_hook',
    'recent_sessions',
  ];

  it('knows all 29 commands and refuses others', async () => {
    const b = new SampleBackend('');
    expect(ALL).toHaveLength(29);
    for (const command of ALL) {
      const outcome = await call(b, command).then(
        () => 'answered',
        (e) => String(e),
      );
      expect(outcome, command).not.toMatch(/not found/);
    }
    await expect(call(b, 'plugin:updater|check')).rejects.toMatch(/not found/);
  });

  it('refuses bad arguments and an empty range like the native side', async () => {
    const b = new SampleBackend('');
    await expect(call(b, 'stats_overview', { filter: filter(5, 5) })).rejects.toBe('The date range is empty.');
    await expect(call(b, 'stats_models', {})).rejects.toBe('invalid args `filter` for command `stats_models`');
    await expect(call(b, 'set_paused', { paused: 'yes' })).rejects.toBe(
      'invalid args `paused` for command `set_paused`',
    );
    await expect(call(b, 'list_sessions', { filter: filter(0, NOW), limit: -1 })).rejects.toBe(
      'invalid args `limit` for command `list_sessions`',
    );
    await expect(call(b, 'set_theme', { theme: 'blue' })).rejects.toBe('Unknown theme');
    await expect(call(b, 'set_server', { dashboard: 'x', ingest: 'y' })).rejects.toBe('Not available in this build.');
  });

  it('the state has the native keys in order and thirteen tool rows', () => {
    const s = new SampleBackend('').snapshot(NOW);
    expect(Object.keys(s)).toEqual([
      'phase',
      'status_line',
      'account',
      'content_capture',
      'last_sync_at',
      'next_retry_at',
      'error',
      'backfill_done',
      'backfill_total',
      'tools',
      'theme',
      'paused',
      'autostart',
      'dashboard_url',
      'ingest_url',
      'dev',
      'demo',
      'version',
      'os',
      'initial_screen',
      'auto_update',
      'update',
      'update_progress',
      'local_data',
      'data_revision',
    ]);
    expect(s.tools.map((t) => t.tool)).toEqual(TOOL_KEYS);
    expect(s).toMatchObject({ phase: 'idle', status_line: 'Synced 4 min ago' });
  });

  it('a cancelled sign-in is rejected with "cancelled"; a finished one asks for consent', async () => {
    const b = new SampleBackend('?scenario=logged_out');
    const states: AppState[] = [];
    await b.listen('state', (p) => states.push(p as AppState));
    const first = b.invoke('login', {});
    first.catch(() => undefined);
    await vi.advanceTimersByTimeAsync(500);
    await call(b, 'cancel_login');
    await expect(first).rejects.toBe('cancelled');
    const second = b.invoke('login', {});
    await vi.advanceTimersByTimeAsync(3000);
    await expect(second).resolves.toBeNull();
    expect(states.at(-1)).toMatchObject({ phase: 'needs_consent', content_capture: null });
    await vi.advanceTimersByTimeAsync(2000);
    expect(states.at(-1)?.content_capture).toMatchObject({ enabled: false, policy: 'optional' });
  });

  it('the data commands fail in the "errors" scenario', async () => {
    const b = new SampleBackend('?scenario=errors');
    await expect(call(b, 'stats_overview', { filter: filter(0, NOW) })).rejects.toBe(
      "Ambrel's local data couldn't be read.",
    );
    await expect(call(b, 'recent_sessions')).rejects.toBe("Ambrel's local data couldn't be read.");
  });

  it.each([
    [null, 'Not synced yet'],
    [NOW - 59999, 'Synced just now'],
    [NOW - 60000, 'Synced 1 min ago'],
    [NOW - 3600000, 'Synced 1 h ago'],
    [NOW - 2 * DAY, 'Synced 2 days ago'],
  ])('sync time %s reads "%s"', (at, text) => {
    expect(syncedAgo(at, NOW)).toBe(text);
  });
});

describe("the views' scenarios", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(NOW);
  });
  afterEach(() => vi.useRealTimers());

  it('reads the tokens of the views', () => {
    expect(parseScenario('?scenario=sessions-41,truncated,no-claude,update-downloading,up-to-date')).toMatchObject({
      sessions: 41,
      truncated: true,
      noClaude: true,
      update: true,
      downloading: true,
      upToDate: true,
    });
    expect(parseScenario('?scenario=sessions-x,sessions-1000')).toMatchObject({ sessions: null });
    for (const c of ['pending', 'approved', 'denied', 'disabled'])
      expect(parseScenario(`?scenario=capture-${c}`).capture).toBe(c);
  });

  it('a fixed store holds exactly that many sessions today, two of them with sub-agents', () => {
    for (const n of [40, 41]) {
      const ds = fixedDataset(NOW, n);
      const list = stats.listSessions(ds, filter(M0, NOW), null, 'recent', 40, 0);
      expect(list.total).toBe(n);
      expect(Math.max(...ds.rows.map((r) => r.t))).toBeLessThanOrEqual(NOW);
    }
    const all = stats.listSessions(fixedDataset(NOW, 3), filter(M0, NOW), null, 'recent', 40, 0).items;
    const subs = Object.fromEntries(
      all.map((i) => [i.title!.slice(0, 9), i.subagents.map((s) => s.cost_usd === null)]),
    );
    expect(subs).toEqual({ 'Session 1': [false, false], 'Session 2': [true], 'Session 3': [] });
  });

  it('transcripts: the sample turns, cut short on request, none for other tools', () => {
    const ds = fixedDataset(NOW, 2);
    const [claude] = stats
      .listSessions(ds, filter(M0, NOW), null, null, null, null)
      .items.filter((i) => i.tool === 'claude_code');
    const detail = stats.sessionDetail(ds, 'claude_code', claude.id)!;
    expect(detail.truncated).toBe(false);
    expect(detail.turns.map((t) => (t as { kind: string }).kind)).toEqual([
      'user',
      'assistant',
      'tool_call',
      'tool_result',
      'thinking',
      'assistant',
      'tool_call',
      'tool_call',
      'tool_result',
      'tool_result',
      'system',
      'user',
      'assistant',
    ]);
    expect(stats.sessionDetail(ds, 'claude_code', claude.id, { truncated: true })!.truncated).toBe(true);
    expect(stats.sessionDetail(ds, 'claude_code', 'nope')).toBeNull();
  });

  it('recent sessions name no model as ""', () => {
    const ds = dataset([], [{ tool: 'codex', id: 'quiet', last: NOW }]);
    expect(stats.recentSessions(ds)).toEqual([
      { tool: 'codex', project: '(no project)', model: '', tokens: 0, last_activity_at: new Date(NOW).toISOString() },
    ]);
  });

  it('records every call for the browser tests', async () => {
    const b = new SampleBackend('');
    await call(b, 'sync_now');
    await call(b, 'set_theme', { theme: 'dark' });
    expect(b.calls).toEqual([
      { command: 'sync_now', args: {} },
      { command: 'set_theme', args: { theme: 'dark' } },
    ]);
  });

  it('the settings variants', async () => {
    await expect(call(new SampleBackend('?scenario=up-to-date'), 'check_update')).resolves.toBeNull();
    await expect(call(new SampleBackend('?scenario=no-claude'), 'claude_hook')).resolves.toEqual({
      detected: false,
      on: false,
    });
    await expect(
      call(new SampleBackend('?scenario=account-class-error'), 'set_account_class', {
        accountRef: 'acct_cx_91ab',
        class: 'work',
      }),
    ).rejects.toBe("Can't reach Quorvel.");
    expect(new SampleBackend('?scenario=update-downloading').snapshot(NOW)).toMatchObject({ update_progress: 42 });
    expect(new SampleBackend('?scenario=dev').snapshot(NOW).dev).toBe(true);
    expect(new SampleBackend('?scenario=no-tools').snapshot(NOW).tools.every((t) => !t.detected)).toBe(true);

    const approved = new SampleBackend('?scenario=capture-approved');
    await call(approved, 'withdraw_exemption');
    expect(approved.snapshot(NOW).content_capture).toEqual({
      enabled: true,
      policy: 'required',
      reason: 'workspace_policy',
      can_change: false,
    });
    const denied = new SampleBackend('?scenario=capture-denied');
    await call(denied, 'request_exemption', { reason: 'again' });
    expect(denied.snapshot(NOW).content_capture?.exemption).toEqual({ status: 'pending' });
    await expect(call(denied, 'request_exemption', { reason: 'once more' })).rejects.toBe(
      "There is already a request or exemption. It's been refreshed.",
    );
  });
});
