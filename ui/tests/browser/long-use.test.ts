/// <reference types="node" />
// What long use of the window meets: a long transcript (only the rows near
// the view in the page, its search matches still reachable), the last answer
// kept with its own labels while a slow one loads, each section opening at
// its top, every tool and section tab visible at any width from the
// window's minimum, and the greeting's date line.

import { describe, expect, it } from 'vitest';
import type { Locator, Page } from 'playwright-core';
import { openSection, poll, openPages } from './fixture';
import { saveScreenshot } from './harness';

const open = openPages();

const AFTERNOON = new Date(2026, 2, 11, 16, 0);

/** Whether the element's box lies inside the other's (1 px of rounding allowed). */
async function inside(inner: Locator, outer: Locator): Promise<boolean> {
  const a = await inner.boundingBox();
  const b = await outer.boundingBox();
  if (!a || !b) return false;
  return a.x >= b.x - 1 && a.y >= b.y - 1 && a.x + a.width <= b.x + b.width + 1 && a.y + a.height <= b.y + b.height + 1;
}

/** Whether the element is what the page shows at its centre (not covered, not clipped away). */
function onTop(l: Locator): Promise<boolean> {
  return l.evaluate((e) => {
    const r = e.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return hit !== null && (hit === e || e.contains(hit));
  });
}

