// The Settings section: content capture, account classes, syncing, the
// Claude Code limits hook, the theme, the account, the server addresses
// (development builds only) and the version with the update controls. Every
// change goes through one command; the values shown come from the state
// document and change when the next one arrives.

import { useEffect, useRef, useState } from 'preact/hooks';
import { Monitor, Moon, Sun, type LucideIcon } from 'lucide-preact';
import { callCommand, statsApi, type AppState, type HookState } from '../../bridge';
import { Spinner, Switch, SwitchRow } from '../../components';
import { useAction } from '../../hooks/useAction';
import { arrowTarget, focusItem } from '../../shell/roving';
import { AccountsSection } from './AccountsSection';
import { ContentCaptureSection } from './ContentCaptureSection';
import { FeedbackBanner } from './FeedbackBanner';
import { UpdatesPanel } from './UpdatesPanel';
import './settings.css';

export function SettingsView({ state }: { state: AppState }) {
  return (
    <div class="screen settings">
      <h1>Settings</h1>
      <ContentCaptureSection capture={state.content_capture} received={state.content_capture_received === true} />
      <AccountsSection synced={state.last_sync_at != null} />
      <SyncingSection state={state} />
      <PlanLimitsSection />
      <AppearanceSection theme={state.theme} />
      <AccountSection state={state} />
      {state.dev && <ServerSection state={state} />}
      <section aria-labelledby="about-h" class="settings-section">
        <h2 id="about-h">About</h2>
        <dl class="kv">
          <dt>App</dt>
          <dd>Quorvel Ambrel</dd>
          <dt>Version</dt>
          <dd>{state.version}</dd>
        </dl>
        <UpdatesPanel state={state} />
      </section>
    </div>
  );
}

function SyncingSection({ state }: { state: AppState }) {
  const action = useAction();
  return (
    <section aria-labelledby="sync-h" class="settings-section">
      <h2 id="sync-h">Syncing</h2>
      <div class="settings-rows">
        <SwitchRow
          label="Pause syncing"
          hint="Usage is still recorded here and uploads when you resume."
          control={
            <Switch
              checked={state.paused}
              label="Pause syncing"
              onChange={(paused) => void action.run(() => callCommand('set_paused', { paused }))}
            />
          }
        />
        <SwitchRow
          label="Launch at login"
          hint="Starts quietly in the background, with no window."
          control={
            <Switch
              checked={state.autostart}
              disabled={action.busy}
              label="Launch at login"
              onChange={(enabled) => void action.run(() => callCommand('set_autostart', { enabled }))}
            />
          }
        />
      </div>
      <FeedbackBanner feedback={action.feedback} />
    </section>
  );
}

