// The statistics answers of the sample backend, computed from the sample data
// with the same rules and in the same shapes as the native commands.

import { localDayStart, type Filter } from '../filters';
import { key, QUARTER_MS, randomSource, SAMPLE_PRICES, type Dataset, type SampleRow, type SampleSession } from './data';

const HOUR_MS = 3600000;
const TWO_DAYS_MS = 172800000;
const FOUR_HUNDRED_DAYS_MS = 34560000000;
const MAX_BUCKETS = 2000;
const WIDE_OPEN = { from: -(2 ** 62), to: 2 ** 62 - 1 };

/** A priced sum: null cost when something had tokens and nothing had a price. */
class Money {
  usd = 0;
  unpricedTokens = 0;
  priced = false;
  unpriced = false;

  add(cost: number | null, tokens: number): void {
    if (cost !== null) {
      this.usd += cost;
      this.priced = true;
    } else if (tokens >= 1) {
      this.unpriced = true;
      this.unpricedTokens += tokens;
    }
  }

  merge(other: Money): void {
    this.usd += other.usd;
    this.unpricedTokens += other.unpricedTokens;
    this.priced ||= other.priced;
    this.unpriced ||= other.unpriced;
  }

  cost(): number | null {
    if (this.unpriced && !this.priced) return null;
    return round6(this.usd);
  }
}

function round6(x: number): number {
  const r = Math.round(Math.abs(x) * 1e6) / 1e6;
  return x < 0 ? -r : r;
}

export function rowTokens(r: SampleRow): number {
  return r.input + r.output + r.cacheWrite;
}

export function rowCost(r: SampleRow): number | null {
  const p = SAMPLE_PRICES[r.model];
  if (!p) return null;
  return (r.input * p.input + r.output * p.output + r.cacheRead * p.cacheRead + r.cacheWrite * p.cacheWrite) / 1e6;
}

export function localHourStart(t: number): number {
  const d = new Date(t);
  d.setMinutes(0, 0, 0);
  return d.getTime();
}

function nextLocalDay(start: number): number {
  const d = new Date(start + 2 * HOUR_MS);
  const next = new Date(d.getFullYear(), d.getMonth(), d.getDate() + 1).getTime();
  return next > start ? next : start + 86400000;
}

function session(ds: Dataset, tool: string, id: string): SampleSession | undefined {
  return ds.sessions.get(key(tool, id));
}

/** The root of a session's sub-agent chain (at most 8 hops). */
export function rootId(ds: Dataset, tool: string, id: string): string {
  let current = id;
  for (let hop = 0; hop < 8; hop++) {
    const parent = session(ds, tool, current)?.parent;
    if (!parent) break;
    current = parent;
  }
  return current;
}

function projectKey(ds: Dataset, tool: string, id: string): string | null {
  return session(ds, tool, id)?.project ?? null;
}

function matches(ds: Dataset, r: SampleRow, f: Filter): boolean {
  if (f.tool !== null && r.tool !== f.tool) return false;
  if (f.project !== null && projectKey(ds, r.tool, r.session) !== f.project) return false;
  return r.t < f.to && r.t + QUARTER_MS > f.from;
}

interface Bucket {
  money: Money;
  tokens: number;
  requests: number;
  byTool: Map<string, number>;
}

interface ToolAcc {
  money: Money;
  tokens: number;
  sessions: Set<string>;
  requests: number;
  hours: Set<number>;
  cacheRead: number;
}