describe('a long transcript', () => {
  async function openLong(page: Page) {
    await openSection(page, 'Sessions');
    await page.locator('.session-item').first().click();
    await page.locator('.transcript .turn').first().waitFor();
  }
  const pane = (page: Page) => page.locator('.session-detail');
  const rendered = (page: Page) => page.locator('.transcript .vrow').count();

  // The mock's sample is 13 turns (11 rows) a round: 1,300 turns end on the
  // round's last reply, 2,000 on the compaction of round 154.
  const ENDS = [
    { turns: 1300, width: 1280, height: 800, lastIndex: 1099, lastText: 'Done. The change is in place' },
    { turns: 2000, width: 1280, height: 800, lastIndex: 1691, lastText: 'Conversation compacted' },
    { turns: 2000, width: 960, height: 680, lastIndex: 1691, lastText: 'Conversation compacted' },
  ];

  /** The last row in the page, when it is the transcript's last (no padding below it). */
  async function lastRow(page: Page): Promise<{ index: number; text: string } | null> {
    return page.evaluate(() => {
      const list = document.querySelector<HTMLElement>('.transcript .vrows');
      const row = list?.lastElementChild as HTMLElement | null | undefined;
      if (!list || !row || getComputedStyle(list).paddingBottom !== '0px') return null;
      return { index: Number(row.dataset.index), text: row.textContent ?? '' };
    });
  }

  for (const { turns, width, height, lastIndex, lastText } of ENDS) {
    it(`shows the last of ${turns} turns at ${width} x ${height} after one End, its rows still few`, async () => {
      const page = await open({ scenario: ['sessions-2', `turns-${turns}`], width, height, time: AFTERNOON });
      await openLong(page);
      await poll(() => page.locator('.detail-count').textContent()).toMatch(/prompts/);
      expect(await rendered(page)).toBeGreaterThan(3);
      expect(await rendered(page)).toBeLessThan(60);
      // The scroll bar's length stands for the whole transcript from the start.
      const before = await pane(page).evaluate((e) => e.scrollHeight);

      // One real key press, on the pane that a click on the title focused.
      await page.locator('.detail-title').click();
      await page.keyboard.press('End');
      await poll(() => lastRow(page)).toEqual({ index: lastIndex, text: expect.stringContaining(lastText) });
      const last = page.locator('.transcript .vrow').last();
      await poll(() => inside(last.locator('.turn-main, .system-pill').first(), pane(page))).toBe(true);
      expect(await pane(page).evaluate((e) => e.scrollTop + e.clientHeight >= e.scrollHeight - 1)).toBe(true);
      expect(await rendered(page)).toBeLessThan(60);
      const after = await pane(page).evaluate((e) => e.scrollHeight);
      expect(after / before).toBeGreaterThan(0.8);
      expect(after / before).toBeLessThan(1.25);
      if (width === 1280 && turns === 1300) await saveScreenshot(page, 'transcript-long-end');
    });
  }

  it('shows the last turn when the scroll bar is taken to its end once', async () => {
    const page = await open({ scenario: ['sessions-2', 'turns-2000'], width: 960, height: 680, time: AFTERNOON });
    await openLong(page);
    // One scroll to the end, as a drag of the scroll bar's thumb gives.
    await pane(page).evaluate((e) => e.scrollTo({ top: e.scrollHeight }));
    await poll(() => lastRow(page)).toEqual({ index: 1691, text: expect.stringContaining('Conversation compacted') });
    await poll(() => inside(page.locator('.transcript .vrow').last().locator('.system-pill'), pane(page))).toBe(true);
  });

  it('steps through the matches with Enter and Shift+Enter, each brought into view', async () => {
    const page = await open({ scenario: ['sessions-2', 'turns-1300'], width: 1280, height: 800, time: AFTERNOON });
    await openLong(page);
    const search = page.getByRole('searchbox', { name: 'Search this session' });
    await search.fill('needle');
    // 100 rounds of 13 turns; rounds 10, 20, ... 100 hold the word in both of their prompts.
    await poll(() => page.locator('.detail-count').textContent()).toBe('20 matches');

    const current = page.locator('.vrow.current-match');
    await poll(() => current.count()).toBe(1);
    await poll(() => current.textContent()).toContain('Round 10:');
    // Presses faster than the page renders each count.
    await search.evaluate((e) => {
      for (let i = 0; i < 5; i++) e.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    });
    await poll(() => current.textContent()).toContain('Round 30: Now run the tests again. (needle 3)');
    for (let i = 0; i < 7; i++) await search.press('Enter');
    await poll(() => current.textContent()).toContain('Round 70:');
    await poll(() => inside(current.locator('.turn-main'), pane(page))).toBe(true);
    expect(await onTop(current.locator('.turn-text'))).toBe(true);

    await search.press('Shift+Enter');
    await poll(() => current.textContent()).toContain('Round 60: Now run the tests again. (needle 6)');
    // Back past the first match: the last one, also for a press right after
    // the word was typed (the page rendered it but has not painted yet).
    await page.getByRole('button', { name: 'Clear search' }).click();
    await search.evaluate(async (e: HTMLInputElement) => {
      e.value = 'needle 1)';
      e.dispatchEvent(new Event('input', { bubbles: true }));
      for (let i = 0; i < 5; i++) await Promise.resolve();
      e.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', shiftKey: true, bubbles: true }));
    });
    await poll(() => page.locator('.detail-count').textContent()).toBe('2 matches');
    await poll(() => current.textContent()).toContain('Round 10: Now run the tests again. (needle 1)');
    await saveScreenshot(page, 'transcript-long-search');
  });
});

