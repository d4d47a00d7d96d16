/// <reference types="node" />
// The built page in Chromium under the release content-security policy: every
// screen in both themes, the navigation at three window widths, keyboard use
// of the tabs, the stored theme and filter, sign-in and consent. Any policy
// violation, console error or page error fails the test that caused it.

import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { PAGE_BACKGROUND, poll, openPages } from './fixture';
import { DIST_DIR, RELEASE_POLICY, saveScreenshot, type OpenOptions } from './harness';

const open = openPages();

const themeAttribute = (page: Page) => page.evaluate(() => document.documentElement.getAttribute('data-theme'));

describe('the build', () => {
  it('is served under the released policy, which admits no inline script or style', () => {
    expect(RELEASE_POLICY).toContain("script-src 'self'");
    expect(RELEASE_POLICY).toContain("style-src 'self'");
    expect(RELEASE_POLICY).not.toContain('unsafe');
  });

  it('is eight files: the page, one script, one style sheet, the sample backend and four fonts', () => {
    const assets = readdirSync(join(DIST_DIR, 'assets')).sort();
    expect(readdirSync(DIST_DIR).sort()).toEqual(['assets', 'index.html']);
    expect(assets).toHaveLength(7);
    const count = (pattern: RegExp) => assets.filter((a) => pattern.test(a)).length;
    expect(count(/^index-[\w-]{8}\.js$/)).toBe(1);
    expect(count(/^index-[\w-]{8}\.css$/)).toBe(1);
    expect(count(/^mock-[\w-]{8}\.js$/)).toBe(1);
    for (const font of [
      'ibm-plex-sans-latin-400-normal',
      'ibm-plex-sans-latin-500-normal',
      'ibm-plex-sans-latin-600-normal',
      'ibm-plex-mono-latin-400-normal',
    ])
      expect(count(new RegExp(`^${font}-[\\w-]{8}\\.woff2$`))).toBe(1);
  });

  it('has a page of a root element and two references, with nothing inline', () => {
    const html = readFileSync(join(DIST_DIR, 'index.html'), 'utf8');
    expect(html).toMatch(/<html lang="en">/);
    expect(html).toMatch(/<div id="root"><\/div>/);
    // Render-blocking, so that the stored theme is set before the first paint.
    expect(html).toMatch(
      /<script type="module" blocking="render" crossorigin src="\/assets\/index-[\w-]{8}\.js"><\/script>/,
    );
    expect(html).toMatch(/<link rel="stylesheet" crossorigin href="\/assets\/index-[\w-]{8}\.css">/);
    expect(html.match(/<script/g)).toHaveLength(1);
    expect(html).not.toMatch(/<style|style=/);
    // The script never names the sample backend statically: it is loaded on demand.
    const script = readdirSync(join(DIST_DIR, 'assets')).find((a) => /^index-.*\.js$/.test(a))!;
    expect(readFileSync(join(DIST_DIR, 'assets', script), 'utf8')).toMatch(/import\("\.\/mock-[\w-]{8}\.js"\)/);
  });
});