/** The answer of `stats_overview`. */
export function overview(ds: Dataset, f: Filter) {
  const rows = ds.rows.filter((r) => matches(ds, r, f));
  const span = f.to - f.from;
  const daily = span > TWO_DAYS_MS;
  const bucketStart = (t: number) => (daily ? localDayStart(t) : localHourStart(t));
  const step = (start: number) => (daily ? nextLocalDay(start) : start + HOUR_MS);

  let first: number;
  if (span <= FOUR_HUNDRED_DAYS_MS) first = bucketStart(f.from);
  else first = localDayStart(Math.max(f.from, rows.length ? Math.min(...rows.map((r) => r.t)) : f.to));

  const buckets = new Map<number, Bucket>();
  const emptyBucket = (): Bucket => ({ money: new Money(), tokens: 0, requests: 0, byTool: new Map() });
  for (let s = first; s < f.to && buckets.size < MAX_BUCKETS; s = step(s)) buckets.set(s, emptyBucket());
  const firstMade = buckets.size > 0 ? first : null;

  const total = new Money();
  const tokens = { input: 0, output: 0, cache_read: 0, cache_write: 0, reasoning: 0 };
  let requests = 0;
  const hours = new Set<number>();
  const roots = new Set<string>();
  const tools = new Map<string, ToolAcc>();

  for (const r of rows) {
    const cost = rowCost(r);
    const tk = rowTokens(r);
    total.add(cost, tk);
    tokens.input += r.input;
    tokens.output += r.output;
    tokens.cache_read += r.cacheRead;
    tokens.cache_write += r.cacheWrite;
    tokens.reasoning += r.reasoning;
    requests += r.requests;
    const hour = localHourStart(r.t);
    hours.add(hour);
    const root = rootId(ds, r.tool, r.session);
    roots.add(key(r.tool, root));

    let k = bucketStart(r.t);
    if (firstMade !== null && k < firstMade) k = firstMade;
    let b = buckets.get(k);
    if (!b) buckets.set(k, (b = emptyBucket()));
    b.money.add(cost, tk);
    b.tokens += tk;
    b.requests += r.requests;
    b.byTool.set(r.tool, (b.byTool.get(r.tool) ?? 0) + (cost ?? 0));

    let acc = tools.get(r.tool);
    if (!acc) {
      acc = { money: new Money(), tokens: 0, sessions: new Set(), requests: 0, hours: new Set(), cacheRead: 0 };
      tools.set(r.tool, acc);
    }
    acc.money.add(cost, tk);
    acc.tokens += tk;
    acc.requests += r.requests;
    acc.cacheRead += r.cacheRead;
    acc.sessions.add(root);
    acc.hours.add(hour);
  }

  return {
    cost_usd: total.cost(),
    unpriced_tokens: total.unpricedTokens,
    tokens,
    sessions: roots.size,
    requests,
    active_hours: hours.size,
    bucket: daily ? 'day' : 'hour',
    buckets: [...buckets.entries()]
      .sort((a, b) => a[0] - b[0])
      .map(([start, b]) => ({
        start,
        cost_usd: b.money.cost(),
        tokens: b.tokens,
        requests: b.requests,
        by_tool: Object.fromEntries([...b.byTool.entries()].sort(byKey)),
      })),
    by_tool: [...tools.entries()].sort(byKey).map(([tool, a]) => ({
      tool,
      cost_usd: a.money.cost(),
      tokens: a.tokens,
      sessions: a.sessions.size,
      requests: a.requests,
      active_hours: a.hours.size,
      cache_read: a.cacheRead,
    })),
    tools_detected: ds.tools,
    tools_last_active: lastActive(ds, f),
  };
}

function byKey<T>(a: [string, T], b: [string, T]): number {
  return a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0;
}

/** Each tool's latest activity under the filter's tool and project, any time. */
function lastActive(ds: Dataset, f: Filter): Record<string, number> {
  const latest = new Map<string, number>();
  const raise = (tool: string, t: number) => latest.set(tool, Math.max(latest.get(tool) ?? t, t));
  for (const s of ds.sessions.values()) {
    if (f.tool !== null && s.tool !== f.tool) continue;
    if (f.project !== null && s.project !== f.project) continue;
    raise(s.tool, s.last);
  }
  for (const r of ds.rows) {
    if (f.tool !== null && r.tool !== f.tool) continue;
    if (f.project !== null && projectKey(ds, r.tool, r.session) !== f.project) continue;
    raise(r.tool, r.t);
  }
  return Object.fromEntries([...latest.entries()].sort(byKey));
}