describe('a long tool output', () => {
  const openOne = async (page: Page) => {
    await openSection(page, 'Sessions');
    await page.locator('.session-item').first().click();
    await page.locator('.transcript .turn').first().waitFor();
  };

  for (const [width, height] of [
    [1280, 800],
    [960, 680],
  ]) {
    it(`brings a match on line 301 of 330 into view, marked, at ${width} x ${height}`, async () => {
      const page = await open({ scenario: ['sessions-2', 'long-output'], width, height, time: AFTERNOON });
      await openOne(page);
      await page.getByRole('searchbox', { name: 'Search this session' }).fill('flaky_retry');
      await poll(() => page.locator('.detail-count').textContent()).toBe('1 match');
      const mark = page.locator('.vrow.current-match .tool-pre mark');
      await poll(() => mark.count()).toBe(1);
      await expect.poll(() => mark.textContent()).toBe('flaky_retry');
      // In view in its own box and in the pane, and not under the toolbar.
      await poll(() => inside(mark, mark.locator('xpath=ancestor::pre[1]'))).toBe(true);
      await poll(() => inside(mark, page.locator('.session-detail'))).toBe(true);
      expect(await onTop(mark)).toBe(true);
      if (width === 960) await saveScreenshot(page, 'transcript-deep-match');
    });
  }

  it('says which output was cut at 20 KB, and no more', async () => {
    const page = await open({ scenario: ['sessions-2', 'long-output'], width: 1280, height: 800, time: AFTERNOON });
    await openOne(page);
    const build = page.locator('.turn.tool').filter({ hasText: 'cmake --build build' });
    await expect.poll(() => build.locator('.tool-lines').textContent()).toMatch(/^\d+ lines, cut$/);
    await build.locator('.tool-summary').click();
    await poll(() => build.locator('.tool-text-head').allTextContents()).toEqual([
      expect.stringContaining('Input'),
      expect.stringContaining('Output cut at 20 KB'),
    ]);
    // The 330-line output is whole: its row says nothing of a cut.
    expect(await page.locator('.tool-lines').allTextContents()).toContain('330 lines');
    // Every turn is there: no word of a session cut short.
    await page.locator('.detail-title').click();
    await page.keyboard.press('End');
    await poll(() => page.locator('.transcript .vrow').last().textContent()).toContain('Done. The change is in place');
    expect(await page.getByText('This session is long').count()).toBe(0);
    await saveScreenshot(page, 'transcript-cut-output');
  });
});

describe('a slow answer', () => {
  it('keeps the last overview with its own range labels and marks the new range loading', async () => {
    const page = await open({
      scenario: ['idle'],
      delay: 1500,
      width: 1000,
      height: 1400,
      time: AFTERNOON,
      storage: { filters: JSON.stringify({ range: 'today' }) },
    });
    const overview = page.locator('.overview');
    await page.locator('.overview[aria-busy="false"]').waitFor({ timeout: 15000 });
    const label = page.locator('.hero-label');
    await poll(() => label.textContent()).toBe('Spent today');
    const badge = page.locator('.hero .delta');
    await poll(() => badge.textContent()).toContain('same time yesterday');

    await page.getByRole('combobox', { name: 'Date range' }).selectOption('7d');
    // While the seven days load: today's figures, still labelled as today's.
    await poll(() => overview.getAttribute('aria-busy')).toBe('true');
    await poll(() => label.textContent()).toBe('Spent today');
    await poll(() => badge.textContent()).toContain('same time yesterday');
    await poll(() => page.locator('.hero .loading-note').textContent()).toBe('Loading last 7 days…');
    await poll(() => overview.getAttribute('class')).toMatch(/\bstale\b/);
    expect(await page.locator('.chart-head h2').textContent()).toBe('Spend by hour');
    await saveScreenshot(page, 'overview-loading-range');

    await page.locator('.overview[aria-busy="false"]').waitFor({ timeout: 15000 });
    await poll(() => label.textContent()).toBe('Spent in the last 7 days');
    await poll(() => badge.textContent()).toContain('previous 7 days');
    await poll(() => page.locator('.loading-note').count()).toBe(0);
    await poll(() => overview.getAttribute('class')).not.toMatch(/\bstale\b/);
    expect(await page.locator('.chart-head h2').textContent()).toBe('Spend by day');
  });

  it("keeps the Sessions summary's label with its figures while another range loads", async () => {
    const page = await open({
      scenario: ['idle'],
      delay: 1500,
      width: 1280,
      height: 800,
      time: AFTERNOON,
      storage: { filters: JSON.stringify({ range: 'today' }) },
    });
    await openSection(page, 'Sessions');
    const summary = page.locator('.sessions-summary');
    await page.locator('.sessions-summary[aria-busy="false"]').waitFor({ timeout: 15000 });
    const label = page.locator('.summary-label');
    await poll(() => label.textContent()).toBe('Today');
    const figures = await page.locator('.summary-text').textContent();

    await page.getByRole('combobox', { name: 'Date range' }).selectOption('30d');
    await poll(() => summary.getAttribute('aria-busy')).toBe('true');
    await poll(() => label.textContent()).toContain('Today');
    await poll(() => page.locator('.summary-label .loading-note').textContent()).toBe('Loading last 30 days…');
    expect(await page.locator('.summary-text').textContent()).toBe(figures);
    await saveScreenshot(page, 'sessions-summary-loading');

    await page.locator('.sessions-summary[aria-busy="false"]').waitFor({ timeout: 15000 });
    await poll(() => label.textContent()).toBe('Last 30 days');
  });

  it('marks the Models table loading while it keeps the last rows', async () => {
    const page = await open({ scenario: ['idle'], delay: 1500, width: 1000, height: 800, time: AFTERNOON });
    await openSection(page, 'Models');
    const view = page.locator('.table-section');
    await poll(() => view.getAttribute('aria-busy')).toBe('false');
    const rows = await page.locator('.models-table tbody tr').count();
    expect(rows).toBeGreaterThan(0);
    await page.getByRole('combobox', { name: 'Date range' }).selectOption('90d');
    await poll(() => view.getAttribute('aria-busy')).toBe('true');
    await poll(() => page.locator('.table-section .loading-note').textContent()).toBe('Loading…');
    expect(await page.locator('.models-table tbody tr').count()).toBe(rows);
    await poll(() => view.getAttribute('aria-busy')).toBe('false');
    expect(await page.locator('.loading-note').count()).toBe(0);
  });
});