describe.each(['light', 'dark'] as const)('every screen in the %s theme', (theme) => {
  const base = (scenario: string[]): OpenOptions => ({
    scenario: [...scenario, `theme-${theme}`],
    storage: { theme },
    colorScheme: theme === 'dark' ? 'light' : 'dark',
  });

  it('start failure', async () => {
    const page = await open(base(['start-failure']));
    await page.getByRole('heading', { name: "Quorvel Ambrel didn't start properly" }).waitFor();
    await expect(
      page.getByText('Quit it from the menu bar and open it again.', { exact: false }).count(),
    ).resolves.toBe(1);
    expect(await themeAttribute(page)).toBe(theme);
    await saveScreenshot(page, `start-failure-${theme}`);
  });

  it('placeholder', async () => {
    const page = await open(base(['no-state']));
    const bars = page.locator('.placeholder .skeleton');
    await bars.first().waitFor();
    // Sized through the style object, which must reach the element under the policy.
    const sizes = await bars.evaluateAll((els) =>
      els.map((e) => [
        e.getBoundingClientRect().height,
        e.getBoundingClientRect().width / e.parentElement!.getBoundingClientRect().width,
      ]),
    );
    expect(sizes.map(([h]) => h)).toEqual([22, 16]);
    expect(sizes[0][1]).toBeCloseTo(0.6, 2);
    expect(sizes[1][1]).toBeCloseTo(0.4, 2);
    expect(await themeAttribute(page)).toBe(theme);
    await saveScreenshot(page, `placeholder-${theme}`);
  });

  it('welcome', async () => {
    const page = await open(base(['logged_out']));
    await page.getByRole('heading', { name: 'See your AI coding tool usage in Quorvel' }).waitFor();
    await page.getByText('Opens app.quorvel.com in your default browser.').waitFor();
    expect(await page.locator('.title-status').count()).toBe(0);
    expect(await themeAttribute(page)).toBe(theme);
    await saveScreenshot(page, `welcome-${theme}`);
  });

  it('consent', async () => {
    const page = await open(base(['needs_consent']));
    await page.getByRole('heading', { name: 'Before the first upload' }).waitFor();
    const start = page.getByRole('button', { name: 'Start syncing' });
    await poll(() => start.isEnabled()).toBe(true);
    await page.getByText('See the exact data').click();
    await page.getByRole('region', { name: 'Exact upload preview' }).waitFor();
    await saveScreenshot(page, `consent-${theme}`);
  });

  it('main frame', async () => {
    const page = await open(base(['idle']));
    await page.locator('.overview .greeting h1').waitFor();
    await page.getByRole('combobox', { name: 'Project' }).waitFor();
    expect(await themeAttribute(page)).toBe(theme);
    await saveScreenshot(page, `main-${theme}`);
  });
});

describe('navigation by window width', () => {
  it('700 px: section tabs and the status in the title bar, no sidebar', async () => {
    const page = await open({ scenario: ['idle'], width: 700 });
    await page.getByRole('tablist', { name: 'Sections' }).waitFor();
    await page.getByRole('combobox', { name: 'Project' }).waitFor();
    expect(await page.locator('nav.sidebar').count()).toBe(0);
    await poll(() => page.locator('.title-status-text').textContent()).toBe('Synced 4 min ago');
    expect(await page.locator('.title-bar.bordered').count()).toBe(0);
    await saveScreenshot(page, 'main-700');
  });

  it('800 px: a sidebar of icons alone', async () => {
    const page = await open({ scenario: ['idle'], width: 800 });
    const sidebar = page.getByRole('navigation', { name: 'Sections' });
    await sidebar.waitFor();
    expect((await sidebar.boundingBox())?.width).toBe(56);
    expect(await page.locator('.nav-label').first().isVisible()).toBe(false);
    await sidebar.getByRole('button', { name: 'Models' }).click();
    await page.getByRole('heading', { name: 'Models' }).waitFor();
    expect(await page.locator('.title-status').count()).toBe(0);
    expect(await page.locator('.title-bar.bordered').count()).toBe(1);
    await saveScreenshot(page, 'main-800');
  });

  it('1000 px: a sidebar with labels, the workspace and the sync row', async () => {
    const page = await open({ scenario: ['idle'], width: 1000 });
    const sidebar = page.getByRole('navigation', { name: 'Sections' });
    await sidebar.waitFor();
    await page.getByRole('combobox', { name: 'Project' }).waitFor();
    expect((await sidebar.boundingBox())?.width).toBe(200);
    await poll(() => page.locator('.nav-label').first().isVisible()).toBe(true);
    expect(await page.getByRole('button', { name: 'Overview' }).getAttribute('aria-current')).toBe('page');
    await page.getByText('Northwind Labs').waitFor();
    await page.getByText('Synced 4 min ago').waitFor();
    await saveScreenshot(page, 'main-1000');
  });

  it('the filter bar stands above the first four sections only', async () => {
    const page = await open({ scenario: ['idle'] });
    for (const [section, filtered] of [
      ['Sessions', true],
      ['Activity', false],
      ['Settings', false],
      ['Projects', true],
    ] as const) {
      await page.getByRole('navigation', { name: 'Sections' }).getByRole('button', { name: section }).click();
      await page.getByRole('heading', { name: section, exact: true, level: 1 }).waitFor();
      expect(await page.getByRole('radiogroup', { name: 'Tool' }).count()).toBe(filtered ? 1 : 0);
    }
  });
});

