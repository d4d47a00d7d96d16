// @vitest-environment jsdom
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it } from 'vitest';
import { setBackendForTesting, type AppState, type ContentCapture, type ToolAccount } from '../../bridge';
import { AccountsSection, accountHint, accountToolLabel } from './AccountsSection';
import { captureControl, ContentCaptureSection, type CaptureControl } from './ContentCaptureSection';
import { UpdatesPanel } from './UpdatesPanel';

const root = document.createElement('div');

afterEach(() => {
  act(() => render(null, root));
  setBackendForTesting(null);
});

describe('captureControl', () => {
  const cc = (c: Partial<ContentCapture>) => ({ enabled: false, policy: 'optional', ...c }) as ContentCapture;
  it.each<[string, ContentCapture | null, CaptureControl]>([
    ['no setting yet', null, 'checking'],
    ['optional', cc({}), 'switch'],
    ['no policy but changeable', cc({ policy: undefined, can_change: true }), 'switch'],
    ['no policy, not changeable', cc({ policy: undefined, can_change: false }), 'required'],
    ['disabled', cc({ policy: 'disabled' }), 'disabled'],
    ['required', cc({ policy: 'required', enabled: true }), 'required'],
    ['required, pending', cc({ policy: 'required', exemption: { status: 'pending' } }), 'pending'],
    ['required, approved', cc({ policy: 'required', exemption: { status: 'approved' } }), 'approved'],
    ['required, denied', cc({ policy: 'required', exemption: { status: 'denied', note: 'no' } }), 'required'],
    ['optional wins over an exemption', cc({ exemption: { status: 'pending' } }), 'switch'],
  ])('%s: %s', (_, capture, control) => {
    expect(captureControl(capture)).toBe(control);
  });

  it('shows the spinner line and no switch before the setting arrives', () => {
    act(() => render(<ContentCaptureSection capture={null} />, root));
    expect(root.textContent).toContain("Checking your workspace's setting");
    expect(root.querySelector('[role="switch"]')).toBeNull();
  });

  it('says the workspace has no setting, without a spinner, when the service sent it as null', () => {
    expect(captureControl(null, true)).toBe('none');
    act(() => render(<ContentCaptureSection capture={null} received={true} />, root));
    expect(root.querySelector('.settings-line')!.textContent).toBe('Off, your workspace has no content setting');
    expect(root.querySelector('.spinner')).toBeNull();
    expect(root.querySelector('[role="switch"]')).toBeNull();
  });
});

describe('account rows', () => {
  it.each([
    ['before the first sync', false, 'No tool or git accounts seen yet. They appear after the first sync.'],
    ['after a sync', true, 'No tool or git accounts seen yet.'],
  ])('an empty list %s', async (_name, synced, text) => {
    setBackendForTesting({
      invoke: () => Promise.resolve([]),
      listen: () => Promise.resolve(1),
      unlisten: () => undefined,
    });
    await act(() => render(<AccountsSection synced={synced} />, root));
    await act(() => new Promise<void>((ok) => setTimeout(ok, 0)));
    expect(root.querySelector('#acc-h')!.parentElement!.querySelector('p.muted:last-child')!.textContent).toBe(text);
  });

  const account = (a: Partial<ToolAccount>): ToolAccount => ({
    account_ref: 'r',
    tool: 'claude_code',
    email: 'a@b.c',
    class: 'work',
    locked_by_admin: false,
    ...a,
  });

  it.each([
    ['claude_code', 'Claude'],
    ['git', 'Git'],
    ['gemini_cli', 'Gemini CLI'],
    ['some_new_tool', 'some_new_tool'],
  ])('%s is labelled %s', (tool, label) => {
    expect(accountToolLabel(tool)).toBe(label);
  });

  it.each([
    [account({}), 'Claude. Work account.'],
    [
      account({ class: 'personal', tool: 'codex' }),
      'Codex. Labelled personal, left out of company totals, never content-captured.',
    ],
    [account({ class: 'personal', locked_by_admin: true, tool: 'git' }), 'Git. Set to work by your admin.'],
  ])('hint %#', (a, hint) => {
    expect(accountHint(a)).toBe(hint);
  });
});

describe('updates panel', () => {
  const state = (s: Partial<AppState>) =>
    ({ version: '0.4.3', update: null, update_progress: null, os: 'linux', auto_update: true, ...s }) as AppState;

  it('while downloading: the busy button and a bar of the progress', () => {
    act(() =>
      render(<UpdatesPanel state={state({ update: { version: '0.4.4', notes: null }, update_progress: 42 })} />, root),
    );
    const button = root.querySelector<HTMLButtonElement>('.update-actions button')!;
    expect(button.textContent).toBe('Downloading 42%');
    expect(button.disabled).toBe(true);
    const bar = root.querySelector<HTMLElement>('[role="progressbar"]')!;
    expect(bar.getAttribute('aria-label')).toBe('Update download');
    expect(bar.getAttribute('aria-valuenow')).toBe('42');
    expect((bar.firstElementChild as HTMLElement).style.width).toBe('42%');
    expect(root.textContent).not.toContain('Keychain');
  });

  it('a failed check shows its text as a bad banner', async () => {
    setBackendForTesting({
      invoke: () => Promise.reject("Couldn't check for updates. Check your connection and try again."),
      listen: async () => 1,
      unlisten: () => undefined,
    });
    act(() => render(<UpdatesPanel state={state({})} />, root));
    await act(async () => root.querySelector<HTMLButtonElement>('.update-actions button')!.click());
    await act(() => new Promise<void>((ok) => setTimeout(ok, 0)));
    const alert = root.querySelector('[role="alert"]')!;
    expect(alert.textContent).toBe("Couldn't check for updates. Check your connection and try again.");
    expect(root.textContent).not.toContain("You're up to date");
  });
});