describe('sections', () => {
  it('each opens at its top', async () => {
    const page = await open({ scenario: ['idle'], width: 1000, height: 560, time: AFTERNOON });
    await page.locator('.overview[aria-busy="false"]').waitFor();
    const scroller = page.locator('.section-scroll');
    await scroller.evaluate((e) => e.scrollTo({ top: e.scrollHeight }));
    expect(await scroller.evaluate((e) => e.scrollTop)).toBeGreaterThan(200);
    for (const name of ['Models', 'Activity', 'Settings', 'Overview']) {
      await openSection(page, name);
      await page.locator('.section-scroll').waitFor();
      expect(await page.locator('.section-scroll').evaluate((e) => e.scrollTop), name).toBe(0);
      await page.locator('.section-scroll').evaluate((e) => e.scrollTo({ top: e.scrollHeight }));
    }
  });
});

describe('tabs at every width', () => {
  it.each([380, 700, 1280])('all 13 tools and all six sections are there at %i px', async (width) => {
    const page = await open({ scenario: ['idle', 'all-tools'], width, height: 700, time: AFTERNOON });
    const tools = page.getByRole('radiogroup', { name: 'Tool' }).getByRole('radio');
    await poll(() => tools.count()).toBe(14);
    const area = page.locator('.main-area');
    for (let i = 0; i < 14; i++) {
      const tab = tools.nth(i);
      expect(await inside(tab, page.locator('.tool-tabs')), `tool tab ${i}`).toBe(true);
      expect(await inside(tab, area), `tool tab ${i}`).toBe(true);
      expect(await onTop(tab), `tool tab ${i}`).toBe(true);
    }
    if (width < 900) {
      const tabs = page.getByRole('tablist', { name: 'Sections' }).getByRole('tab');
      await poll(() => tabs.count()).toBe(6);
      for (const name of ['Overview', 'Models', 'Projects', 'Sessions', 'Activity', 'Settings']) {
        const tab = page.getByRole('tab', { name });
        expect(await tab.evaluate((e) => e.getBoundingClientRect().right <= window.innerWidth), name).toBe(true);
        expect(await onTop(tab), name).toBe(true);
      }
    }
    await saveScreenshot(page, `tabs-all-tools-${width}`);
  });
});

describe('the greeting', () => {
  it.each([
    ['en-GB', /^Sunday 13 December, 07:26$/],
    ['en-US', /^Sunday 13 December, 07:26\sAM$/],
  ])('writes the date line in one form (%s)', async (locale, form) => {
    const page = await open({
      scenario: ['idle'],
      locale,
      timezoneId: 'Europe/London',
      time: new Date('2026-12-13T07:26:00Z'),
      width: 1000,
      height: 700,
    });
    await poll(() => page.locator('.greeting .muted').textContent()).toMatch(form);
  });
});
