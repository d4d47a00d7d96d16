/// <reference types="node" />
// The Settings section over the sample backend: the content-capture cases,
// the exemption form, the account classes, the limits hook, the theme, the
// account and the update controls.

import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { saveScreenshot, type OpenOptions } from './harness';
import { calls, expectTheme, inView, openSection, poll, openPages } from './fixture';

const open = openPages();

async function openSettings(options: OpenOptions): Promise<Page> {
  const page = await open({ height: 900, ...options });
  await openSection(page, 'Settings');
  await page.getByRole('heading', { name: 'Settings', level: 1 }).waitFor();
  return page;
}

const section = (page: Page, heading: string) =>
  page.locator('section.settings-section', { has: page.getByRole('heading', { name: heading, exact: true }) });

describe.each(['light', 'dark'] as const)('screenshots in the %s theme', (theme) => {
  const base = (scenario: string[]): OpenOptions => ({
    scenario: [...scenario, `theme-${theme}`],
    storage: { theme },
  });

  it('the Settings section', async () => {
    const page = await openSettings(base(['idle', 'update']));
    await page.getByRole('switch', { name: 'Show Claude Code limits' }).waitFor();
    await page
      .getByRole('switch', { name: /^Personal account:/ })
      .first()
      .waitFor();
    await expectTheme(page, theme);
    await saveScreenshot(page, `settings-${theme}`);
    const about = section(page, 'About');
    await page.locator('#about-h').scrollIntoViewIfNeeded();
    expect(await inView(page.locator('#about-h'))).toBe(true);
    expect(await about.getByRole('button', { name: 'Install and restart' }).isVisible()).toBe(true);
    await saveScreenshot(page, `settings-about-${theme}`);
  });

  it('the exemption form', async () => {
    const page = await openSettings(base(['idle', 'capture-denied']));
    await page.getByRole('button', { name: 'Ask again' }).click();
    const reason = 'I work on client code under NDA.';
    await page.getByLabel('Why should content capture be off for you?').fill(reason);
    const form = page.locator('form.exemption-form');
    expect(await form.getByRole('button', { name: 'Send request' }).isEnabled()).toBe(true);
    expect(await form.locator('[aria-live]').textContent()).toMatch(new RegExp(`^${reason.length}/\\d+$`));
    expect(await page.getByRole('button', { name: 'Ask again' }).count()).toBe(0);
    await expectTheme(page, theme);
    await saveScreenshot(page, `settings-exemption-${theme}`);
  });
});

describe('content capture', () => {
  it('a switch while the policy is optional, with the outcome as feedback', async () => {
    const page = await openSettings({ scenario: ['idle'] });
    const cc = section(page, 'Content capture');
    const control = cc.getByRole('switch', { name: 'Capture content' });
    expect(await control.getAttribute('aria-checked')).toBe('false');
    expect(await cc.locator('.switch-row-hint').textContent()).toBe("Off, your workspace's default");
    await control.click();
    await cc.getByText('Content capture is on. New prompts and replies will be uploaded.').waitFor();
    await poll(() => control.getAttribute('aria-checked')).toBe('true');
    expect(await cc.locator('.switch-row-hint').textContent()).toBe('On, your choice');
    expect((await calls(page, 'set_content_preference')).map((c) => c.args)).toEqual([{ enabled: true }]);
  });

  it.each([
    ['capture-disabled', 'Turned off by your workspace admin', null],
    ['capture-pending', 'Exemption requested', 'Withdraw request'],
    ['capture-approved', 'Off, exemption approved', 'Withdraw exemption'],
    ['capture-required', 'Required by your workspace admin', 'Request exemption'],
  ])('%s: "%s"', async (token, line, button) => {
    const page = await openSettings({ scenario: ['idle', token] });
    const cc = section(page, 'Content capture');
    await cc.getByText(line, { exact: true }).waitFor();
    expect(await cc.getByRole('switch').count()).toBe(0);
    expect(await cc.getByRole('button').allTextContents()).toEqual(button ? [button] : []);
  });

  it('withdrawing an approved exemption says that capture is on again', async () => {
    const page = await openSettings({ scenario: ['idle', 'capture-approved'] });
    const cc = section(page, 'Content capture');
    await cc.getByText('Withdrawing turns capture back on.').waitFor();
    await cc.getByRole('button', { name: 'Withdraw exemption' }).click();
    await cc.getByText('Exemption withdrawn. Content capture is on again.').waitFor();
    await cc.getByText('Required by your workspace admin').waitFor();
  });

  it('after a denial: the decline, the note as a quotation and "Ask again"', async () => {
    const page = await openSettings({ scenario: ['idle', 'capture-denied'] });
    const cc = section(page, 'Content capture');
    await cc.getByText('Your last exemption request was declined.').waitFor();
    expect(await cc.locator('blockquote').textContent()).toBe('We need transcripts for the audit this quarter.');
    await cc.getByRole('button', { name: 'Ask again' }).waitFor();
  });

  it('the exemption form takes 500 characters, refuses blanks and sends the reason as typed', async () => {
    const page = await openSettings({ scenario: ['idle', 'capture-required'] });
    const cc = section(page, 'Content capture');
    await cc.getByRole('button', { name: 'Request exemption' }).click();
    const reason = cc.getByLabel('Why should content capture be off for you?');
    expect(await reason.evaluate((e) => e === document.activeElement)).toBe(true);
    expect(await cc.getByRole('button', { name: 'Request exemption' }).count()).toBe(0);
    const send = cc.getByRole('button', { name: 'Send request' });
    await reason.fill('   ');
    expect(await send.isDisabled()).toBe(true);
    // Cancel keeps the text.
    await cc.getByRole('button', { name: 'Cancel' }).click();
    await cc.getByRole('button', { name: 'Request exemption' }).click();
    expect(await reason.inputValue()).toBe('   ');
    await reason.fill('');
    await reason.pressSequentially('x'.repeat(505));
    expect((await reason.inputValue()).length).toBe(500);
    await cc.getByText('500/500').waitFor();
    await reason.fill(' Client work under NDA. ');
    await send.click();
    await cc.getByText('Request sent to your admins.').waitFor();
    expect((await calls(page, 'request_exemption')).map((c) => c.args)).toEqual([
      { reason: ' Client work under NDA. ' },
    ]);
    await cc.getByText('Exemption requested').waitFor();
    expect(await cc.getByRole('textbox').count()).toBe(0);
  });
});

