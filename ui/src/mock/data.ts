// Generated sample data of the sample backend: sessions and quarter-hour usage
// rows of a few tools over the last months, the same for the same day and
// seed, shaped like the local store that the native statistics read.

import { localDayStart } from '../filters';

export const QUARTER_MS = 900000;
const MINUTE_MS = 60000;

export interface SampleRow {
  tool: string;
  session: string;
  /** Start of the 15-minute bucket, epoch ms. */
  t: number;
  model: string;
  input: number;
  output: number;
  cacheRead: number;
  cacheWrite: number;
  reasoning: number;
  requests: number;
}

export interface SampleSession {
  tool: string;
  id: string;
  parent: string | null;
  project: string | null;
  title: string | null;
  branch: string | null;
  started: number;
  last: number;
}

export interface Dataset {
  rows: SampleRow[];
  sessions: Map<string, SampleSession>;
  /** Tool keys with data, ascending. */
  tools: string[];
}

/** US dollars per million tokens; models missing here have no price. */
export const SAMPLE_PRICES: Record<string, { input: number; output: number; cacheRead: number; cacheWrite: number }> = {
  'claude-sonnet-4-5-20250929': { input: 3, output: 15, cacheRead: 0.3, cacheWrite: 3.75 },
  'claude-opus-4-1-20250805': { input: 15, output: 75, cacheRead: 1.5, cacheWrite: 18.75 },
  'claude-haiku-4-5-20251001': { input: 1, output: 5, cacheRead: 0.1, cacheWrite: 1.25 },
  'claude-sonnet-4-20250514': { input: 3, output: 15, cacheRead: 0.3, cacheWrite: 3.75 },
  'gpt-5-codex': { input: 1.25, output: 10, cacheRead: 0.125, cacheWrite: 0 },
  'gpt-5.1-codex': { input: 1.25, output: 10, cacheRead: 0.125, cacheWrite: 0 },
  'gpt-5': { input: 1.25, output: 10, cacheRead: 0.125, cacheWrite: 0 },
  'gpt-4.1': { input: 2, output: 8, cacheRead: 0.5, cacheWrite: 0 },
  'gemini-2.5-pro': { input: 1.25, output: 10, cacheRead: 0.31, cacheWrite: 0 },
  'gemini-2.5-flash': { input: 0.3, output: 2.5, cacheRead: 0.075, cacheWrite: 0 },
};

interface ToolProfile {
  tool: string;
  /** Mean sessions per working day. */
  rate: number;
  models: string[];
  subagents: boolean;
  cacheHeavy: boolean;
}

const PROFILES: ToolProfile[] = [
  {
    tool: 'claude_code',
    rate: 2.6,
    models: ['claude-sonnet-4-5-20250929', 'claude-sonnet-4-5-20250929', 'claude-opus-4-1-20250805'],
    subagents: true,
    cacheHeavy: true,
  },
  { tool: 'codex', rate: 1.6, models: ['gpt-5-codex', 'gpt-5.1-codex', 'gpt-5'], subagents: false, cacheHeavy: true },
  { tool: 'copilot', rate: 0.8, models: ['gpt-4.1', 'claude-sonnet-4-20250514'], subagents: false, cacheHeavy: false },
  {
    tool: 'gemini_cli',
    rate: 0.5,
    models: ['gemini-2.5-pro', 'gemini-2.5-flash'],
    subagents: false,
    cacheHeavy: false,
  },
  { tool: 'cline', rate: 0.4, models: ['claude-sonnet-4-20250514'], subagents: false, cacheHeavy: true },
  // A model without a price: its tokens count, its cost stays unknown.
  { tool: 'opencode', rate: 0.3, models: ['grok-code-fast-1'], subagents: false, cacheHeavy: false },
];

