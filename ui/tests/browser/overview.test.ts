/// <reference types="node" />
// The overview, Models and Projects sections in Chromium under the release
// content-security policy, over the sample backend's scenarios: screenshots
// in both themes and at three window widths, the chart read by keyboard and
// pointer, the plan-limits card, the sortable tables and the project choice.
// The page's clock starts at a fixed Wednesday afternoon, so the sample data
// and the screenshots are the same on every run.

import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import type { Locator, Page } from 'playwright-core';
import { openSection, poll, openPages } from './fixture';
import { OUTPUT_DIR, saveScreenshot, type OpenOptions } from './harness';

const openPage = openPages();

const TIME = new Date(2026, 5, 10, 15, 20);

interface Open extends OpenOptions {
  range?: string;
  tool?: string;
}

async function open({ range = 'today', tool, ...options }: Open = {}): Promise<Page> {
  return openPage({
    scenario: ['idle'],
    time: TIME,
    width: 1000,
    height: 2400,
    ...options,
    storage: { filters: JSON.stringify({ tool: tool ?? null, range, project: null }), ...options.storage },
  });
}

/** Waits until the overview's figures, cards and limits stand. */
async function overviewReady(page: Page): Promise<void> {
  await page.locator('.overview[aria-busy="false"]').waitFor();
  await page.locator('.plan-limits[aria-busy="false"]').waitFor();
}

/** A section's button in the sidebar. */
const section = (page: Page, name: string) =>
  page.getByRole('navigation', { name: 'Sections' }).getByRole('button', { name });
const style = (l: Locator, property: string) => l.evaluate((e, p) => getComputedStyle(e).getPropertyValue(p), property);
const columns = async (l: Locator) => (await style(l, 'grid-template-columns')).split(' ').length;
/** The colour a token has on the page, as the browser computes it. */
const token = (page: Page, name: string) =>
  page.evaluate((n) => {
    const probe = document.createElement('span');
    probe.style.color = `var(${n})`;
    document.body.append(probe);
    const colour = getComputedStyle(probe).color;
    probe.remove();
    return colour;
  }, name);