describe('accounts', () => {
  it('lists each account with its class; an admin-locked one cannot change', async () => {
    const page = await openSettings({ scenario: ['idle'] });
    const acc = section(page, 'Accounts on this computer');
    await acc.getByText('Every account counts as work unless you mark it personal.').waitFor();
    const hints = acc.locator('.switch-row-hint');
    await hints.first().waitFor();
    expect(await hints.allTextContents()).toEqual([
      'Claude. Work account.',
      'Codex. Labelled personal, left out of company totals, never content-captured.',
      'Git. Set to work by your admin.',
    ]);
    const locked = acc.getByRole('switch').nth(2);
    expect(await locked.getAttribute('aria-label')).toBe('Personal account: dana.kim@example.com');
    expect(await locked.isDisabled()).toBe(true);
    const claude = acc.getByRole('switch').first();
    await claude.click();
    await poll(() => claude.getAttribute('aria-checked')).toBe('true');
    expect((await calls(page, 'set_account_class')).map((c) => c.args)).toEqual([
      { accountRef: 'acct_cc_4d1f', class: 'personal' },
    ]);
    expect(await acc.getByRole('alert').count()).toBe(0);
  });

  it('loads the list again after a failed change and shows the failure', async () => {
    const page = await openSettings({ scenario: ['idle', 'account-class-error'] });
    const acc = section(page, 'Accounts on this computer');
    const codex = acc.getByRole('switch', { name: 'Personal account: dana@personal.example' });
    await codex.click();
    const alert = acc.getByRole('alert');
    await alert.waitFor();
    expect(await alert.textContent()).toBe("Can't reach Quorvel.");
    await poll(async () => (await calls(page, 'tool_accounts')).length).toBe(2);
    expect(await codex.getAttribute('aria-checked')).toBe('true');
    expect(await codex.isEnabled()).toBe(true);
  });

  it('a failed load shows its banner in place of the list', async () => {
    const page = await openSettings({ scenario: ['idle', 'errors'] });
    const acc = section(page, 'Accounts on this computer');
    const alert = acc.getByRole('alert');
    await alert.waitFor();
    expect(await alert.textContent()).toBe("Couldn't load accountsCan't reach Quorvel.");
    expect(await acc.getByRole('switch').count()).toBe(0);
  });
});