const PROJECTS = ['ambrel-desktop', 'billing-api', 'web-console', 'infra', 'data-pipeline', 'docs-site', null];
const BRANCHES = ['main', 'main', 'feature/limits-card', 'fix/retry-timer', 'chore/deps', null];
const TITLES = [
  'Add retry with backoff to the upload client',
  'Why does the sessions list jump on refresh?',
  'Refactor the settings loader into one module',
  'Write tests for the price card aliases',
  'Fix flaky date range test around midnight',
  'Explain the ingest error 413',
  'Migrate the chart to plain SVG',
  'Speed up the project statistics query',
  null,
];

/** A small deterministic random source (mulberry32). */
export function randomSource(seed: number): () => number {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function pick<T>(rand: () => number, items: readonly T[]): T {
  return items[Math.floor(rand() * items.length)];
}

function sessionId(rand: () => number): string {
  const hex = () =>
    Math.floor(rand() * 0x10000)
      .toString(16)
      .padStart(4, '0');
  return `${hex()}${hex()}-${hex()}-4${hex().slice(1)}-a${hex().slice(1)}-${hex()}${hex()}${hex()}`;
}

/** Poisson-like count with the given mean. */
function count(rand: () => number, mean: number): number {
  let n = 0;
  let p = Math.exp(-mean);
  let s = p;
  const u = rand();
  while (u > s && n < 12) {
    n++;
    p = (p * mean) / n;
    s += p;
  }
  return n;
}

/**
 * The sample data of `days` days up to `now`: rows after `now` are left out,
 * so "today" fills up as the day goes on. An empty dataset for `empty`; only
 * the named tools' data for `tools`.
 */
export function generateDataset(
  now: number,
  options: { days?: number; seed?: number; empty?: boolean; tools?: readonly string[] } = {},
): Dataset {
  const rows: SampleRow[] = [];
  const sessions = new Map<string, SampleSession>();
  if (options.empty) return { rows, sessions, tools: [] };
  const days = options.days ?? 120;
  const rand = randomSource(options.seed ?? 7);
  // A store of a few tools only: each of them at least moderately busy.
  const only = options.tools;
  const profiles = only
    ? PROFILES.filter((p) => only.includes(p.tool)).map((p) => ({ ...p, rate: Math.max(p.rate, 1.5) }))
    : PROFILES;

  const addSession = (s: SampleSession, quarters: number, model: string, p: ToolProfile) => {
    let last = s.started;
    for (let q = 0; q < quarters; q++) {
      const t = Math.floor(s.started / QUARTER_MS) * QUARTER_MS + q * QUARTER_MS;
      if (t > now) break;
      const input = 1500 + Math.floor(rand() * 30000);
      rows.push({
        tool: s.tool,
        session: s.id,
        t,
        model: rand() < 0.85 ? model : pick(rand, p.models),
        input,
        output: 300 + Math.floor(rand() * 7000),
        cacheRead: p.cacheHeavy ? input * (4 + Math.floor(rand() * 20)) : Math.floor(rand() * 2000),
        cacheWrite: p.cacheHeavy ? Math.floor(rand() * 12000) : 0,
        reasoning: s.tool === 'codex' ? Math.floor(rand() * 3000) : 0,
        requests: 1 + Math.floor(rand() * 24),
      });
      last = Math.min(now, t + Math.floor(rand() * QUARTER_MS));
    }
    s.last = last;
    sessions.set(key(s.tool, s.id), s);
  };

  for (let d = days - 1; d >= 0; d--) {
    const dayStart = localDayStart(now, d);
    const weekday = new Date(dayStart).getDay();
    const workday = weekday !== 0 && weekday !== 6;
    for (const p of profiles) {
      const n = count(rand, workday ? p.rate : p.rate * 0.25);
      for (let i = 0; i < n; i++) {
        const minute = (8 * 60 + Math.floor(rand() * 13 * 60)) * MINUTE_MS;
        const started = dayStart + minute + Math.floor(rand() * MINUTE_MS);
        const quarters = 1 + Math.floor(rand() * 9);
        const model = pick(rand, p.models);
        const project = pick(rand, PROJECTS);
        const root: SampleSession = {
          tool: p.tool,
          id: sessionId(rand),
          parent: null,
          project,
          title: pick(rand, TITLES),
          branch: project ? pick(rand, BRANCHES) : null,
          started,
          last: started,
        };
        const subagents = p.subagents && rand() < 0.3 ? 1 + Math.floor(rand() * 2) : 0;
        if (started > now) continue;
        addSession(root, quarters, model, p);
        for (let k = 0; k < subagents; k++) {
          const subStart = started + Math.floor(rand() * quarters) * QUARTER_MS + 5 * MINUTE_MS;
          if (subStart > now) continue;
          addSession(
            {
              tool: p.tool,
              id: sessionId(rand),
              parent: root.id,
              project,
              title: pick(rand, ['Explore the test fixtures', 'Review the diff', 'Search for call sites']),
              branch: root.branch,
              started: subStart,
              last: subStart,
            },
            1 + Math.floor(rand() * 2),
            'claude-haiku-4-5-20251001',
            p,
          );
        }
      }
    }
  }
  const tools = [...new Set(rows.map((r) => r.tool))].sort();
  return { rows, sessions, tools };
}

export function key(tool: string, id: string): string {
  return `${tool}\u0000${id}`;
}

/**
 * A store of exactly `count` root sessions, all active today before `now`,
 * alternating Claude Code and Codex. The first session has two priced
 * sub-agents, the second one sub-agent whose model has no price.
 */
export function fixedDataset(now: number, count: number): Dataset {
  const rows: SampleRow[] = [];
  const sessions = new Map<string, SampleSession>();
  const midnight = localDayStart(now);
  const rand = randomSource(count + 11);
  const add = (s: SampleSession, model: string) => {
    const t = Math.floor(s.started / QUARTER_MS) * QUARTER_MS;
    const input = 2000 + Math.floor(rand() * 20000);
    rows.push({
      tool: s.tool,
      session: s.id,
      t,
      model,
      input,
      output: 400 + Math.floor(rand() * 4000),
      cacheRead: input * 6,
      cacheWrite: Math.floor(rand() * 5000),
      reasoning: 0,
      requests: 1 + Math.floor(rand() * 12),
    });
    sessions.set(key(s.tool, s.id), s);
  };
  for (let i = 0; i < count; i++) {
    const tool = i % 2 === 0 ? 'claude_code' : 'codex';
    // Spread over the part of today that has passed, oldest last in the list.
    const started = midnight + Math.floor(((i + 1) * (now - midnight)) / (count + 2));
    const id = `s${String(i + 1).padStart(3, '0')}-${sessionId(rand).slice(5)}`;
    const root: SampleSession = {
      tool,
      id,
      parent: null,
      project: PROJECTS[i % (PROJECTS.length - 1)],
      title: `Session ${i + 1}: ${TITLES[i % (TITLES.length - 1)]}`,
      branch: 'main',
      started,
      last: Math.min(now, started + 60000),
    };
    add(root, tool === 'claude_code' ? 'claude-sonnet-4-5-20250929' : 'gpt-5-codex');
    const subs =
      i === 0 ? ['claude-haiku-4-5-20251001', 'claude-haiku-4-5-20251001'] : i === 1 ? ['grok-code-fast-1'] : [];
    subs.forEach((model, k) => {
      const subStart = Math.min(now, started + (k + 1) * 1000);
      add(
        {
          tool,
          id: `${id}-sub${k + 1}`,
          parent: id,
          project: root.project,
          title: `Sub-agent ${k + 1}`,
          branch: 'main',
          started: subStart,
          last: subStart,
        },
        model,
      );
    });
  }
  const tools = [...new Set(rows.map((r) => r.tool))].sort();
  return { rows, sessions, tools };
}