describe('keyboard', () => {
  it('moves through the section tabs with the arrow keys, wrapping around', async () => {
    const page = await open({ scenario: ['idle'], width: 700 });
    const tab = (name: string) => page.getByRole('tab', { name });
    await tab('Overview').focus();
    expect(await page.locator('[role="tab"][tabindex="0"]').count()).toBe(1);
    await page.keyboard.press('ArrowRight');
    await page.getByRole('heading', { name: 'Models' }).waitFor();
    expect(await tab('Models').getAttribute('aria-selected')).toBe('true');
    expect(await tab('Models').evaluate((e) => e === document.activeElement)).toBe(true);
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.press('ArrowLeft');
    await page.getByRole('heading', { name: 'Settings' }).waitFor();
    expect(await tab('Settings').evaluate((e) => e === document.activeElement)).toBe(true);
    expect(await tab('Settings').getAttribute('tabindex')).toBe('0');
    expect(await tab('Overview').getAttribute('tabindex')).toBe('-1');
  });

  it('moves through the tool tabs with the arrow keys, wrapping around', async () => {
    const page = await open({ scenario: ['idle'] });
    const all = page.getByRole('radio', { name: 'All tools' });
    const claude = page.getByRole('radio', { name: 'Claude Code' });
    await claude.waitFor();
    await all.focus();
    await page.keyboard.press('ArrowRight');
    expect(await claude.getAttribute('aria-checked')).toBe('true');
    expect(await claude.evaluate((e) => e === document.activeElement)).toBe(true);
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.press('ArrowLeft');
    const tools = page.getByRole('radiogroup', { name: 'Tool' });
    const radios = tools.getByRole('radio');
    const last = radios.nth((await radios.count()) - 1);
    expect(await last.getAttribute('aria-checked')).toBe('true');
    expect(await last.evaluate((e) => e === document.activeElement)).toBe(true);
    expect(await tools.locator('[role="radio"][tabindex="0"]').count()).toBe(1);
  });
});

describe('the palette', () => {
  // Dark by the state's theme (data-theme) or, with the theme "system", by the system.
  it.each([
    ['light', 'system', null, 'light'],
    ['dark', 'system', null, 'dark'],
    ['light', 'dark', 'dark', 'dark'],
    ['dark', 'light', 'light', 'light'],
  ] as const)(
    'a %s system and the theme "%s" give data-theme %s and the %s colours',
    async (system, theme, attribute, shown) => {
      const page = await open({
        scenario: theme === 'system' ? ['idle'] : ['idle', `theme-${theme}`],
        colorScheme: system,
      });
      await page.locator('.overview .greeting h1').waitFor();
      await poll(() => themeAttribute(page)).toBe(attribute);
      await poll(() => page.evaluate(() => getComputedStyle(document.body).backgroundColor)).toBe(
        PAGE_BACKGROUND[shown],
      );
      expect(await page.locator('.overview').evaluate((e) => getComputedStyle(e).colorScheme)).toBe(shown);
    },
  );
});

describe('stored settings', () => {
  it('paints the first frame in the stored theme', async () => {
    const page = await open({
      scenario: ['idle', 'theme-dark'],
      storage: { theme: 'dark' },
      colorScheme: 'light',
      beforeLoad: (p) =>
        p.addInitScript(() => {
          const w = window as unknown as { __firstFrame: unknown };
          requestAnimationFrame(() => {
            w.__firstFrame = {
              theme: document.documentElement.getAttribute('data-theme'),
              background: getComputedStyle(document.body).backgroundColor,
            };
          });
        }),
    });
    await page.locator('.overview .greeting h1').waitFor();
    expect(await page.evaluate(() => (window as unknown as { __firstFrame: unknown }).__firstFrame)).toEqual({
      theme: 'dark',
      background: 'rgb(22, 22, 22)',
    });
  });

  it('follows the theme of the state and stores it', async () => {
    const page = await open({ scenario: ['idle', 'theme-light'], storage: { theme: 'dark' } });
    await poll(() => themeAttribute(page)).toBe('light');
    expect(await page.evaluate(() => localStorage.getItem('theme'))).toBe('light');
  });

  it('removes the attribute for the system theme', async () => {
    const page = await open({ scenario: ['idle'], storage: { theme: 'dark' } });
    await page.locator('.overview .greeting h1').waitFor();
    await poll(() => themeAttribute(page)).toBe(null);
    expect(await page.evaluate(() => localStorage.getItem('theme'))).toBe('system');
  });

  it('restores a stored filter and stores each change', async () => {
    const page = await open({
      scenario: ['idle'],
      storage: { filters: JSON.stringify({ tool: 'codex', range: '7d' }) },
    });
    await poll(() => page.getByRole('radio', { name: 'Codex' }).getAttribute('aria-checked')).toBe('true');
    const range = page.getByRole('combobox', { name: 'Date range' });
    expect(await range.inputValue()).toBe('7d');
    expect(await range.getAttribute('title')).toBe('Local time');
    await range.selectOption('30d');
    await expect
      .poll(() => page.evaluate(() => JSON.parse(localStorage.getItem('filters') ?? 'null')))
      .toEqual({ tool: 'codex', range: '30d', project: null });
  });

  it('ignores a stored filter whose range is unknown', async () => {
    const page = await open({
      scenario: ['idle'],
      storage: { filters: JSON.stringify({ tool: 'codex', range: '14d' }) },
    });
    await poll(() => page.getByRole('radio', { name: 'All tools' }).getAttribute('aria-checked')).toBe('true');
    expect(await page.getByRole('combobox', { name: 'Date range' }).inputValue()).toBe('today');
  });

  it('chooses and clears a project', async () => {
    const page = await open({ scenario: ['idle'] });
    const project = page.getByRole('combobox', { name: 'Project' });
    await project.waitFor();
    const name = await project.locator('option').nth(1).getAttribute('value');
    await project.selectOption(name!);
    await page.getByRole('button', { name: 'Clear project filter' }).click();
    expect(await project.inputValue()).toBe('');
    expect(await page.getByRole('button', { name: 'Clear project filter' }).count()).toBe(0);
  });
});