describe('syncing, limits, appearance and account', () => {
  it('pauses syncing and turns the login item off', async () => {
    const page = await openSettings({ scenario: ['idle'] });
    const sync = section(page, 'Syncing');
    await sync.getByRole('switch', { name: 'Pause syncing' }).click();
    await poll(() => sync.getByRole('switch', { name: 'Pause syncing' }).getAttribute('aria-checked')).toBe('true');
    await sync.getByRole('switch', { name: 'Launch at login' }).click();
    await poll(() => sync.getByRole('switch', { name: 'Launch at login' }).getAttribute('aria-checked')).toBe('false');
  });

  it('turns the Claude Code limits hook off and on', async () => {
    const page = await openSettings({ scenario: ['idle'] });
    const hook = page.getByRole('switch', { name: 'Show Claude Code limits' });
    await poll(() => hook.getAttribute('aria-checked')).toBe('true');
    await hook.click();
    await page.getByText("Off. Claude Code's previous status line is back.").waitFor();
    expect(await hook.getAttribute('aria-checked')).toBe('false');
    await hook.click();
    await page.getByText('On. Limits appear after your next Claude Code message.').waitFor();
  });

  it('leaves out the limits section when Claude Code is not detected', async () => {
    const page = await openSettings({ scenario: ['idle', 'no-claude'] });
    await page.getByRole('heading', { name: 'Appearance' }).waitFor();
    await poll(async () => (await calls(page, 'claude_hook')).length).toBe(1);
    await page.waitForTimeout(400);
    expect(await page.getByRole('heading', { name: 'Plan limits' }).count()).toBe(0);
  });

  it('changes the theme through the state', async () => {
    const page = await openSettings({ scenario: ['idle'] });
    const group = page.getByRole('radiogroup', { name: 'Appearance' });
    expect(await group.getByRole('radio', { checked: true }).textContent()).toBe('System');
    await group.getByRole('radio', { name: 'Dark' }).click();
    await poll(() => page.evaluate(() => document.documentElement.getAttribute('data-theme'))).toBe('dark');
    expect(await group.getByRole('radio', { checked: true }).textContent()).toBe('Dark');
    await page.keyboard.press('ArrowLeft');
    await poll(() => page.evaluate(() => document.documentElement.getAttribute('data-theme'))).toBe('light');
  });

  it('shows the account and signs out', async () => {
    const page = await openSettings({ scenario: ['idle'] });
    const account = section(page, 'Account');
    expect(await account.locator('dd').allTextContents()).toEqual(['Northwind Labs', 'dana.kim@example.com']);
    await account.getByRole('button', { name: 'Open dashboard' }).click();
    await poll(async () => (await calls(page, 'open_dashboard')).length).toBe(1);
    await account.getByRole('button', { name: 'Log out' }).click();
    await page.getByRole('heading', { name: 'See your AI coding tool usage in Quorvel' }).waitFor();
  });

  it('has no Server section in this build', async () => {
    const page = await openSettings({ scenario: ['idle'] });
    await page.getByRole('heading', { name: 'About' }).waitFor();
    expect(await page.getByRole('heading', { name: 'Server' }).count()).toBe(0);
  });

  it('shows the Server section in a development build, fixed while signed in', async () => {
    const dev = await openSettings({ scenario: ['idle', 'dev'] });
    const server = section(dev, 'Server');
    await server.getByText('Development builds only. Log out to change.').waitFor();
    expect(await server.getByLabel('Dashboard').inputValue()).toBe('https://app.quorvel.com');
    expect(await server.getByLabel('Ingest').isDisabled()).toBe(true);
    expect(await server.getByRole('button', { name: 'Save' }).isDisabled()).toBe(true);
  });
});

describe('updates', () => {
  it('"You\'re up to date (0.4.3)" after a check that finds nothing', async () => {
    const page = await openSettings({ scenario: ['idle', 'up-to-date'] });
    const about = section(page, 'About');
    expect(await about.locator('dd').allTextContents()).toEqual(['Quorvel Ambrel', '0.4.3']);
    await about.getByRole('button', { name: 'Check for updates' }).click();
    await about.getByText("You're up to date (0.4.3)").waitFor();
  });

  it('a check that finds an update shows it with its notes', async () => {
    const page = await openSettings({ scenario: ['idle'] });
    const about = section(page, 'About');
    await about.getByRole('button', { name: 'Check for updates' }).click();
    await about.getByText('Version 0.4.4 is available').waitFor();
    await about.getByText('Faster statistics and a clearer plan-limits card.').waitFor();
    await about.getByRole('button', { name: 'Install and restart' }).waitFor();
  });

  it('"Downloading 42%" with a bar 42 % full while an update downloads', async () => {
    const page = await openSettings({ scenario: ['idle', 'update-downloading', 'macos'] });
    const about = section(page, 'About');
    const button = about.getByRole('button', { name: 'Downloading 42%' });
    await button.waitFor();
    expect(await button.isDisabled()).toBe(true);
    const bar = about.getByRole('progressbar', { name: 'Update download' });
    expect(await bar.getAttribute('aria-valuenow')).toBe('42');
    const share = await bar.evaluate(
      (e) => e.firstElementChild!.getBoundingClientRect().width / e.getBoundingClientRect().width,
    );
    expect(share).toBeCloseTo(0.42, 2);
    await about.getByText('macOS may ask for Keychain access after the update; choose Always Allow.').waitFor();
    await about.scrollIntoViewIfNeeded();
    await saveScreenshot(page, 'settings-downloading');
  });

  it('turns the automatic check off', async () => {
    const page = await openSettings({ scenario: ['idle'] });
    const auto = page.getByRole('switch', { name: 'Check for updates automatically' });
    expect(await auto.getAttribute('aria-checked')).toBe('true');
    await auto.click();
    await poll(() => auto.getAttribute('aria-checked')).toBe('false');
  });
});
