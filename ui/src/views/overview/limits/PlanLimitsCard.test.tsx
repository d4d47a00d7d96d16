// @vitest-environment jsdom
import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { setBackendForTesting, type LimitRow } from '../../../bridge';
import { mount, settle, unmountAll } from '../../../testing/render';
import { PlanLimitsCard } from './PlanLimitsCard';

let root: HTMLElement;

afterEach(() => {
  unmountAll();
  setBackendForTesting(null);
});

const NOW = Date.now();
const row = (r: Partial<LimitRow> & { tool: string }): LimitRow => ({
  plan: null,
  status: 'unavailable',
  windows: [],
  note: null,
  as_of: null,
  ...r,
});

const ROWS: LimitRow[] = [
  row({
    tool: 'claude_code',
    plan: 'max',
    status: 'ok',
    windows: [
      { label: '5h', used_pct: 74.6, resets_at: NOW + 30 * 60_000 },
      { label: 'Week', used_pct: 120, resets_at: null },
    ],
    as_of: NOW - 4 * 60_000,
    hook: true,
  }),
  row({
    tool: 'codex',
    plan: 'pro',
    status: 'ok',
    windows: [{ label: '1d', used_pct: 90, resets_at: null }],
    as_of: NOW,
  }),
  row({ tool: 'cursor', plan: 'pro', note: 'Cursor keeps its limits on its servers.' }),
];

function show(props: Partial<Parameters<typeof PlanLimitsCard>[0]>) {
  unmountAll();
  root = mount(<PlanLimitsCard rows={null} error={null} tool={null} onRefresh={() => undefined} {...props} />);
  return root;
}

const blocks = () => [...root.querySelectorAll('.limit-block[data-tool]')];
const text = (el: Element | null) => el?.textContent ?? null;

describe('plan-limits card', () => {
  it('shows two skeleton blocks before the answer', () => {
    show({});
    expect(root.querySelectorAll('.limit-block .skeleton')).toHaveLength(4);
    expect(root.querySelector('h2')!.textContent).toBe('Plan limits');
  });

  it('shows one block per row with the plan, the as-of text or "Not available", windows and note', () => {
    show({ rows: ROWS });
    expect(blocks().map((b) => b.getAttribute('data-tool'))).toEqual(['claude_code', 'codex', 'cursor']);
    const [claude, codex, cursor] = blocks();
    expect(text(claude.querySelector('.chip'))).toBe('Max');
    expect(text(claude.querySelector('.limit-as-of'))).toBe('as of 4 min ago');
    expect(claude.querySelector('.limit-as-of')!.getAttribute('title')).not.toBe('');
    expect([...claude.querySelectorAll('.limit-window-label')].map(text)).toEqual(['5-hour', 'Weekly']);
    expect([...claude.querySelectorAll('.limit-window-used')].map(text)).toEqual([
      '75% used · 25% left',
      '100% used · 0% left',
    ]);
    expect([...claude.querySelectorAll('.meter')].map((m) => m.className)).toEqual(['meter normal', 'meter critical']);
    const meter = claude.querySelector('[role="meter"]')!;
    expect(meter.getAttribute('aria-label')).toBe('Claude Code 5-hour limit used');
    expect(meter.getAttribute('aria-valuenow')).toBe('74.6');
    expect((meter.firstElementChild as HTMLElement).style.width).toBe('74.6%');
    expect([...claude.querySelectorAll('.limit-reset')].map(text)).toHaveLength(1);
    expect(text(claude.querySelector('.limit-reset'))).toMatch(/^Resets in 30 min \(.+\)$/);

    expect(text(codex.querySelector('.limit-window-label'))).toBe('1d');
    expect(codex.querySelector('.meter')!.className).toBe('meter critical');

    expect(text(cursor.querySelector('.limit-as-of'))).toBe('Not available');
    expect(text(cursor.querySelector('.limit-note'))).toBe('Cursor keeps its limits on its servers.');
    expect(cursor.querySelector('.limit-windows')).toBeNull();
  });

  it('lists only the filtered tool, or says it has none', () => {
    show({ rows: ROWS, tool: 'codex' });
    expect(blocks().map((b) => b.getAttribute('data-tool'))).toEqual(['codex']);
    show({ rows: ROWS, tool: 'gemini_cli' });
    expect(text(root.querySelector('.card-empty'))).toBe('No plan limits for this tool.');
  });

  it('says why it has no limits when the query failed', () => {
    show({ rows: ROWS, error: "Ambrel's local data couldn't be read." });
    expect(text(root.querySelector('.card-empty'))).toBe(
      "Couldn't read plan limits. Ambrel's local data couldn't be read.",
    );
    expect(blocks()).toHaveLength(0);
  });

  it('shows only the note of Claude Code with its hook on but no reading yet', () => {
    show({ rows: [row({ tool: 'claude_code', hook: true, note: 'Appears after your next Claude Code message.' })] });
    const [claude] = blocks();
    expect(claude.querySelector('.limit-as-of')).toBeNull();
    expect(claude.querySelector('button')).toBeNull();
    expect(text(claude.querySelector('.limit-note'))).toBe('Appears after your next Claude Code message.');
  });

  it('turns the hook on and asks for the limits again', async () => {
    const calls: [string, unknown][] = [];
    let answer: (v: unknown) => void = () => undefined;
    setBackendForTesting({
      invoke: (command, args) => {
        calls.push([command, args]);
        return new Promise((ok) => (answer = ok));
      },
      listen: () => Promise.resolve(1),
      unlisten: () => undefined,
    });
    const onRefresh = vi.fn();
    show({
      rows: [
        row({
          tool: 'claude_code',
          plan: 'max',
          hook: false,
          note: 'Turn on Claude Code limits to see your 5-hour and weekly use here.',
        }),
      ],
      onRefresh,
    });
    const [claude] = blocks();
    expect(claude.querySelector('.limit-as-of')).toBeNull();
    expect(text(claude.querySelector('.hook-offer-row .muted'))).toBe(
      'Adds a small status-line hook to Claude Code. Your current status line keeps working.',
    );
    const button = claude.querySelector('button')!;
    expect(text(button)).toBe('Turn on');
    act(() => button.click());
    await settle();
    expect(calls).toEqual([['set_claude_hook', { enabled: true }]]);
    expect(button.disabled).toBe(true);
    expect(button.querySelector('.spinner')).not.toBeNull();
    answer({ detected: true, on: true });
    await settle();
    expect(onRefresh).toHaveBeenCalledTimes(1);
    expect(button.disabled).toBe(false);
  });

  it('shows why turning the hook on failed and does not ask again', async () => {
    setBackendForTesting({
      invoke: () => Promise.reject("Couldn't save Claude Code's settings file."),
      listen: () => Promise.resolve(1),
      unlisten: () => undefined,
    });
    const onRefresh = vi.fn();
    show({ rows: [row({ tool: 'claude_code', hook: false })], onRefresh });
    act(() => root.querySelector('button')!.click());
    await settle();
    await settle();
    expect(text(root.querySelector('.hook-error'))).toBe("Couldn't save Claude Code's settings file.");
    expect(root.querySelector('button')!.disabled).toBe(false);
    expect(onRefresh).not.toHaveBeenCalled();
  });
});