describe.each(['light', 'dark'] as const)('scenarios in the %s theme', (theme) => {
  const themed = (scenario: string[]): Partial<Open> => ({
    scenario: [...scenario, `theme-${theme}`],
    storage: { theme },
    colorScheme: theme === 'dark' ? 'light' : 'dark',
  });

  it('several tools: stacked bars, the tool legend, a card per tool', async () => {
    const page = await open(themed(['idle']));
    await overviewReady(page);
    expect(await page.evaluate(() => document.documentElement.getAttribute('data-theme'))).toBe(theme);
    const legend = await page.locator('.chart-legend li').allTextContents();
    expect(legend.length).toBeGreaterThan(1);
    expect(await page.locator('g.chart-bar').count()).toBeGreaterThan(0);
    expect(await page.locator('.chart-average').count()).toBe(1);
    expect(await page.locator('.tool-card').count()).toBeGreaterThanOrEqual(legend.length);
    expect(await page.getByTestId('overview-spend').textContent()).toMatch(/^\$\d/);
    // Each segment in its tool's colour.
    const first = page.locator('g.chart-bar [data-tool="claude_code"]').first();
    expect(await style(first, 'fill')).toBe(await token(page, '--tool-claude-code'));
    await saveScreenshot(page, `overview-several-${theme}`);
  });

  it('one tool: plain bars in its colour, no tool legend and no tool cards', async () => {
    const page = await open({ ...themed(['idle', 'one-tool']), range: '30d' });
    await overviewReady(page);
    expect(await page.locator('.chart-legend').count()).toBe(0);
    expect(await page.locator('.by-tool').count()).toBe(0);
    expect(await page.locator('g.chart-bar').count()).toBe(0);
    const bar = page.locator('path.chart-bar').first();
    expect(await style(bar, 'fill')).toBe(await token(page, '--tool-claude-code'));
    await page.locator('[data-measure="tokens"]').click();
    expect(await style(page.locator('path.chart-bar').first(), 'fill')).toBe(await token(page, '--chart-bar'));
    await page.locator('[data-measure="cost"]').click();
    await saveScreenshot(page, `overview-one-tool-${theme}`);
  });

  it('an unpriced tool: "No price" in the hero, the cards, the tooltip, and the footnote', async () => {
    const page = await open({ ...themed(['idle', 'unpriced']), range: '30d' });
    await overviewReady(page);
    expect(await page.getByTestId('overview-spend').textContent()).toBe('No price');
    // Usage without a price draws no cost bars, but it is not "no usage".
    expect(await page.getByText('No usage in this range').count()).toBe(0);
    await page
      .getByText("tokens came from models without a known price, so they aren't in the cost.", { exact: false })
      .waitFor();
    expect(await page.locator('.top-models .mini-value').first().textContent()).toMatch(/ tok$/);
    // A bucket with tokens but no price reads "No price"; the empty ones "$0.00".
    const costs = new Set<string>();
    await page.locator('.usage-chart').focus();
    const buckets = await page.locator('.chart-target').count();
    for (let i = 0; i < buckets; i++) {
      await page.keyboard.press('ArrowRight');
      costs.add((await page.locator('.chart-tooltip dd').first().textContent()) ?? '');
    }
    expect([...costs].sort()).toEqual(['$0.00', 'No price']);
    await page.keyboard.press('Escape');
    await saveScreenshot(page, `overview-unpriced-${theme}`);
  });

  it('empty: no usage over a scale from $0 to $0.5, and nothing to compare', async () => {
    const page = await open(themed(['idle', 'empty']));
    await overviewReady(page);
    await page.getByText('No usage in this range').waitFor();
    expect(await page.locator('.chart-tick').allTextContents()).toEqual(['$0', '$0.5']);
    expect(await page.locator('.chart-average').count()).toBe(0);
    expect(await page.locator('.chart-average-legend').count()).toBe(0);
    expect(await page.getByTestId('overview-spend').textContent()).toBe('$0.00');
    expect(await page.locator('.hero .delta').textContent()).toBe('Same as same time yesterday');
    expect(await page.locator('.top-models .card-empty').textContent()).toBe('No models used today.');
    await saveScreenshot(page, `overview-empty-${theme}`);
  });
});

describe('window widths', () => {
  // width, hero columns, figure columns, card columns
  it.each([
    [700, 1, 2, 1],
    [1000, 2, 2, 2],
    [1300, 2, 2, 3],
  ])('%i px: a hero of %i columns, figures of %i, cards of %i', async (width, hero, figures, cards) => {
    const page = await open({ width, height: width === 700 ? 3600 : 2400 });
    await overviewReady(page);
    expect(await columns(page.locator('.hero'))).toBe(hero);
    expect(await columns(page.locator('.hero-figures'))).toBe(figures);
    expect(await columns(page.locator('.overview-cards'))).toBe(cards);
    // The chart fills its card, whatever the width.
    const chart = await page.locator('.usage-chart').boundingBox();
    const svg = await page.locator('.chart-svg').boundingBox();
    expect(Math.abs(chart!.width - svg!.width)).toBeLessThanOrEqual(1);
    await saveScreenshot(page, `overview-${width}`);
  });

  it('850 px: the four figures in one row', async () => {
    const page = await open({ width: 850 });
    await overviewReady(page);
    expect(await columns(page.locator('.hero'))).toBe(1);
    expect(await columns(page.locator('.hero-figures'))).toBe(4);
  });

  it('redraws the chart when the window narrows', async () => {
    const page = await open({ width: 1300 });
    await overviewReady(page);
    const wide = (await page.locator('.chart-svg').boundingBox())!.width;
    await page.setViewportSize({ width: 760, height: 2400 });
    await poll(async () => (await page.locator('.chart-svg').boundingBox())!.width).toBeLessThan(wide - 300);
    const labels = await page.locator('.chart-label').count();
    const plot = (await page.locator('.chart-svg').boundingBox())!.width - 48;
    expect(labels).toBeLessThanOrEqual(Math.max(1, Math.floor(plot / 52)));
  });
});