/** The answer of `stats_models`. */
export function models(ds: Dataset, f: Filter) {
  const lines = new Map<string, { model: string; tool: string; money: Money; tokens: number; requests: number }>();
  for (const r of ds.rows) {
    if (!matches(ds, r, f)) continue;
    const k = key(r.model, r.tool);
    let line = lines.get(k);
    if (!line) lines.set(k, (line = { model: r.model, tool: r.tool, money: new Money(), tokens: 0, requests: 0 }));
    const tk = rowTokens(r);
    line.money.add(rowCost(r), tk);
    line.tokens += tk;
    line.requests += r.requests;
  }
  const all = [...lines.values()];
  const totalCost = all.reduce((s, l) => s + l.money.usd, 0);
  const totalTokens = all.reduce((s, l) => s + l.tokens, 0);
  return all
    .map((l) => ({
      model: l.model === '' ? 'unknown' : l.model,
      tool: l.tool,
      cost_usd: l.money.cost(),
      tokens: l.tokens,
      requests: l.requests,
      share: totalCost > 0 ? l.money.usd / totalCost : totalTokens >= 1 ? l.tokens / totalTokens : 0,
    }))
    .sort((a, b) => b.share - a.share || b.tokens - a.tokens);
}

/** The answer of `stats_projects`. */
export function projects(ds: Dataset, f: Filter) {
  const lines = new Map<
    string,
    { money: Money; tokens: number; requests: number; last: number; roots: Set<string>; tools: Set<string> }
  >();
  for (const r of ds.rows) {
    if (!matches(ds, r, f)) continue;
    const name = projectKey(ds, r.tool, r.session) ?? '(no project)';
    let line = lines.get(name);
    if (!line) {
      line = { money: new Money(), tokens: 0, requests: 0, last: 0, roots: new Set(), tools: new Set() };
      lines.set(name, line);
    }
    const tk = rowTokens(r);
    line.money.add(rowCost(r), tk);
    line.tokens += tk;
    line.requests += r.requests;
    let end = r.t + QUARTER_MS;
    const s = session(ds, r.tool, r.session);
    if (s && s.last < end) end = s.last;
    line.last = Math.max(line.last, Math.min(end, f.to));
    line.roots.add(rootId(ds, r.tool, r.session));
    line.tools.add(r.tool);
  }
  return [...lines.entries()]
    .map(([project, l]) => ({
      project,
      tools: [...l.tools].sort(),
      cost_usd: l.money.cost(),
      sessions: l.roots.size,
      requests: l.requests,
      tokens: l.tokens,
      last_active: l.last,
    }))
    .sort((a, b) => (b.cost_usd ?? -1) - (a.cost_usd ?? -1) || b.tokens - a.tokens);
}

interface SessionAcc {
  models: Map<string, number>;
  tokens: number;
  /** The four counts of the rows (an item's `usage`). */
  usage: { input: number; output: number; cache_read: number; cache_write: number };
  requests: number;
  first: number;
  last: number;
  money: Money;
  inRange: boolean;
}

function newAcc(): SessionAcc {
  return {
    models: new Map(),
    tokens: 0,
    usage: { input: 0, output: 0, cache_read: 0, cache_write: 0 },
    requests: 0,
    first: 0,
    last: 0,
    money: new Money(),
    inRange: false,
  };
}

function mergeAcc(into: SessionAcc, from: SessionAcc): void {
  into.money.merge(from.money);
  into.tokens += from.tokens;
  into.usage.input += from.usage.input;
  into.usage.output += from.usage.output;
  into.usage.cache_read += from.usage.cache_read;
  into.usage.cache_write += from.usage.cache_write;
  into.requests += from.requests;
  if (from.first !== 0) into.first = into.first === 0 ? from.first : Math.min(into.first, from.first);
  into.last = Math.max(into.last, from.last);
  for (const [m, t] of from.models) into.models.set(m, (into.models.get(m) ?? 0) + t);
}

function topModel(acc: SessionAcc): string | null {
  let best: string | null = null;
  let bestTokens = -1;
  for (const [m, t] of acc.models) {
    if (t > bestTokens || (t === bestTokens && best !== null && m < best)) {
      best = m;
      bestTokens = t;
    }
  }
  return best === '' ? null : best;
}

