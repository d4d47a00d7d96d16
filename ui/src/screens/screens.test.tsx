// @vitest-environment jsdom
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { setBackendForTesting, type AppState, type ContentCapture } from '../bridge';
import { ConsentScreen, neverSent, workspaceName } from './Consent';
import { foundTools, refetchKey } from './MainScreen';
import { dashboardHost, WelcomeScreen } from './Welcome';

const root = document.createElement('div');
const settle = () => act(() => new Promise<void>((ok) => setTimeout(ok, 0)));

afterEach(() => {
  render(null, root);
  setBackendForTesting(null);
});

const baseState = {
  phase: 'needs_consent',
  account: { email: 'a@b.c', name: null, workspace_id: 'w', workspace_name: 'Acme' },
  content_capture: null,
  error: null,
  tools: [],
  os: 'linux',
} as unknown as AppState;

describe('welcome', () => {
  it.each([
    ['https://app.quorvel.com', 'app.quorvel.com'],
    ['http://localhost:8080/', 'localhost:8080/'],
    ['https://app.quorvel.com/https://x', 'app.quorvel.com/https://x'],
    ['app.quorvel.com', 'app.quorvel.com'],
  ])('the host of %s is %s', (url, host) => {
    expect(dashboardHost(url)).toBe(host);
  });

  it('says why the device was signed out, when the state knows', async () => {
    const reason = "You were signed out: Quorvel no longer accepts this device's sign-in.";
    const signedOut = { ...baseState, phase: 'logged_out', account: null, dashboard_url: 'https://app.quorvel.com' };
    render(<WelcomeScreen state={{ ...signedOut, error: reason } as AppState} />, root);
    await settle();
    expect(root.querySelector('.banner')?.textContent).toBe(reason);

    render(<WelcomeScreen state={signedOut as AppState} />, root);
    await settle();
    expect(root.querySelector('.banner')).toBeNull();
  });
});

describe('consent', () => {
  const capture = (c: Partial<ContentCapture>) => ({ enabled: false, policy: 'optional', ...c }) as ContentCapture;

  it.each([
    ['no setting yet', null, 4],
    ['capture off', capture({}), 4],
    ['capture on', capture({ enabled: true }), 2],
  ])('"Never sent" with %s has %i items', (_name, c, count) => {
    const items = neverSent(c);
    expect(items).toHaveLength(count);
    expect(items.slice(-2)).toEqual(['Your folder paths', 'Passwords, keys and tokens']);
  });

  it('names the workspace, or "your workspace" without an account', () => {
    expect(workspaceName(baseState)).toBe('Acme');
    expect(workspaceName({ ...baseState, account: null })).toBe('your workspace');
  });

  it.each([
    ['null', null],
    ['empty text', ''],
  ])('a preview whose json is %s reads as nothing to upload', async (_name, json) => {
    setBackendForTesting({
      invoke: vi.fn(() => Promise.resolve({ json, tool: null, sessions: 0, rows: 0 })),
      listen: vi.fn(() => Promise.resolve(1)),
      unlisten: vi.fn(),
    });
    await act(() => render(<ConsentScreen state={baseState} />, root));
    await settle();
    expect(root.textContent).toContain('No AI coding tool sessions found on this computer yet.');
    expect(root.querySelector('details')).toBeNull();
  });

  it.each([
    ['not received yet', false, true, true],
    ['sent as null by the service', true, false, false],
  ])('a content setting %s', async (_name, received, waits, disabled) => {
    setBackendForTesting({
      invoke: vi.fn(() => Promise.resolve({ json: '{}', tool: 'codex', sessions: 1, rows: 1 })),
      listen: vi.fn(() => Promise.resolve(1)),
      unlisten: vi.fn(),
    });
    const state = { ...baseState, content_capture: null, content_capture_received: received } as AppState;
    await act(() => render(<ConsentScreen state={state} />, root));
    await settle();
    expect(root.textContent!.includes('content setting')).toBe(waits);
    const start = [...root.querySelectorAll('button')].find((b) => b.textContent === 'Start syncing')!;
    expect(start.disabled).toBe(disabled);
  });

  it('enables "Start syncing" again when consent fails', async () => {
    const invoke = vi.fn((command: string) =>
      command === 'give_consent'
        ? Promise.reject('nope')
        : Promise.resolve({ json: '{}', tool: 'codex', sessions: 1, rows: 1 }),
    );
    setBackendForTesting({ invoke, listen: vi.fn(() => Promise.resolve(1)), unlisten: vi.fn() });
    const state = { ...baseState, content_capture: { enabled: false, policy: 'optional' } } as AppState;
    await act(() => render(<ConsentScreen state={state} />, root));
    await settle();
    expect(root.textContent).toContain('Codex, first 2 rows of each list');
    const start = [...root.querySelectorAll('button')].find((b) => b.textContent === 'Start syncing')!;
    expect(start.disabled).toBe(false);
    await act(() => start.click());
    expect(start.disabled).toBe(true);
    await settle();
    expect(start.disabled).toBe(false);
    expect(root.querySelector('[role="alert"]')).toBeNull();
  });
});

describe('main screen', () => {
  const state = {
    last_sync_at: 1700000000000,
    backfill_done: 12,
    tools: [
      { tool: 'cursor', detected: true },
      { tool: 'kiro', detected: false },
      { tool: 'amp', detected: true },
    ],
  } as unknown as AppState;

  it('the refetch key follows the sync time, the history import, the data revision and the day', () => {
    const day = 1699920000000;
    const base = refetchKey(state, day);
    const changed = [
      refetchKey({ ...state, last_sync_at: null }, day),
      refetchKey({ ...state, backfill_done: 13 }, day),
      refetchKey({ ...state, data_revision: 1 }, day),
      refetchKey(state, day + 86_400_000),
    ];
    for (const key of changed) expect(key).not.toBe(base);
    expect(new Set(changed).size).toBe(changed.length);
    // A revision that grows changes the key; an absent one is no change.
    expect(refetchKey({ ...state, data_revision: 2 }, day)).not.toBe(refetchKey({ ...state, data_revision: 1 }, day));
    expect(refetchKey({ ...state }, day)).toBe(base);
  });

  it('lists the tools found by the store and the state once, pinned tools first', () => {
    expect(foundTools(['opencode', 'codex', 'amp', 'claude_code'], state)).toEqual([
      'claude_code',
      'codex',
      'cursor',
      'amp',
      'opencode',
    ]);
    expect(foundTools(null, state)).toEqual(['cursor', 'amp']);
  });
});