describe('reading the chart', () => {
  const shadeX = (page: Page) => page.locator('.chart-shade').getAttribute('x');
  const targetX = (page: Page, i: number) => page.locator('.chart-target').nth(i).getAttribute('x');

  it('by keyboard: Right and Left from none, the ends hold, Escape clears, the tooltip flips at the right edge', async () => {
    const page = await open();
    await overviewReady(page);
    const chart = page.getByRole('group', {
      name: 'Usage by hour. Use the left and right arrow keys to read each hour.',
    });
    await chart.focus();
    expect(await page.locator('.chart-tooltip').count()).toBe(0);

    await page.keyboard.press('ArrowRight');
    expect(await shadeX(page)).toBe(await targetX(page, 0));
    await page.keyboard.press('ArrowLeft');
    expect(await shadeX(page)).toBe(await targetX(page, 0));
    await page.keyboard.press('ArrowRight');
    expect(await shadeX(page)).toBe(await targetX(page, 1));
    // The bucket's tooltip opens right of its band; the other bars fade.
    const band = (await page.locator('.chart-target').nth(1).boundingBox())!;
    // Placed once the tooltip has measured itself.
    await poll(async () => (await page.locator('.chart-tooltip').boundingBox())!.x).toBeGreaterThanOrEqual(
      band.x + band.width / 2,
    );
    expect(await page.locator('.chart-tooltip-title').textContent()).toMatch(/^Wed 10 Jun, .+ to .+$/);
    const dimmed = page.locator('.chart-bar.dim').first();
    expect(await style(dimmed, 'opacity')).toBe('0.45');

    await page.keyboard.press('Escape');
    expect(await page.locator('.chart-tooltip').count()).toBe(0);
    expect(await page.locator('.chart-bar.dim').count()).toBe(0);

    const count = await page.locator('.chart-target').count();
    await page.keyboard.press('ArrowLeft');
    expect(await shadeX(page)).toBe(await targetX(page, count - 1));
    await page.keyboard.press('ArrowRight');
    expect(await shadeX(page)).toBe(await targetX(page, count - 1));
    const last = (await page
      .locator('.chart-target')
      .nth(count - 1)
      .boundingBox())!;
    await poll(() => page.locator('.chart-tooltip.on-left').count()).toBe(1);
    await poll(async () => {
      const flipped = (await page.locator('.chart-tooltip').boundingBox())!;
      return flipped.x + flipped.width;
    }).toBeLessThanOrEqual(last.x + last.width / 2);
    await saveScreenshot(page, 'overview-chart-tooltip');

    // Moving the focus away clears the selection.
    await page.keyboard.press('Tab');
    expect(await page.locator('.chart-tooltip').count()).toBe(0);
  });

  it('by pointer: the band under the pointer, cleared when it leaves', async () => {
    const page = await open({ range: '7d' });
    await overviewReady(page);
    await page.locator('.chart-target').nth(3).hover();
    expect(await shadeX(page)).toBe(await targetX(page, 3));
    expect(await page.locator('.chart-tooltip-title').textContent()).toMatch(/^\w{3} \d{1,2} Jun$/);
    await page.locator('.greeting h1').hover();
    expect(await page.locator('.chart-tooltip').count()).toBe(0);
  });

  it('switches the measure', async () => {
    const page = await open({ range: '7d' });
    await overviewReady(page);
    await page.getByRole('radio', { name: 'Requests' }).click();
    expect(await page.locator('.chart-head h2').textContent()).toBe('Requests by day');
    expect(await page.locator('.chart-legend').count()).toBe(0);
    expect(await page.locator('.chart-average-legend').textContent()).toMatch(/^Avg [\d,.K]+ a day$/);
  });
});