function item(ds: Dataset, tool: string, id: string, acc: SessionAcc) {
  const s = session(ds, tool, id);
  return {
    id,
    tool,
    title: s?.title ?? null,
    project: s?.project ?? null,
    model: topModel(acc),
    started: s?.started ?? acc.first,
    ended: s?.last ?? acc.last,
    requests: acc.requests,
    tokens: acc.tokens,
    cost_usd: acc.money.cost(),
    git_branch: s?.branch ?? null,
    usage: { ...acc.usage },
  };
}

export type SessionItem = ReturnType<typeof item> & { subagents: ReturnType<typeof item>[] };

function grouped(ds: Dataset, f: Filter) {
  const wide = { ...f, ...WIDE_OPEN };
  const accs = new Map<string, SessionAcc>();
  for (const r of ds.rows) {
    if (!matches(ds, r, wide)) continue;
    const k = key(r.tool, r.session);
    let acc = accs.get(k);
    if (!acc) accs.set(k, (acc = newAcc()));
    const tk = rowTokens(r);
    acc.money.add(rowCost(r), tk);
    acc.tokens += tk;
    acc.usage.input += r.input;
    acc.usage.output += r.output;
    acc.usage.cache_read += r.cacheRead;
    acc.usage.cache_write += r.cacheWrite;
    acc.requests += r.requests;
    acc.first = acc.first === 0 ? r.t : Math.min(acc.first, r.t);
    acc.last = Math.max(acc.last, r.t + QUARTER_MS);
    acc.models.set(r.model, (acc.models.get(r.model) ?? 0) + tk);
    if (matches(ds, r, f)) acc.inRange = true;
  }
  const groups = new Map<string, { tool: string; root: string; members: string[] }>();
  for (const k of accs.keys()) {
    const [tool, id] = k.split('\u0000');
    const root = rootId(ds, tool, id);
    const gk = key(tool, root);
    let g = groups.get(gk);
    if (!g) groups.set(gk, (g = { tool, root, members: [] }));
    if (root !== id) g.members.push(id);
  }
  const kept = [...groups.values()].filter(
    (g) => accs.get(key(g.tool, g.root))?.inRange || g.members.some((m) => accs.get(key(g.tool, m))?.inRange),
  );
  return { accs, kept };
}

function build(ds: Dataset, accs: Map<string, SessionAcc>, tool: string, root: string, members: string[]): SessionItem {
  const merged = newAcc();
  const own = accs.get(key(tool, root));
  if (own) mergeAcc(merged, own);
  for (const m of members) mergeAcc(merged, accs.get(key(tool, m))!);
  const subagents = members
    .map((m) => item(ds, tool, m, accs.get(key(tool, m))!))
    .sort((a, b) => a.started - b.started);
  return { ...item(ds, tool, root, merged), subagents };
}

/** The answer of `list_sessions`. */
export function listSessions(
  ds: Dataset,
  f: Filter,
  query: string | null,
  sort: string | null,
  limit: number | null,
  offset: number | null,
) {
  const { accs, kept } = grouped(ds, f);
  let entries = kept.map((g) => build(ds, accs, g.tool, g.root, g.members));
  const q = (query ?? '').trim().toLowerCase();
  if (q !== '') {
    entries = entries.filter((e) =>
      [e.id, e.title, e.project, e.model, e.git_branch].some((v) => v != null && v.toLowerCase().includes(q)),
    );
  }
  if (sort === 'cost') entries.sort((a, b) => (b.cost_usd ?? -1) - (a.cost_usd ?? -1) || b.tokens - a.tokens);
  else entries.sort((a, b) => b.ended - a.ended || b.started - a.started);
  const size = limit == null ? 50 : limit === 0 ? 1 : Math.min(limit, 500);
  const skip = offset ?? 0;
  return { total: entries.length, items: entries.slice(skip, skip + size) };
}

