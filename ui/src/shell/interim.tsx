// Stand-ins for the shared labels, formatters, filter functions and small
// components that the shell and the first screens use. They follow the same
// names and rules as the shared modules (src/labels.ts, src/format.ts,
// src/filters.ts, src/components/) and go away once those are in place.

import type { ComponentChildren } from 'preact';
import { CircleAlert, CircleCheck, Info } from 'lucide-preact';
import type { CommandFilter } from '../bridge';

export const TOOL_LABELS: Record<string, string> = {
  claude_code: 'Claude Code',
  codex: 'Codex',
  cursor: 'Cursor',
  copilot: 'GitHub Copilot',
  gemini_cli: 'Gemini CLI',
  qwen_code: 'Qwen Code',
  opencode: 'OpenCode',
  cline: 'Cline',
  roo_code: 'Roo Code',
  kilo_code: 'Kilo Code',
  amp: 'Amp',
  windsurf: 'Windsurf',
  kiro: 'Kiro',
};

const TOOL_INITIALS: Record<string, string> = {
  claude_code: 'C',
  codex: 'X',
  cursor: 'Cu',
  copilot: 'Co',
  gemini_cli: 'G',
  qwen_code: 'Q',
  opencode: 'O',
  cline: 'Cl',
  roo_code: 'R',
  kilo_code: 'K',
  amp: 'A',
  windsurf: 'W',
  kiro: 'Ki',
};

const PINNED_TOOLS = ['claude_code', 'codex', 'cursor'];

export function toolLabel(key: string): string {
  const known = TOOL_LABELS[key];
  if (known) return known;
  return key
    .split(/[_-]/)
    .filter((w) => w !== '')
    .map((w) =>
      w.length <= 3 && w.toLowerCase() !== 'code'
        ? w.toUpperCase()
        : w.charAt(0).toUpperCase() + w.slice(1),
    )
    .join(' ');
}

export function compareTools(a: string, b: string): number {
  const pa = PINNED_TOOLS.indexOf(a);
  const pb = PINNED_TOOLS.indexOf(b);
  const ra = pa < 0 ? 99 : pa;
  const rb = pb < 0 ? 99 : pb;
  return ra !== rb ? ra - rb : a.localeCompare(b);
}

export function toolColor(key: string): string {
  const own = ['claude_code', 'codex', 'cursor', 'copilot', 'gemini_cli', 'cline', 'windsurf', 'kiro'];
  if (own.includes(key)) return `var(--tool-${key.replace(/_/g, '-')})`;
  let h = 0;
  for (const c of key) h = (h * 31 + c.charCodeAt(0)) >>> 0;
  return `var(--tool-x${(h % 4) + 1})`;
}

export function relativeTime(at: number, now: number): string {
  const n = Math.floor((now - at) / 60000);
  if (n < 1) return 'just now';
  if (n < 60) return `${n} min ago`;
  if (n < 1440) return `${Math.floor(n / 60)} h ago`;
  const d = Math.floor(n / 1440);
  return d === 1 ? '1 day ago' : `${d} days ago`;
}

export const DAY_MS = 86400000;

export type RangeId = 'today' | 'yesterday' | '7d' | '30d' | '90d';

export const RANGES: { id: RangeId; label: string }[] = [
  { id: 'today', label: 'Today' },
  { id: 'yesterday', label: 'Yesterday' },
  { id: '7d', label: 'Last 7 days' },
  { id: '30d', label: 'Last 30 days' },
  { id: '90d', label: 'Last 90 days' },
];

export interface Filters {
  tool: string | null;
  range: RangeId;
  project: string | null;
}

export const DEFAULT_FILTERS: Filters = { tool: null, range: 'today', project: null };

export function localDayStart(at: number, daysBack = 0): number {
  const d = new Date(at);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate() - daysBack).getTime();
}

export function rangeWindow(range: RangeId, now: number) {
  const m = (k: number) => localDayStart(now, k);
  switch (range) {
    case 'today':
      return { from: m(0), to: now, prevFrom: m(1), prevTo: m(1) + (now - m(0)), prevLabel: 'same time yesterday' };
    case 'yesterday':
      return { from: m(1), to: m(0), prevFrom: m(2), prevTo: m(1), prevLabel: 'the day before' };
    default: {
      const n = range === '7d' ? 7 : range === '30d' ? 30 : 90;
      const from = m(n - 1);
      return { from, to: now, prevFrom: from - n * DAY_MS, prevTo: from, prevLabel: `previous ${n} days` };
    }
  }
}

export function toFilter(filters: Filters, now: number): CommandFilter {
  const w = rangeWindow(filters.range, now);
  return { tool: filters.tool, project: filters.project, from: w.from, to: w.to };
}

/** The stored filter when its text parses and its range is known, else the defaults. */
export function parseStoredFilters(text: string | null): Filters {
  if (text == null) return DEFAULT_FILTERS;
  try {
    const v = JSON.parse(text) as Partial<Record<keyof Filters, unknown>>;
    if (!v || typeof v !== 'object' || !RANGES.some((r) => r.id === v.range)) return DEFAULT_FILTERS;
    return {
      tool: typeof v.tool === 'string' ? v.tool : null,
      range: v.range as RangeId,
      project: typeof v.project === 'string' ? v.project : null,
    };
  } catch {
    return DEFAULT_FILTERS;
  }
}

export function AppLogo({ size = 20 }: { size?: number }) {
  return (
    <svg class="app-logo" width={size} height={size} viewBox="0 0 24 24" aria-hidden="true">
      <rect x="0.5" y="0.5" width="23" height="23" rx="5.5" fill="var(--logo-tile)" stroke="var(--hairline)" />
      <path d="M5 16.5a7 7 0 0 1 14 0" fill="none" stroke="var(--logo-scale)" stroke-width="2.2" />
      <path d="M14.25 12.6l2.25-3.9" fill="none" stroke="var(--logo-index)" stroke-width="2.6" stroke-linecap="round" />
    </svg>
  );
}

export function Spinner({ label }: { label?: string }) {
  return label ? (
    <span class="spinner" role="status" aria-label={label} />
  ) : (
    <span class="spinner" aria-hidden="true" />
  );
}

export function Banner({
  tone = 'info',
  title,
  body,
  action,
}: {
  tone?: 'good' | 'info' | 'warn' | 'bad';
  title: string;
  body?: ComponentChildren;
  action?: ComponentChildren;
}) {
  const Icon = tone === 'good' ? CircleCheck : tone === 'info' ? Info : CircleAlert;
  return (
    <div class={`banner ${tone} feedback`} role={tone === 'bad' ? 'alert' : 'status'}>
      <Icon size={16} aria-hidden="true" />
      <div class="banner-text">
        <div class="banner-title">{title}</div>
        {body != null && <div class="banner-body">{body}</div>}
      </div>
      {action}
    </div>
  );
}

export function ToolMark({ tool, size }: { tool: string; size?: 'sm' | 'xs' }) {
  const initials = TOOL_INITIALS[tool] ?? tool.charAt(0).toUpperCase();
  return (
    <span
      class={`tool-mark${size ? ` ${size}` : ''}`}
      style={{ background: toolColor(tool) }}
      aria-hidden="true"
    >
      {initials}
    </span>
  );
}