describe('plan limits', () => {
  it('colours the meters by the unrounded share: 74.6 neutral, 75 warning, 92 and 120 critical', async () => {
    const page = await open({ scenario: ['idle', 'limits-high'] });
    await overviewReady(page);
    const card = page.locator('.plan-limits');
    const fill = (name: string) => style(card.getByRole('meter', { name }).locator('.meter-fill'), 'background-color');
    expect(await fill('Claude Code 5-hour limit used')).toBe(await token(page, '--status-critical'));
    expect(await fill('Claude Code Weekly limit used')).toBe(await token(page, '--ink-secondary'));
    expect(await fill('Codex 5-hour limit used')).toBe(await token(page, '--status-warning'));
    expect(await fill('Codex Weekly limit used')).toBe(await token(page, '--status-critical'));
    const codex = page.locator('.plan-limits .limit-block[data-tool="codex"]');
    expect(await codex.locator('.limit-window-used').allTextContents()).toEqual([
      '75% used · 25% left',
      '100% used · 0% left',
    ]);
    mkdirSync(OUTPUT_DIR, { recursive: true });
    await page.locator('.plan-limits').screenshot({ path: join(OUTPUT_DIR, 'plan-limits-high.png') });
  });

  it("turns on Claude Code's hook from the card and shows the limits that follow", async () => {
    const page = await open({ scenario: ['idle', 'hook-off'] });
    await overviewReady(page);
    const claude = page.locator('.plan-limits .limit-block[data-tool="claude_code"]');
    await claude.getByText('Turn on Claude Code limits to see your 5-hour and weekly use here.').waitFor();
    expect(await claude.locator('.limit-as-of').count()).toBe(0);
    await claude.getByRole('button', { name: 'Turn on' }).click();
    await claude.getByRole('meter', { name: 'Claude Code 5-hour limit used' }).waitFor();
    expect(await claude.getByRole('button', { name: 'Turn on' }).count()).toBe(0);
    expect(await claude.locator('.limit-as-of').textContent()).toBe('as of 4 min ago');
  });

  it('says why the hook could not be turned on', async () => {
    const page = await open({ scenario: ['idle', 'hook-error'] });
    await overviewReady(page);
    const claude = page.locator('.plan-limits .limit-block[data-tool="claude_code"]');
    await claude.getByRole('button', { name: 'Turn on' }).click();
    await claude.getByText("Couldn't save Claude Code's settings file.").waitFor();
    expect(await claude.getByRole('button', { name: 'Turn on' }).isEnabled()).toBe(true);
    expect(await style(claude.locator('.hook-error'), 'color')).toBe(await token(page, '--status-critical-text'));
  });

  it("lists only the filtered tool's limits, without the tool cards", async () => {
    const page = await open();
    await overviewReady(page);
    await page.getByRole('radio', { name: 'Codex' }).click();
    await poll(() =>
      page
        .locator('.plan-limits .limit-block[data-tool]')
        .evaluateAll((e) => e.map((b) => b.getAttribute('data-tool'))),
    ).toEqual(['codex']);
    // The tool cards leave with the answer for the filter (the last answer stays while it loads).
    await poll(() => page.locator('.by-tool').count()).toBe(0);
  });
});

