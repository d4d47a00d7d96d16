// Settings, "Accounts on this computer": the work or personal class of each
// tool and git account, from `tool_accounts`, loaded on entry and again after
// every class change. A failed load replaces the list by its banner until the
// section is opened again.

import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { callCommand, errorText, type ToolAccount } from '../../bridge';
import { Banner, Switch, SwitchRow } from '../../components';
import { useAction } from '../../hooks/useAction';
import { TOOL_LABELS } from '../../labels';
import { FeedbackBanner } from './FeedbackBanner';

/** The tool labels of the accounts list: "Claude" for Claude Code, and "Git". */
export const ACCOUNT_TOOL_LABELS: Readonly<Record<string, string>> = {
  ...TOOL_LABELS,
  claude_code: 'Claude',
  git: 'Git',
};

export function accountToolLabel(tool: string): string {
  return Object.prototype.hasOwnProperty.call(ACCOUNT_TOOL_LABELS, tool) ? ACCOUNT_TOOL_LABELS[tool] : tool;
}

export function accountHint(account: ToolAccount): string {
  const tool = accountToolLabel(account.tool);
  if (account.locked_by_admin) return `${tool}. Set to work by your admin.`;
  if (account.class === 'personal')
    return `${tool}. Labelled personal, left out of company totals, never content-captured.`;
  return `${tool}. Work account.`;
}

type Load = { kind: 'loading' } | { kind: 'failed'; error: string } | { kind: 'ready'; accounts: ToolAccount[] };

/** `synced`: a sync has completed, so the accounts it brings are not still to come. */
export function AccountsSection({ synced = false }: { synced?: boolean }) {
  const action = useAction();
  const [load, setLoad] = useState<Load>({ kind: 'loading' });
  const live = useRef(true);
  const failed = useRef(false);

  const reload = useCallback(() => {
    callCommand<unknown>('tool_accounts').then(
      (answer) => {
        if (!live.current || failed.current) return;
        setLoad({ kind: 'ready', accounts: Array.isArray(answer) ? (answer as ToolAccount[]) : [] });
      },
      (e) => {
        if (!live.current) return;
        failed.current = true;
        setLoad({ kind: 'failed', error: errorText(e) });
      },
    );
  }, []);

  useEffect(() => {
    reload();
    return () => {
      live.current = false;
    };
  }, [reload]);

  const setClass = async (account: ToolAccount, personal: boolean) => {
    await action.run(() =>
      callCommand('set_account_class', { accountRef: account.account_ref, class: personal ? 'personal' : 'work' }),
    );
    reload();
  };

  return (
    <section aria-labelledby="acc-h" class="settings-section">
      <h2 id="acc-h">Accounts on this computer</h2>
      <p class="small muted">Every account counts as work unless you mark it personal.</p>
      {load.kind === 'loading' && (
        <span class="skeleton accounts-skeleton" role="status" aria-label="Loading accounts" />
      )}
      {load.kind === 'failed' && <Banner tone="bad" title="Couldn't load accounts" body={load.error} />}
      {load.kind === 'ready' && load.accounts.length === 0 && (
        <p class="muted">No tool or git accounts seen yet.{synced ? '' : ' They appear after the first sync.'}</p>
      )}
      {load.kind === 'ready' && load.accounts.length > 0 && (
        <div class="settings-rows">
          {load.accounts.map((account) => (
            <SwitchRow
              key={account.account_ref}
              label={account.email || 'Unknown account'}
              hint={accountHint(account)}
              control={
                <span class="account-control">
                  <span class="small muted">Personal</span>
                  <Switch
                    checked={account.class === 'personal'}
                    disabled={action.busy || account.locked_by_admin}
                    label={`Personal account: ${account.email ?? account.tool}`}
                    onChange={(on) => void setClass(account, on)}
                  />
                </span>
              }
            />
          ))}
        </div>
      )}
      <FeedbackBanner feedback={action.feedback} />
    </section>
  );
}
