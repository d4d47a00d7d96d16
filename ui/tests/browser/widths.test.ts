/// <reference types="node" />
// Every view at the window's narrowest width (380 px), a middle one (700 px)
// and a wide one (1280 px), in both themes: nothing runs off the right edge,
// no scroll container scrolls sideways (code and tool output aside), no
// select cuts its text, the session search keeps a usable width, and the
// tool tabs show their names where they fit. Screenshots of every view go to
// ui/test-output/ (widths-*.png) for a person to look at.

import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { saveScreenshot, type OpenOptions } from './harness';
import { openPages, poll } from './fixture';

const open = openPages();

/** A working day afternoon, so that the sample data has sessions today and yesterday. */
const AFTERNOON = new Date(2026, 2, 11, 16, 0);

/** The narrowest the session search may get: room for "Search this session" or a few words. */
const SEARCH_MIN_WIDTH = 150;

/** Opens a section by its navigation: the section tabs of a narrow window or the sidebar. */
async function go(page: Page, name: string): Promise<void> {
  await page
    .getByRole('tab', { name, exact: true })
    .or(page.getByRole('navigation', { name: 'Sections' }).getByRole('button', { name, exact: true }))
    .click();
  await page.getByRole('heading', { name, exact: true, level: 1 }).waitFor();
}

/**
 * What is wrong with the layout as it stands, one text per fault: the page
 * or a container scrolling sideways, an element reaching past the window's
 * right edge, a select narrower than its chosen option, a search box
 * narrower than SEARCH_MIN_WIDTH.
 */
function layoutFaults(page: Page): Promise<string[]> {
  return page.evaluate((searchMin) => {
    const faults: string[] = [];
    const name = (e: Element) => {
      const cls = typeof e.className === 'string' && e.className ? `.${e.className.trim().split(/\s+/).join('.')}` : '';
      const label = e.getAttribute('aria-label');
      return `${e.tagName.toLowerCase()}${cls}${label ? `[${label}]` : ''}`;
    };
    // Blocks whose own sideways scroll is the design: code and tool output.
    const scrollsByDesign = (e: Element) => e.closest('pre, .md-code, .tool-text, .long-text') !== null;
    const root = document.scrollingElement!;
    if (root.scrollWidth > innerWidth) faults.push(`the page scrolls sideways: ${root.scrollWidth} > ${innerWidth}`);
    for (const e of document.querySelectorAll('body *')) {
      const style = getComputedStyle(e);
      const r = e.getBoundingClientRect();
      if (r.width === 0 || r.height === 0 || style.visibility === 'hidden') continue;
      if (scrollsByDesign(e)) continue;
      if ((style.overflowX === 'auto' || style.overflowX === 'scroll') && e.scrollWidth > e.clientWidth + 1)
        faults.push(`${name(e)} scrolls sideways: ${e.scrollWidth} > ${e.clientWidth}`);
      if (r.right > innerWidth + 1) faults.push(`${name(e)} reaches past the right edge: ${Math.round(r.right)}`);
    }
    for (const s of document.querySelectorAll('select')) {
      if (s.getBoundingClientRect().width === 0) continue;
      // The browser's own width for the chosen option: a copy holding only
      // that option, free of width limits.
      const copy = s.cloneNode(false) as HTMLSelectElement;
      const option = s.selectedOptions[0]?.cloneNode(true);
      if (option) copy.append(option);
      copy.style.setProperty('width', 'auto');
      copy.style.setProperty('min-width', '0');
      copy.style.setProperty('max-width', 'none');
      copy.style.setProperty('position', 'absolute');
      s.parentElement!.append(copy);
      const needed = copy.getBoundingClientRect().width;
      copy.remove();
      const has = s.getBoundingClientRect().width;
      if (needed > has + 0.5) faults.push(`${name(s)} cuts "${option?.textContent}": ${needed} > ${has}`);
    }
    // A table's name (a model's or a project's) takes two lines at most.
    for (const b of document.querySelectorAll<HTMLElement>('.stats-table td:first-child b')) {
      const lines = b.getBoundingClientRect().height / parseFloat(getComputedStyle(b).lineHeight);
      if (lines > 2.1) faults.push(`"${b.textContent}" takes ${Math.round(lines)} lines`);
    }
    for (const input of document.querySelectorAll('input[type="search"]')) {
      const w = input.getBoundingClientRect().width;
      if (w > 0 && w < searchMin) faults.push(`${name(input)} is ${Math.round(w)} px wide`);
    }
    return faults;
  }, SEARCH_MIN_WIDTH);
}

/** Checks the view as it stands and saves its screenshot; a section that
 *  scrolls is also shown at its end. */
async function check(page: Page, shot: string): Promise<void> {
  // Every answer and the fonts are in before the look is judged.
  await poll(() => page.locator('[aria-busy="true"]').count()).toBe(0);
  await page.evaluate(() => document.fonts.ready.then(() => undefined));
  await saveScreenshot(page, `widths-${shot}`);
  expect.soft(await layoutFaults(page), shot).toEqual([]);
  const scroller = page.locator('.section-scroll');
  if ((await scroller.count()) === 1 && (await scroller.evaluate((e) => e.scrollHeight > e.clientHeight))) {
    await scroller.evaluate((e) => e.scrollTo({ top: e.scrollHeight }));
    await saveScreenshot(page, `widths-${shot}-end`);
    expect.soft(await layoutFaults(page), `${shot} at its end`).toEqual([]);
    await scroller.evaluate((e) => e.scrollTo({ top: 0 }));
  }
}