/** One session with its sub-agents, or null when it has no usage. */
export function sessionItem(ds: Dataset, tool: string, id: string): SessionItem | null {
  const { accs, kept } = grouped(ds, { tool, project: null, ...WIDE_OPEN });
  const group = kept.find((g) => g.root === id);
  if (group) return build(ds, accs, tool, group.root, group.members);
  const own = accs.get(key(tool, id));
  return own ? { ...item(ds, tool, id, own), subagents: [] } : null;
}

/** The answer of `session_detail`: the session and a sample transcript;
 *  `truncated` marks every transcript as cut short (turns left out);
 *  `longOutput` gives its tool calls long outputs, one of them cut at 20 KB
 *  (which sets `truncated` alone). */
export function sessionDetail(
  ds: Dataset,
  tool: string,
  id: string,
  options: { truncated?: boolean; turns?: number | null; longOutput?: boolean } = {},
) {
  const s = sessionItem(ds, tool, id);
  if (!s) return null;
  const turns = transcript(s, options.longOutput === true);
  const cut = options.longOutput === true && turns.length > 0;
  return {
    session: s,
    turns: options.turns && turns.length > 0 ? longTranscript(turns, options.turns) : turns,
    truncated: options.truncated === true || cut,
    turns_left_out: options.truncated === true,
  };
}

/** A test run's output of `lines` lines, "flaky_retry" on line 301 alone. */
function testOutput(lines: number): string {
  const out: string[] = [];
  for (let i = 1; i <= lines; i++) {
    out.push(i === 301 ? `FAIL  flaky_retry waits ${i} ms too long` : `ok ${i}  upload batch ${i} sent once`);
  }
  return out.join('\n');
}

/** A build log longer than 20 KB as the native side cuts it: its first
 *  20,480 bytes and "…". */
function cutLog(): string {
  let text = '';
  for (let i = 1; text.length < 20480; i++) text += `[${i}/900] Building CXX object src/app/unit_${i}.cpp.o\n`;
  return `${text.slice(0, 20480)}…`;
}

/** The sample transcript repeated up to `count` turns, each round's prompt
 *  numbered ("Round 7: ..."), and every tenth prompt holding the word
 *  "needle", so that a search finds rows far apart. */
function longTranscript(sample: readonly unknown[], count: number): unknown[] {
  const out: unknown[] = [];
  for (let round = 1; out.length < count; round++) {
    for (const turn of sample as { kind: string; text: string; at: number }[]) {
      if (out.length >= count) break;
      const text =
        turn.kind === 'user'
          ? `Round ${round}: ${turn.text}${round % 10 === 0 ? ` (needle ${round / 10})` : ''}`
          : turn.text;
      out.push({ ...turn, text, at: turn.at + round * 60_000 });
    }
  }
  return out;
}

const SAMPLE_REPLY = [
  '## Plan',
  '',
  'The upload client gives up after the **first** failure. I will:',
  '',
  '1. add a retry with backoff to `send_batch`',
  '2. cap the wait at 30 s',
  '',
  '- keep the existing error texts',
  '- test it with the stand-in service',
  '',
  '```cpp',
  'for (int attempt = 0; attempt < 5; ++attempt) {',
  '  if (send(batch)) return true;',
  '  sleep_for(backoff(attempt));',
  '}',
  '```',
  '',
  'Then I will run the tests.',
].join('\n');

/** A sample transcript: a prompt, a formatted reply, tool calls with and
 *  without their results right after them, a thinking step, a compaction,
 *  and a last reply; with `longOutput`, the test run prints 330 lines and a
 *  build prints more than 20 KB. */
