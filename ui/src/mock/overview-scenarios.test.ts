import { describe, expect, it } from 'vitest';
import type { HookState, LimitRow, OverviewAnswer } from '../bridge';
import { localDayStart } from '../filters';
import { SampleBackend } from './mock';
import { parseScenario } from './scenario';

const NOW = new Date(2026, 5, 10, 15, 20).getTime();
const MONTH = { tool: null, project: null, from: localDayStart(NOW, 29), to: NOW };

function backend(tokens: string): SampleBackend {
  return new SampleBackend(`?scenario=${tokens}&delay=0`, NOW);
}

const call = <T>(b: SampleBackend, command: string, args: Record<string, unknown> = {}) =>
  b.invoke(command, args) as Promise<T>;

const overview = (b: SampleBackend) => call<OverviewAnswer>(b, 'stats_overview', { filter: MONTH });
const limits = (b: SampleBackend) => call<LimitRow[]>(b, 'usage_limits');

describe('overview scenarios', () => {
  it.each([
    ['', null, false, false, false],
    ['one-tool', 'claude_code', false, false, false],
    ['unpriced', 'opencode', false, false, false],
    ['one-tool,unpriced', 'opencode', false, false, false],
    ['hook-off', null, true, false, false],
    ['hook-error', null, true, true, false],
    ['limits-high', null, false, false, true],
  ])(
    '"%s" reads as only %s, hook off %s, hook error %s, high limits %s',
    (tokens, only, hookOff, hookError, limitsHigh) => {
      expect(parseScenario(`?scenario=${tokens}`)).toMatchObject({ only, hookOff, hookError, limitsHigh });
    },
  );

  it('several tools by default, stacked in the buckets, one of them without a price', async () => {
    const o = await overview(backend('idle'));
    expect(o.by_tool.map((r) => r.tool)).toEqual([
      'claude_code',
      'cline',
      'codex',
      'copilot',
      'gemini_cli',
      'opencode',
    ]);
    expect(o.by_tool.find((r) => r.tool === 'opencode')!.cost_usd).toBeNull();
    expect(o.buckets.some((b) => Object.keys(b.by_tool).length > 1)).toBe(true);
  });

  it('one tool: only Claude Code in the store, the state and the limits', async () => {
    const b = backend('one-tool');
    const o = await overview(b);
    expect(o.tools_detected).toEqual(['claude_code']);
    expect(o.by_tool.map((r) => r.tool)).toEqual(['claude_code']);
    expect(o.sessions).toBeGreaterThan(10);
    expect(
      b
        .snapshot(NOW)
        .tools.filter((t) => t.detected)
        .map((t) => t.tool),
    ).toEqual(['claude_code']);
    expect((await limits(b)).map((r) => r.tool)).toEqual(['claude_code']);
  });

  it('an unpriced tool: tokens without a cost, and only that tool detected', async () => {
    const b = backend('unpriced');
    const o = await overview(b);
    expect(o.by_tool.map((r) => r.tool)).toEqual(['opencode']);
    expect(o.cost_usd).toBeNull();
    expect(o.unpriced_tokens).toBeGreaterThan(0);
    expect((await limits(b)).map((r) => [r.tool, r.status, r.note])).toEqual([
      ['opencode', 'unavailable', "Ambrel can't read this tool's limits yet."],
    ]);
    expect(
      b
        .snapshot(NOW)
        .tools.filter((t) => t.detected)
        .map((t) => t.tool),
    ).toEqual(['opencode']);
  });

  it('empty: no usage, Claude Code detected with its limits', async () => {
    const b = backend('empty');
    const o = await overview(b);
    expect(o.by_tool).toEqual([]);
    expect(o.cost_usd).toBe(0);
    expect((await limits(b)).map((r) => r.tool)).toEqual(['claude_code']);
  });

  it('hook off: "Turn on" turns it on and the reading follows', async () => {
    const b = backend('hook-off');
    const [before] = await limits(b);
    expect(before).toMatchObject({ tool: 'claude_code', status: 'unavailable', hook: false, as_of: null });
    expect(before.note).toBe('Turn on Claude Code limits to see your 5-hour and weekly use here.');
    expect(await call<HookState>(b, 'claude_hook')).toEqual({ detected: true, on: false });
    expect(await call<HookState>(b, 'set_claude_hook', { enabled: true })).toEqual({ detected: true, on: true });
    const [after] = await limits(b);
    expect(after).toMatchObject({ tool: 'claude_code', status: 'ok', hook: true });
    expect(after.windows.map((w) => w.label)).toEqual(['5h', 'Week']);
  });

  it('hook error: turning it on fails and leaves it off', async () => {
    const b = backend('hook-error');
    await expect(call(b, 'set_claude_hook', { enabled: true })).rejects.toBe(
      "Couldn't save Claude Code's settings file.",
    );
    expect(await call<HookState>(b, 'claude_hook')).toEqual({ detected: true, on: false });
  });

  it("high limits: readings at the meter's thresholds", async () => {
    const rows = await limits(backend('limits-high'));
    const used = Object.fromEntries(
      rows.filter((r) => r.status === 'ok').map((r) => [r.tool, r.windows.map((w) => w.used_pct)]),
    );
    expect(used).toEqual({ claude_code: [92, 74.6], codex: [75, 120] });
    // The rows keep the native shape: "hook" on Claude Code's row only.
    for (const r of rows)
      expect(Object.keys(r)).toEqual([
        'tool',
        'plan',
        'status',
        'windows',
        'note',
        'as_of',
        ...(r.tool === 'claude_code' ? ['hook'] : []),
      ]);
  });
});