/** Whether every tool tab shows its tool's name whole. */
function namesShown(page: Page): Promise<boolean> {
  return page
    .locator('.tool-tabs .tool-name')
    .evaluateAll((names) => names.every((n) => n.clientWidth > 0 && n.clientWidth >= n.scrollWidth));
}

describe.each(['light', 'dark'] as const)('the %s theme', (theme) => {
  const options = (width: number, scenario: string[] = []): OpenOptions => ({
    // Long transcripts, so that a match deep in one is scrolled to.
    scenario: ['idle', 'turns-400', ...scenario, `theme-${theme}`],
    storage: { theme, filters: JSON.stringify({ range: '30d' }) },
    time: AFTERNOON,
    width,
    height: 720,
  });

  it.each([380, 700, 1280])('every view at %i px', async (width) => {
    const page = await open(options(width));
    const at = `${width}-${theme}`;

    await page.locator('.overview .greeting h1').waitFor();
    await check(page, `overview-${at}`);

    await go(page, 'Models');
    await page.locator('.models-table tbody tr').first().waitFor();
    await check(page, `models-${at}`);

    await go(page, 'Projects');
    await page.locator('.projects-table tbody tr').first().waitFor();
    await check(page, `projects-${at}`);

    await go(page, 'Sessions');
    await page.locator('.session-item').first().waitFor();
    await check(page, `sessions-${at}`);
    await page.locator('.session-item').first().click();
    await page.locator('.transcript .vrow').first().waitFor();
    await check(page, `transcript-${at}`);
    await page.getByRole('searchbox', { name: 'Search this session' }).fill('the');
    await poll(() => page.locator('.match-steps').count()).toBe(1);
    await check(page, `transcript-search-${at}`);
    // A match brought into view stops just below the toolbar, however many rows it takes.
    const search = page.getByRole('searchbox', { name: 'Search this session' });
    // Every prompt of the long transcript holds "Round": far more rows than the view shows.
    await search.fill('Round');
    await poll(() => page.locator('.match-steps').count()).toBe(1);
    const current = () =>
      page
        .locator('.vrow.current-match')
        .textContent()
        .catch(() => null);
    for (let i = 0; i < 12; i++) {
      const before = await current();
      await search.press('Enter');
      await poll(current).not.toBe(before);
    }
    const below = () =>
      page.locator('.vrow.current-match').evaluate((row) => {
        const bar = document.querySelector('.detail-toolbar')!.getBoundingClientRect();
        return Math.round(row.getBoundingClientRect().top - bar.bottom);
      });
    await poll(below).toSatisfy((px) => typeof px === 'number' && px >= 0 && px < 24);

    await go(page, 'Activity');
    await check(page, `activity-${at}`);

    await go(page, 'Settings');
    await check(page, `settings-${at}`);
  });
});

describe('the tool tabs', () => {
  // Seven tools with data in the sample (with Cursor, found without data),
  // one with `one-tool`, all thirteen with `all-tools`. The names show where
  // they fit beside the selects, or in a row of their own where even the
  // icons leave the selects no room (one tool at 380 px).
  it.each([
    ['one-tool', 2, 380, true],
    ['one-tool', 2, 700, true],
    ['idle', 8, 380, false],
    ['idle', 8, 700, false],
    ['idle', 8, 1000, false],
    ['idle', 8, 1280, true],
    ['all-tools', 14, 1280, false],
  ] as const)('with "%s" (%i tabs) at %i px show every name: %s', async (scenario, tabs, width, shown) => {
    const page = await open({ scenario: [scenario], time: AFTERNOON, width });
    await poll(() => page.locator('.tool-tab').count()).toBe(tabs);
    await page.evaluate(() => document.fonts.ready.then(() => undefined));
    await poll(() => namesShown(page)).toBe(shown);
    // The chosen tab always shows its name; a compact row ends where the bar does.
    await page
      .getByRole('radio', { name: 'Codex' })
      .or(page.getByRole('radio', { name: 'Claude Code' }))
      .last()
      .click();
    expect(await page.locator('.tool-tab.selected .tool-name').evaluate((n) => n.clientWidth >= n.scrollWidth)).toBe(
      true,
    );
    expect(await layoutFaults(page)).toEqual([]);
    await saveScreenshot(page, `widths-tool-tabs-${scenario}-${width}`);
  });

  it('follows the window as it narrows and widens', async () => {
    const page = await open({ scenario: ['idle'], time: AFTERNOON, width: 1280 });
    await poll(() => page.locator('.tool-tab').count()).toBe(8);
    await poll(() => namesShown(page)).toBe(true);
    await page.setViewportSize({ width: 700, height: 680 });
    await poll(() => namesShown(page)).toBe(false);
    await page.setViewportSize({ width: 1280, height: 680 });
    await poll(() => namesShown(page)).toBe(true);
  });
});
