/// <reference types="node" />
// The Activity section over the sample backend: the last upload, the tool
// panels, the capture line and the recent sessions by day, in each state.

import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { saveScreenshot, type OpenOptions } from './harness';
import { calls, expectTheme, inView, openSection, poll, openPages } from './fixture';

const open = openPages();

async function openActivity(options: OpenOptions): Promise<Page> {
  const page = await open(options);
  await openSection(page, 'Activity');
  await page.getByRole('heading', { name: 'Activity', level: 1 }).waitFor();
  return page;
}

describe.each(['light', 'dark'] as const)('screenshots in the %s theme', (theme) => {
  it('the Activity section', async () => {
    const page = await openActivity({
      scenario: ['idle', 'files-skipped', `theme-${theme}`],
      storage: { theme },
      time: new Date(2026, 2, 11, 16, 0),
    });
    const recent = page.getByRole('heading', { name: 'Recent activity' });
    await recent.waitFor();
    await poll(() => page.locator('.recent-day .recent-item').count()).toBeGreaterThan(0);
    await expectTheme(page, theme);
    expect(await page.locator('.tool-panel').count()).toBeGreaterThan(1);
    expect(await page.getByText('3 files skipped').count()).toBe(1);
    await saveScreenshot(page, `activity-${theme}`);
    await recent.evaluate((e) => e.scrollIntoView({ block: 'start' }));
    expect(await inView(recent)).toBe(true);
    await saveScreenshot(page, `activity-recent-${theme}`);
  });
});

describe('activity', () => {
  it('shows the last upload, the tools found and the capture line', async () => {
    const page = await openActivity({ scenario: ['idle', 'files-skipped'] });
    await page.getByText('Last upload 4 min ago').waitFor();
    const panels = page.locator('.tool-panel');
    await panels.first().waitFor();
    const names = await panels.locator('.tool-panel-name').allTextContents();
    expect(names[0]).toBe('Claude Code');
    expect(names).toContain('Cursor');
    expect(await panels.first().locator('.tool-panel-status').textContent()).toBe('3 files skipped');
    expect(await panels.nth(1).locator('.tool-panel-status').textContent()).toBe('Found');
    // A detect-only tool shows its note instead of numbers.
    const cursor = panels.filter({ hasText: 'Cursor' });
    expect(await cursor.locator('p').textContent()).toBe(
      "Cursor doesn't keep token counts on this computer, so Ambrel only detects it.",
    );
    expect(await panels.first().locator('p').innerText()).toMatch(
      /^Today [\d.,]+K? tokens, \d+ sessions?\n7 days [\d.,]+[KM]?$/,
    );
    await page.getByText(/^Also supported, not found here: .*Kiro\.$/).waitFor();
    expect(await page.locator('.capture-line').textContent()).toBe("Content capture: Off, your workspace's default");
  });

  it('groups the recent sessions by day', async () => {
    const page = await openActivity({ scenario: ['idle'], time: new Date(2026, 2, 11, 16, 0) });
    const days = page.locator('.recent-day');
    await days.first().waitFor();
    const headings = await days.locator('h3').allTextContents();
    expect(headings.slice(0, 2)).toEqual(['Today', 'Yesterday']);
    expect(new Set(headings).size).toBe(headings.length);
    expect(await page.getByRole('region', { name: 'Today' }).count()).toBe(1);
    expect(await page.locator('.recent-item').count()).toBe(50);
    const first = page.locator('.recent-item').first();
    expect(await first.locator('.recent-tokens').getAttribute('title')).toMatch(/^[\d,]+ tokens$/);
    expect(await first.locator('.recent-model').textContent()).toMatch(/^[A-Za-z ]+ · .+$/);
  });

  it('with no tool found, lists all thirteen as also supported', async () => {
    const page = await openActivity({ scenario: ['idle', 'no-tools', 'empty'] });
    await page.getByText('Nothing uploaded yet').waitFor();
    expect(await page.locator('.tool-panel').count()).toBe(0);
    await page
      .getByText(
        'Also supported, not found here: Claude Code, Codex, Cursor, GitHub Copilot, Gemini CLI, Qwen Code, OpenCode, Cline, Roo Code, Kilo Code, Amp, Windsurf, Kiro.',
      )
      .waitFor();
    await page.getByText('Sessions show up here after a supported AI coding tool runs on this computer.').waitFor();
  });

  it('shows why the recent sessions could not be read', async () => {
    const page = await openActivity({ scenario: ['idle', 'errors'] });
    const alert = page.getByRole('alert');
    await alert.waitFor();
    expect(await alert.textContent()).toBe("Couldn't read local sessionsAmbrel's local data couldn't be read.");
    await page.getByRole('heading', { name: 'Tools on this computer' }).waitFor();
  });

  it('asks again when a sync finishes; "Sync now" rests while paused', async () => {
    const page = await openActivity({ scenario: ['idle'] });
    await page.getByRole('heading', { name: 'Recent activity' }).waitFor();
    expect((await calls(page, 'recent_sessions')).length).toBe(1);
    const sync = page.locator('.activity-head').getByRole('button', { name: 'Sync now' });
    await sync.click();
    await poll(() => sync.isDisabled()).toBe(true);
    await page.getByText('Last upload just now').waitFor();
    await poll(async () => (await calls(page, 'recent_sessions')).length).toBe(2);
    expect(await sync.isEnabled()).toBe(true);
  });

  it('"Sync now" is disabled while paused', async () => {
    const page = await openActivity({ scenario: ['paused'] });
    const sync = page.locator('.activity-head').getByRole('button', { name: 'Sync now' });
    await sync.waitFor();
    expect(await sync.isDisabled()).toBe(true);
  });
});