describe('sidebar', () => {
  it('"Sync now" is disabled while paused', async () => {
    const page = await open({ scenario: ['paused'] });
    await page.locator('.sync-row[title="Syncing paused"]').waitFor();
    expect(await page.getByRole('button', { name: 'Sync now' }).isDisabled()).toBe(true);
  });

  it('shows "Uploading" while a sync runs, then the new sync time', async () => {
    const page = await open({ scenario: ['idle'] });
    await page.getByRole('button', { name: 'Sync now' }).click();
    await page.getByText('Uploading').waitFor();
    expect(await page.getByRole('button', { name: 'Sync now' }).isDisabled()).toBe(true);
    await page.getByText('Synced just now').waitFor();
  });

  it('the update pill opens Settings', async () => {
    const page = await open({ scenario: ['idle', 'update'] });
    await page.getByRole('button', { name: 'Update to 0.4.4' }).click();
    await page.getByRole('heading', { name: 'Settings' }).waitFor();
    expect(await page.getByRole('button', { name: 'Settings' }).getAttribute('aria-current')).toBe('page');
  });

  it('stays quiet when the statistics fail', async () => {
    const page = await open({ scenario: ['idle', 'errors'] });
    await page.locator('.overview .greeting h1').waitFor();
    // Without answers the tool tabs hold the tools of the state.
    await page.getByRole('radio', { name: 'Cursor' }).waitFor();
    expect(await page.getByRole('combobox', { name: 'Project' }).count()).toBe(0);
  });
});

describe('welcome', () => {
  it('a cancelled sign-in returns to the idle screen without a message', async () => {
    const page = await open({ scenario: ['logged_out'] });
    await page.getByRole('button', { name: 'Log in with your browser' }).click();
    await page.getByRole('button', { name: 'Waiting for your browser' }).waitFor();
    expect(await page.getByRole('button', { name: 'Waiting for your browser' }).isDisabled()).toBe(true);
    await page.getByText('Finish signing in on app.quorvel.com, then come back here.').waitFor();
    await page.getByRole('button', { name: 'Cancel' }).click();
    await page.getByRole('button', { name: 'Log in with your browser' }).waitFor();
    await page.getByText('Opens app.quorvel.com in your default browser.').waitFor();
    expect(await page.getByRole('alert').count()).toBe(0);
  });

  it('a failed sign-in shows why', async () => {
    const page = await open({ scenario: ['logged_out', 'login-error'], clock: true });
    await page.getByRole('button', { name: 'Log in with your browser' }).click();
    await page.clock.fastForward(3000);
    const alert = page.getByRole('alert');
    await alert.waitFor();
    expect(await alert.textContent()).toContain("Sign-in didn't finish");
    expect(await alert.textContent()).toContain('Sign-in timed out after 5 minutes. Try again.');
    expect(await page.getByRole('button', { name: 'Log in with your browser' }).isEnabled()).toBe(true);
  });

  it('says "menu bar" and leaves room for the window buttons on macOS', async () => {
    const page = await open({ scenario: ['logged_out', 'macos'] });
    await page.getByText('Ambrel then sits in your menu bar', { exact: false }).waitFor();
    expect(await page.locator('.title-bar').evaluate((e) => getComputedStyle(e).paddingLeft)).toBe('84px');
    expect(await page.locator('.app.os-macos').count()).toBe(1);
  });

  it('signs in, takes consent and shows the main screen', async () => {
    const page = await open({ scenario: ['logged_out'], clock: true });
    await page.getByRole('button', { name: 'Log in with your browser' }).click();
    await page.clock.fastForward(3000);
    await page.getByRole('heading', { name: 'Before the first upload' }).waitFor();
    await page.clock.fastForward(2000);
    const start = page.getByRole('button', { name: 'Start syncing' });
    await poll(() => start.isEnabled()).toBe(true);
    await start.click();
    await page.locator('.overview .greeting h1').waitFor();
    await page.getByText('Uploading').waitFor();
    await page.clock.fastForward(2000);
    await page.getByText('Synced just now').waitFor();
  });
});