function transcript(s: SessionItem, longOutput = false) {
  if (s.tool !== 'claude_code' && s.tool !== 'codex') return [];
  let seed = 0;
  for (const c of s.id) seed = (seed * 31 + c.charCodeAt(0)) >>> 0;
  const rand = randomSource(seed);
  const model = s.model;
  const codex = s.tool === 'codex';
  const turns: unknown[] = [];
  let at = s.started;
  const usage = () => {
    const tokens = {
      input: 1000 + Math.floor(rand() * 20000),
      output: 200 + Math.floor(rand() * 3000),
      cache_read: Math.floor(rand() * 200000),
      cache_write: codex ? 0 : Math.floor(rand() * 8000),
    };
    const p = model ? SAMPLE_PRICES[model] : undefined;
    const cost = p
      ? (tokens.input * p.input +
          tokens.output * p.output +
          tokens.cache_read * p.cacheRead +
          tokens.cache_write * p.cacheWrite) /
        1e6
      : null;
    return { tokens, cost_usd: cost };
  };
  const push = (kind: string, text: string, extra: Record<string, unknown> = {}) => {
    at += 20000 + Math.floor(rand() * 90000);
    turns.push({ at, kind, text, model: null, tool_name: null, tokens: null, cost_usd: null, ...extra });
  };
  const read = codex ? 'shell' : 'Read';
  const run = codex ? 'shell' : 'Bash';
  const grep = codex ? 'shell' : 'Grep';
  push('user', `${s.title ?? 'Look at the failing test and fix it.'}\nThe log is in build/test.log.`);
  push('assistant', SAMPLE_REPLY, { model, ...usage() });
  push('tool_call', codex ? 'cat src/app/sync.cpp' : 'src/app/sync.cpp', { model, tool_name: read, ...usage() });
  push('tool_result', '#include "sync.hpp"\n\nnamespace sync {\n// 214 lines\n}', { tool_name: read });
  push('thinking', '', { model, ...usage() });
  push('assistant', 'The retry belongs in `send_batch`. Let me check who calls it.', { model, ...usage() });
  push('tool_call', 'npm test -- --run', { model, tool_name: run, ...usage() });
  push('tool_call', codex ? 'rg send_batch src' : 'send_batch', { model, tool_name: grep });
  push('tool_result', longOutput ? testOutput(330) : 'Tests  12 passed (12)\nDuration  1.84s', { tool_name: run });
  push('tool_result', 'src/app/sync.cpp:88\nsrc/app/upload.cpp:41', { tool_name: grep });
  if (longOutput) {
    push('tool_call', 'cmake --build build', { model, tool_name: run, ...usage() });
    push('tool_result', cutLog(), { tool_name: run });
  }
  push('system', 'Conversation compacted');
  push('user', 'Now run the tests again.');
  push('assistant', 'Done. The change is in place and the tests pass.', { model, ...usage() });
  return turns;
}

/** The answer of `recent_sessions`: the 50 newest top-level sessions. */
export function recentSessions(ds: Dataset) {
  const tokensBySession = new Map<string, Map<string, number>>();
  for (const r of ds.rows) {
    const k = key(r.tool, r.session);
    let m = tokensBySession.get(k);
    if (!m) tokensBySession.set(k, (m = new Map()));
    m.set(r.model, (m.get(r.model) ?? 0) + rowTokens(r));
  }
  return [...ds.sessions.values()]
    .filter((s) => s.parent === null)
    .sort((a, b) => b.last - a.last)
    .slice(0, 50)
    .map((s) => {
      const m = tokensBySession.get(key(s.tool, s.id)) ?? new Map<string, number>();
      let model = '';
      let top = -1;
      let tokens = 0;
      for (const [name, t] of m) {
        tokens += t;
        if (t > top) [model, top] = [name, t];
      }
      return {
        tool: s.tool,
        project: s.project ?? '(no project)',
        model,
        tokens,
        last_activity_at: new Date(s.last).toISOString(),
      };
    });
}

/** Per tool: distinct sessions and tokens since local midnight and over the last 7 days. */
export function toolUsage(ds: Dataset, now: number) {
  const midnight = localDayStart(now);
  const weekStart = now - 7 * 86400000;
  const usage = new Map<string, { today: Set<string>; tokensToday: number; week: Set<string>; tokensWeek: number }>();
  for (const r of ds.rows) {
    let u = usage.get(r.tool);
    if (!u) usage.set(r.tool, (u = { today: new Set(), tokensToday: 0, week: new Set(), tokensWeek: 0 }));
    if (r.t >= midnight) {
      u.today.add(r.session);
      u.tokensToday += rowTokens(r);
    }
    if (r.t >= weekStart) {
      u.week.add(r.session);
      u.tokensWeek += rowTokens(r);
    }
  }
  return usage;
}