/** Shown only once `claude_hook` has said that Claude Code is on this computer. */
function PlanLimitsSection() {
  const action = useAction();
  const [hook, setHook] = useState<HookState | null>(null);
  useEffect(() => {
    let live = true;
    (statsApi.claudeHook() as Promise<HookState>).then(
      (answer) => live && setHook(answer),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);
  if (!hook?.detected) return null;

  const change = (enabled: boolean) =>
    void action.run(
      async () => setHook((await statsApi.setClaudeHook(enabled)) as HookState),
      enabled
        ? 'On. Limits appear after your next Claude Code message.'
        : "Off. Claude Code's previous status line is back.",
    );
  return (
    <section aria-labelledby="lim-h" class="settings-section">
      <h2 id="lim-h">Plan limits</h2>
      <SwitchRow
        label="Show Claude Code limits"
        hint="On by default. A small status-line hook in Claude Code's settings lets Ambrel show your 5-hour and weekly use, and send those percentages to your workspace. Your own status line keeps working. Turning this off puts it back exactly as it was."
        control={<Switch checked={hook.on} disabled={action.busy} label="Show Claude Code limits" onChange={change} />}
      />
      <FeedbackBanner feedback={action.feedback} />
    </section>
  );
}

export const THEME_OPTIONS: readonly { id: 'system' | 'light' | 'dark'; label: string; icon: LucideIcon }[] = [
  { id: 'system', label: 'System', icon: Monitor },
  { id: 'light', label: 'Light', icon: Sun },
  { id: 'dark', label: 'Dark', icon: Moon },
];

function AppearanceSection({ theme }: { theme: string }) {
  const group = useRef<HTMLDivElement>(null);
  const index = THEME_OPTIONS.findIndex((o) => o.id === theme);
  const choose = (id: string) => void callCommand('set_theme', { theme: id }).catch(() => undefined);
  const onKeyDown = (e: KeyboardEvent) => {
    const next = arrowTarget(e.key, Math.max(0, index), THEME_OPTIONS.length);
    if (next === null) return;
    e.preventDefault();
    choose(THEME_OPTIONS[next].id);
    focusItem(group.current, 'radio', next);
  };
  return (
    <section aria-labelledby="theme-h" class="settings-section">
      <h2 id="theme-h">Appearance</h2>
      <div class="segmented" role="radiogroup" aria-labelledby="theme-h" ref={group} onKeyDown={onKeyDown}>
        {THEME_OPTIONS.map((option, i) => {
          const checked = option.id === theme;
          const Icon = option.icon;
          return (
            <button
              key={option.id}
              type="button"
              role="radio"
              aria-checked={checked}
              tabIndex={checked || (index === -1 && i === 0) ? 0 : -1}
              onClick={() => choose(option.id)}
            >
              <Icon size={14} aria-hidden="true" />
              {option.label}
            </button>
          );
        })}
      </div>
    </section>
  );
}

function AccountSection({ state }: { state: AppState }) {
  const action = useAction();
  const workspace = state.account?.workspace_name ?? '';
  const email = state.account?.email ?? '';
  return (
    <section aria-labelledby="account-h" class="settings-section">
      <h2 id="account-h">Account</h2>
      <dl class="kv">
        <dt>Workspace</dt>
        <dd title={workspace}>{workspace}</dd>
        <dt>Signed in as</dt>
        <dd title={email}>{email}</dd>
      </dl>
      <div class="settings-buttons">
        <button
          type="button"
          class="btn outline"
          onClick={() => void callCommand('open_dashboard').catch(() => undefined)}
        >
          Open dashboard
        </button>
        <button
          type="button"
          class="btn danger"
          disabled={action.busy}
          onClick={() => void action.run(() => callCommand('logout'))}
        >
          {action.busy && <Spinner />}
          Log out
        </button>
      </div>
      <FeedbackBanner feedback={action.feedback} />
    </section>
  );
}

/** The service addresses; shown only in development builds, fixed while signed in. */
function ServerSection({ state }: { state: AppState }) {
  const action = useAction();
  const [dashboard, setDashboard] = useState(state.dashboard_url);
  const [ingest, setIngest] = useState(state.ingest_url);
  const signedIn = state.phase !== 'logged_out';
  return (
    <section aria-labelledby="srv-h" class="settings-section">
      <h2 id="srv-h">Server</h2>
      <p class="small muted">Development builds only.{signedIn ? ' Log out to change.' : ''}</p>
      <ServerField id="srv-dashboard" label="Dashboard" value={dashboard} onChange={setDashboard} disabled={signedIn} />
      <ServerField id="srv-ingest" label="Ingest" value={ingest} onChange={setIngest} disabled={signedIn} />
      <div class="settings-buttons">
        <button
          type="button"
          class="btn outline"
          disabled={action.busy || signedIn}
          onClick={() => void action.run(() => callCommand('set_server', { dashboard, ingest }), 'Saved.')}
        >
          Save
        </button>
      </div>
      <FeedbackBanner feedback={action.feedback} />
    </section>
  );
}

function ServerField(props: {
  id: string;
  label: string;
  value: string;
  onChange: (v: string) => void;
  disabled: boolean;
}) {
  return (
    <div class="field">
      <label for={props.id}>{props.label}</label>
      <input
        id={props.id}
        class="input mono"
        spellcheck={false}
        disabled={props.disabled}
        value={props.value}
        onInput={(e) => props.onChange((e.currentTarget as HTMLInputElement).value)}
      />
    </div>
  );
}