describe('consent', () => {
  it('offers a retry after 15 s without the content setting, and again 15 s after each retry', async () => {
    const page = await open({ scenario: ['needs_consent', 'no-policy'], clock: true });
    await page.getByText("Checking Northwind Labs's content setting").waitFor();
    const slow = page.getByText('Taking longer than usual.');
    const start = page.getByRole('button', { name: 'Start syncing' });
    expect(await start.isDisabled()).toBe(true);
    await page.clock.fastForward(14000);
    expect(await slow.count()).toBe(0);
    await page.clock.fastForward(1500);
    await slow.waitFor();
    await page.getByRole('button', { name: 'Retry' }).click();
    await poll(() => slow.count()).toBe(0);
    await page.clock.fastForward(14000);
    expect(await slow.count()).toBe(0);
    await page.clock.fastForward(1500);
    await slow.waitFor();
    expect(await start.isDisabled()).toBe(true);
  });

  it('warns when Quorvel cannot be reached and keeps the button disabled', async () => {
    const page = await open({ scenario: ['needs_consent', 'unreachable'] });
    const banner = page.getByRole('status').filter({ hasText: "Can't reach Quorvel" });
    await banner.waitFor();
    expect(await banner.textContent()).toContain(
      "The app needs to check Northwind Labs's content setting before it uploads anything. It will retry by itself.",
    );
    expect(await page.getByRole('button', { name: 'Start syncing' }).isDisabled()).toBe(true);
  });

  it('with required content capture: the callout and a shorter "Never sent"', async () => {
    const page = await open({ scenario: ['needs_consent', 'capture-required'] });
    await page.getByText('Content capture is on for Northwind Labs').waitFor();
    await page
      .getByText('Your admin requires it; you can ask for an exemption in Settings.', { exact: false })
      .waitFor();
    const never = page.locator('section', { has: page.getByRole('heading', { name: 'Never sent' }) }).locator('li');
    expect(await never.allTextContents()).toEqual(['Your folder paths', 'Passwords, keys and tokens']);
    await saveScreenshot(page, 'consent-capture-required');
  });

  it('names "your workspace" without an account, and shows an empty preview', async () => {
    const page = await open({ scenario: ['needs_consent', 'no-account', 'preview-empty'] });
    await page.getByText('uploads a summary to your workspace.', { exact: false }).waitFor();
    await page.getByText('No AI coding tool sessions found on this computer yet.', { exact: false }).waitFor();
  });

  it('shows a failed preview and still allows consent', async () => {
    const page = await open({ scenario: ['needs_consent', 'preview-error'] });
    const alert = page.getByRole('alert');
    await alert.waitFor();
    expect(await alert.textContent()).toContain("Couldn't build a preview");
    await poll(() => page.getByRole('button', { name: 'Start syncing' }).isEnabled()).toBe(true);
  });

  it('"Log out instead" shows the welcome screen', async () => {
    const page = await open({ scenario: ['needs_consent'] });
    await page.getByRole('button', { name: 'Log out instead' }).click();
    await page.getByRole('heading', { name: 'See your AI coding tool usage in Quorvel' }).waitFor();
  });
});