describe('models and projects', () => {
  const labels = (page: Page) => page.locator('.models-table tbody tr td:first-child b').allTextContents();

  it('sorts the models and shows a share under 1% as "<1%" over a 1% bar', async () => {
    const page = await open({ range: '90d', height: 1200 });
    await openSection(page, 'Models');
    await page.locator('.models-table tbody tr').first().waitFor();
    await poll(() => page.locator('.models-table .skeleton-rows').count()).toBe(0);

    const small = page
      .locator('.models-table tbody tr', { has: page.locator('.share-text', { hasText: '<1%' }) })
      .first();
    const track = (await small.locator('.share-bar').boundingBox())!;
    const filled = (await small.locator('.share-bar > span').boundingBox())!;
    expect(filled.width / track.width).toBeCloseTo(0.01, 2);

    const sortBy = (name: string) => page.getByRole('button', { name, exact: true }).click();
    await sortBy('Model');
    await sortBy('Model');
    const byName = await labels(page);
    expect(byName).toEqual([...byName].sort((a, b) => b.localeCompare(a)));
    expect(await page.locator('th[aria-sort="descending"]').textContent()).toBe('Model↓');

    await sortBy('Tokens');
    const tokens = await page
      .locator('.models-table tbody td[title]:not(:first-child)')
      .evaluateAll((cells) => cells.map((c) => Number(c.getAttribute('title')!.replace(/,/g, ''))));
    expect(tokens).toEqual([...tokens].sort((a, b) => b - a));
    await saveScreenshot(page, 'models-1000');
  });

  it('a project click sets the project filter and opens Sessions, keeping tool and range', async () => {
    const page = await open({ range: '30d', tool: 'codex', height: 1000 });
    await openSection(page, 'Projects');
    const rows = page.locator('.projects-table tbody tr');
    await rows.nth(1).waitFor();
    await saveScreenshot(page, 'projects-1000');
    const name = (await rows.nth(1).locator('.project-button b').textContent())!;
    await rows.nth(1).locator('td').nth(2).click();
    await poll(() => section(page, 'Sessions').getAttribute('aria-current')).toBe('page');
    expect(await page.getByRole('combobox', { name: 'Project' }).inputValue()).toBe(name);
    expect(await page.getByRole('radio', { name: 'Codex' }).getAttribute('aria-checked')).toBe('true');
    expect(await page.getByRole('combobox', { name: 'Date range' }).inputValue()).toBe('30d');
  });

  it('a top project on the overview does the same', async () => {
    const page = await open({ range: '7d' });
    await overviewReady(page);
    const row = page.locator('.top-projects .mini-row').first();
    const name = (await row.locator('.mini-name').textContent())!;
    await row.click();
    await poll(() => section(page, 'Sessions').getAttribute('aria-current')).toBe('page');
    expect(await page.getByRole('combobox', { name: 'Project' }).inputValue()).toBe(name);
  });

  it('hides the optional columns below 900 px', async () => {
    const page = await open({ range: '30d', width: 800, height: 900 });
    await openSection(page, 'Projects');
    await page.locator('.projects-table tbody tr').first().waitFor();
    expect(await page.locator('.projects-table th').allTextContents()).toEqual([
      'Project',
      'Spend↓',
      'Sessions',
      'Last active',
    ]);
    await openSection(page, 'Models');
    await page.locator('.models-table tbody tr').first().waitFor();
    expect(await page.locator('.models-table th').allTextContents()).toEqual(['Model', 'Share', 'Cost↓', 'Tokens']);
  });
});

describe('answers out of order', () => {
  it('shows one range at a time while the new range answers command by command', async () => {
    // The models and projects of a range answer long before its overview.
    const page = await open({ delays: { stats_overview: 700, stats_models: 30, stats_projects: 60 } });
    await overviewReady(page);
    // Every state the figures pass through, recorded at each change of the page.
    const reading = () =>
      page.evaluate(() => {
        const text = (s: string) => document.querySelector(s)?.textContent ?? null;
        return JSON.stringify([
          text('.hero-label'),
          text('.tool-card[data-tool="claude_code"] .tool-card-model'),
          text('.top-models .mini-value'),
        ]);
      });
    const before = await reading();
    await page.evaluate(() => {
      const w = window as unknown as { __states: string[] };
      w.__states = [];
      const text = (s: string) => document.querySelector(s)?.textContent ?? null;
      new MutationObserver(() => {
        w.__states.push(
          JSON.stringify([
            text('.hero-label'),
            text('.tool-card[data-tool="claude_code"] .tool-card-model'),
            text('.top-models .mini-value'),
          ]) + (document.querySelector('.hero .loading-note') ? ' loading' : ''),
        );
      }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    });
    await page.getByRole('combobox', { name: 'Date range' }).selectOption('7d');
    await page.locator('.overview[aria-busy="false"] .hero-label', { hasText: 'Spent in the last 7 days' }).waitFor();
    const after = await reading();
    expect(after).not.toBe(before);
    const states = new Set(await page.evaluate(() => (window as unknown as { __states: string[] }).__states));
    // Today's figures, whole and marked loading, then the last 7 days' figures, whole: never a mix.
    expect([...states].every((s) => [before, `${before} loading`, after].includes(s))).toBe(true);
    expect(states.has(`${before} loading`)).toBe(true);
    expect(await page.locator('.overview.stale').count()).toBe(0);
  });
});
