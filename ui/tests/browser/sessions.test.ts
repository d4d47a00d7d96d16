/// <reference types="node" />
// The Sessions section over the sample backend: the search's debounce,
// paging, day headers, sub-agents, the keyboard, the one-pane layout, and the
// session detail with its transcript.

import { describe, expect, it } from 'vitest';
import type { Locator, Page } from 'playwright-core';
import { saveScreenshot, type OpenOptions } from './harness';
import { calls, expectTheme, openSection, poll, openPages } from './fixture';

const open = openPages();

/** A working day afternoon, so that the sample data has sessions today and yesterday. */
const AFTERNOON = new Date(2026, 2, 11, 16, 0);

async function openSessions(options: OpenOptions): Promise<Page> {
  const page = await open({ width: 1200, ...options });
  await openSection(page, 'Sessions');
  await page.getByRole('searchbox', { name: 'Search sessions' }).waitFor();
  return page;
}

const listArea = (page: Page) => page.locator('.session-list-area');
const countLine = (page: Page) => page.locator('.session-list-head [aria-live]').textContent();

/** The page requests of the list (the summary's own call asks for 3 items). */
async function pageRequests(page: Page) {
  return (await calls(page, 'list_sessions')).filter((c) => c.args.limit === 40).map((c) => c.args);
}

async function scrollListToEnd(page: Page): Promise<void> {
  await listArea(page).evaluate((e) => e.scrollTo({ top: e.scrollHeight }));
}

describe.each(['light', 'dark'] as const)('screenshots in the %s theme', (theme) => {
  const base = (scenario: string[], extra: Partial<OpenOptions> = {}): OpenOptions => ({
    scenario: [...scenario, `theme-${theme}`],
    storage: { theme, filters: JSON.stringify({ range: '7d' }) },
    time: AFTERNOON,
    ...extra,
  });

  it('the list and the summary', async () => {
    const page = await openSessions(base(['idle']));
    await page.getByRole('heading', { name: 'Most expensive' }).waitFor();
    await poll(() => page.locator('.expensive-item').count()).toBe(3);
    expect(await page.locator('.session-item').count()).toBeGreaterThan(3);
    await expectTheme(page, theme);
    await saveScreenshot(page, `sessions-${theme}`);
  });

  it('a session with its transcript', async () => {
    const page = await openSessions(base(['sessions-3', 'truncated']));
    await page.locator('.session-item', { hasText: 'Session 3:' }).click();
    await page.getByRole('heading', { name: /Session 3:/ }).waitFor();
    await page.getByRole('button', { name: 'Expand all' }).click();
    await page.getByRole('button', { name: 'Collapse all', pressed: true }).waitFor();
    const tools = page.locator('.transcript .tool-summary');
    expect(await tools.count()).toBeGreaterThan(0);
    expect(await tools.evaluateAll((es) => es.filter((e) => e.getAttribute('aria-expanded') !== 'true').length)).toBe(
      0,
    );
    expect(await page.locator('.transcript-note').textContent()).toBe(
      "This session is long, so the rest of it isn't shown here.",
    );
    // A session without sub-agents: its figures need no caption.
    expect(await page.locator('.figures-scope').count()).toBe(0);
    // A response without visible text: a compact step with its figures.
    const thinking = page.locator('.turn.thinking');
    expect(await thinking.locator('.turn-label').textContent()).toBe('Thinking');
    expect(await thinking.locator('.turn-meta').textContent()).toMatch(/ tok\$[\d.,]+$/);
    await expectTheme(page, theme);
    await saveScreenshot(page, `session-detail-${theme}`);
    const code = page.locator('.md-code').first();
    await code.evaluate((e) => e.scrollIntoView({ block: 'center' }));
    const copy = code.getByRole('button', { name: 'Copy code' });
    expect(await copy.evaluate((e) => getComputedStyle(e).opacity)).toBe('0');
    await code.hover();
    await poll(() => copy.evaluate((e) => getComputedStyle(e).opacity)).toBe('1');
    await saveScreenshot(page, `session-transcript-${theme}`);
    await thinking.evaluate((e) => e.scrollIntoView({ block: 'center' }));
    await poll(() => thinking.isVisible()).toBe(true);
    await saveScreenshot(page, `session-thinking-${theme}`);
  });

  it('a session with its sub-agents: the figures and the token mix count the group', async () => {
    const page = await openSessions(base(['sessions-3']));
    await page.locator('.session-item', { hasText: 'Session 1:' }).click();
    await page.getByRole('heading', { name: /Session 1:/ }).waitFor();
    expect(await page.locator('.figures-scope').textContent()).toBe('This session and its 2 subagents');
    // The "Tokens" figure is the mix without its cache reads.
    const full = async (locator: Locator) =>
      Number((await locator.getAttribute('title'))!.split(':')[0].replace(/,/g, ''));
    const legend = page.locator('.token-legend li');
    const part = (label: string) => full(legend.filter({ hasText: label }).locator('span[title]'));
    const tokens = await full(page.locator('.figures dd[title]'));
    expect(tokens).toBeGreaterThan(0);
    expect((await part('Input')) + (await part('Output')) + (await part('Cache write'))).toBe(tokens);
    expect(await part('Cache read')).toBeGreaterThan(0);
    await expectTheme(page, theme);
    await saveScreenshot(page, `session-detail-group-${theme}`);
  });

  it('the one-pane layout', async () => {
    const page = await open(base(['idle'], { width: 700 }));
    await page.getByRole('tab', { name: 'Sessions' }).click();
    await page.locator('.session-item').first().click();
    await page.getByRole('button', { name: 'Sessions', exact: true }).waitFor();
    await page.locator('.detail-title').waitFor();
    expect(await page.locator('.session-list-pane').isVisible()).toBe(false);
    expect(await page.locator('.session-side').isVisible()).toBe(true);
    await expectTheme(page, theme);
    await saveScreenshot(page, `session-narrow-${theme}`);
  });
});

describe('the session list', () => {
  it('asks once per typed word, 200 ms after the last keystroke; a cleared box asks with no query', async () => {
    const page = await openSessions({ scenario: ['idle'], clock: true });
    await poll(() => countLine(page)).toMatch(/sessions?$/);
    const before = (await pageRequests(page)).length;
    const box = page.getByRole('searchbox', { name: 'Search sessions' });
    // The page's clock stands still while the keys are pressed, so that the
    // keystrokes are 40 ms apart for the page however slow the machine is;
    // nothing is asked until 200 ms after the last one.
    const typeAt40ms = async (text: string, asked: number) => {
      await page.clock.pauseAt(await page.evaluate(() => Date.now() + 500));
      for (const key of text) {
        await box.press(key);
        await page.clock.runFor(40);
      }
      await page.clock.runFor(199 - 40);
      expect((await pageRequests(page)).length).toBe(asked);
      await page.clock.resume();
    };
    await typeAt40ms('retry', before);
    await poll(async () => (await pageRequests(page)).length).toBe(before + 1);
    expect((await pageRequests(page)).at(-1)).toMatchObject({ query: 'retry', sort: 'recent', offset: 0 });
    // The same word with blanks around it is the same query: no request.
    await box.press('Home');
    await typeAt40ms('  ', before + 1);
    await box.press('End');
    await typeAt40ms(' ', before + 1);
    await page.waitForTimeout(600);
    expect((await pageRequests(page)).length).toBe(before + 1);
    await page.getByRole('button', { name: 'Clear search' }).click();
    await poll(async () => (await pageRequests(page)).length).toBe(before + 2);
    expect((await pageRequests(page)).at(-1)).toMatchObject({ query: null, offset: 0 });
    expect(await box.evaluate((e) => e === document.activeElement)).toBe(true);
  });

  it('a total of 40 is one page, with nothing more to load', async () => {
    const page = await openSessions({ scenario: ['sessions-40'] });
    await poll(() => countLine(page)).toBe('40 sessions');
    await scrollListToEnd(page);
    await page.waitForTimeout(600);
    expect((await pageRequests(page)).map((r) => r.offset)).toEqual([0]);
    expect(await page.locator('.session-item').count()).toBe(40);
    expect(await page.getByText('Loading more').count()).toBe(0);
  });

  it('a total of 41 loads a second page of one item when the end comes into view', async () => {
    const page = await openSessions({ scenario: ['sessions-41'] });
    await poll(() => countLine(page)).toBe('41 sessions');
    expect(await page.locator('.session-item').count()).toBe(40);
    await page.getByText('Loading more').waitFor({ state: 'attached' });
    expect((await pageRequests(page)).map((r) => r.offset)).toEqual([0]);
    await scrollListToEnd(page);
    await poll(() => page.locator('.session-item').count()).toBe(41);
    expect((await pageRequests(page)).map((r) => [r.offset, r.limit])).toEqual([
      [0, 40],
      [40, 40],
    ]);
    expect(await page.getByText('Loading more').count()).toBe(0);
  });

  it('shows day headers in the recent sort only', async () => {
    const page = await openSessions({
      scenario: ['idle'],
      storage: { filters: JSON.stringify({ range: '7d' }) },
      time: AFTERNOON,
    });
    const headers = page.locator('.day-header');
    await headers.first().waitFor();
    const labels = await headers.allTextContents();
    expect(labels.slice(0, 2)).toEqual(['Today', 'Yesterday']);
    expect(new Set(labels).size).toBe(labels.length);
    await page.getByRole('radio', { name: 'Recent' }).focus();
    await page.keyboard.press('ArrowRight');
    await poll(async () => (await pageRequests(page)).at(-1)?.sort).toBe('cost');
    expect(await page.getByRole('radio', { name: 'Cost' }).evaluate((e) => e === document.activeElement)).toBe(true);
    await poll(() => headers.count()).toBe(0);
    await page.getByRole('radio', { name: 'Recent' }).click();
    await headers.first().waitFor();
  });

  it("keeps a day's header at the top of the list while that day's later sessions scroll under it", async () => {
    const page = await openSessions({
      scenario: ['idle'],
      storage: { filters: JSON.stringify({ range: '7d' }) },
      time: AFTERNOON,
    });
    const area = listArea(page);
    const headers = page.locator('.day-header');
    await poll(() => headers.count()).toBeGreaterThan(1);
    // The roots of the first day: those above the second day's header.
    const firstDay = await area.evaluate((list) => {
      const next = list.querySelectorAll('.day-header')[1];
      return [...list.querySelectorAll('.session-item:not(.sub)')].filter(
        (item) => item.compareDocumentPosition(next) & Node.DOCUMENT_POSITION_FOLLOWING,
      ).length;
    });
    expect(firstDay).toBeGreaterThan(2);
    // Scroll the first day's third session to the top of the pane.
    await area.evaluate((list) => {
      const third = list.querySelectorAll('.session-item:not(.sub)')[2];
      list.scrollTop += third.getBoundingClientRect().top - list.getBoundingClientRect().top;
    });
    const top = (await area.boundingBox())!.y;
    const edge = async (at: Locator) => (await at.boundingBox())!.y;
    const roots = page.locator('.session-item:not(.sub)');
    expect(Math.abs((await edge(roots.nth(2))) - top)).toBeLessThanOrEqual(2);
    const today = (await headers.nth(0).boundingBox())!;
    const yesterday = (await headers.nth(1).boundingBox())!;
    expect(await headers.nth(0).textContent()).toBe('Today');
    expect(Math.abs(today.y - top)).toBeLessThanOrEqual(2);
    expect(yesterday.y).toBeGreaterThanOrEqual(today.y + today.height);
    await saveScreenshot(page, 'sessions-sticky-header');
    // Up from the fourth session brings the third out from under the header.
    await roots.nth(3).click();
    await page.keyboard.press('ArrowUp');
    const chosen = page.locator('.session-item[aria-current="true"]');
    await poll(() => chosen.getAttribute('data-root')).toBe('2');
    await poll(async () => Math.abs((await edge(chosen)) - (today.y + today.height))).toBeLessThanOrEqual(2);
    expect(Math.abs((await edge(headers.nth(0))) - top)).toBeLessThanOrEqual(2);
  });

  it('sums the sub-agents that have a price, and shows them on request', async () => {
    const page = await openSessions({ scenario: ['sessions-3'] });
    const toggles = page.locator('.subagent-toggle');
    await poll(() => toggles.count()).toBe(2);
    const texts = await toggles.allTextContents();
    expect(texts).toContainEqual(expect.stringMatching(/^2 subagents · \$\d+\.\d\d$/));
    expect(texts).toContain('1 subagent');
    const priced = toggles.filter({ hasText: '2 subagents' });
    expect(await priced.getAttribute('aria-expanded')).toBe('false');
    await priced.click();
    expect(await priced.getAttribute('aria-expanded')).toBe('true');
    const subs = page.locator('.session-item.sub');
    expect(await subs.allTextContents()).toEqual([
      expect.stringContaining('Sub-agent 1'),
      expect.stringContaining('Sub-agent 2'),
    ]);
    await subs.first().click();
    await page.getByRole('heading', { name: 'Sub-agent 1' }).waitFor();
    expect(await subs.first().getAttribute('aria-current')).toBe('true');
  });

  it('moves through the roots with Down and Up, and "/" focuses the search', async () => {
    const page = await openSessions({ scenario: ['sessions-3'] });
    const items = page.locator('.session-item:not(.sub)');
    await poll(() => items.count()).toBe(3);
    const chosen = () => page.locator('.session-item[aria-current="true"] .session-title').textContent();
    await items.nth(1).focus();
    await page.keyboard.press('ArrowDown');
    await poll(chosen).toMatch(/^Session 3:/);
    expect(await items.first().evaluate((e) => e === document.activeElement)).toBe(true);
    await page.keyboard.press('ArrowDown');
    await poll(chosen).toMatch(/^Session 2:/);
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('ArrowUp');
    await poll(chosen).toMatch(/^Session 3:/);
    // A chosen sub-agent counts as nothing chosen.
    await page.locator('.subagent-toggle').first().click();
    await page.locator('.session-item.sub').first().click();
    await page.locator('.session-item.sub').first().press('ArrowDown');
    await poll(chosen).toMatch(/^Session 3:/);

    const box = page.getByRole('searchbox', { name: 'Search sessions' });
    await page.keyboard.press('/');
    expect(await box.evaluate((e) => e === document.activeElement)).toBe(true);
    expect(await box.inputValue()).toBe('');
    await page.keyboard.press('/');
    expect(await box.inputValue()).toBe('/');
    // In the filter bar's select a "/" stays there.
    const range = page.getByRole('combobox', { name: 'Date range' });
    await range.focus();
    await page.keyboard.press('/');
    expect(await range.evaluate((e) => e === document.activeElement)).toBe(true);
  });

  it('shows one pane at a time below 900 px, with a way back', async () => {
    const page = await open({ scenario: ['sessions-3'], width: 860 });
    await openSection(page, 'Sessions');
    const list = page.getByRole('region', { name: 'Session list' });
    await page.locator('.session-item').first().waitFor();
    expect(await page.locator('.session-side').isVisible()).toBe(false);
    await page.locator('.session-item').first().click();
    const back = page.getByRole('button', { name: 'Sessions', exact: true }).and(page.locator('.back-btn'));
    await back.waitFor();
    expect(await list.isVisible()).toBe(false);
    await back.click();
    await list.waitFor();
    expect(await page.locator('.back-btn').count()).toBe(0);
    // Side by side from 900 px, without back buttons.
    await page.setViewportSize({ width: 1000, height: 680 });
    await page.locator('.session-item').first().click();
    await page.locator('.detail-title').waitFor();
    expect(await list.isVisible()).toBe(true);
    expect(await page.locator('.back-btn').count()).toBe(0);
  });

  it('shows why the list failed', async () => {
    const page = await openSessions({ scenario: ['errors'] });
    const alert = page.getByRole('alert').filter({ hasText: "Couldn't load sessions" });
    await alert.waitFor();
    expect(await alert.textContent()).toContain("Ambrel's local data couldn't be read.");
  });

  it('says when nothing matches', async () => {
    const page = await openSessions({ scenario: ['sessions-3'] });
    await page.getByRole('searchbox', { name: 'Search sessions' }).fill('no such thing');
    await page.getByText('No sessions match').waitFor();
    await page.getByText('Nothing matches "no such thing".').waitFor();
  });
});

describe('the session detail', () => {
  async function openDetail(scenario: string[] = [], height?: number): Promise<Page> {
    const page = await openSessions({ scenario: ['sessions-3', ...scenario], height });
    await page.locator('.session-item', { hasText: 'Session 3:' }).click();
    await page.locator('.transcript').waitFor();
    return page;
  }

  const rows = (page: Page) => page.locator('.transcript .vrow > .turn');
  const toolSummaries = (page: Page) => page.locator('.tool-summary');

  it('groups a call with the result right after it, and counts prompts and tool rows', async () => {
    // A window tall enough for the whole transcript (only the rows near the view are in the page).
    const page = await openDetail([], 2400);
    expect(await page.locator('.detail-count').textContent()).toBe('2 prompts · 4 tool calls');
    const summaries = await toolSummaries(page).allTextContents();
    expect(summaries).toEqual([
      'Readsrc/app/sync.cpp5 lines',
      'Bashnpm test -- --run',
      'Grepsend_batch2 lines',
      'Grep2 lines',
    ]);
    expect(await rows(page).evaluateAll((els) => els.map((e) => e.className))).toEqual([
      'turn user',
      'turn assistant',
      'turn tool',
      'turn thinking',
      'turn assistant',
      'turn tool',
      'turn tool',
      'turn tool',
      'turn system',
      'turn user',
      'turn assistant',
    ]);
  });

  it('formats a reply: heading, lists, inline code, bold and a code block without its tag', async () => {
    const page = await openDetail();
    const reply = page.locator('.turn.assistant .md').first();
    expect(await reply.locator('.md-heading strong').textContent()).toBe('Plan');
    expect(await reply.locator('ol > li').count()).toBe(2);
    expect(await reply.locator('ul > li').count()).toBe(2);
    expect(await reply.locator('.md-inline-code').first().textContent()).toBe('send_batch');
    expect(await reply.locator('p:not(.md-heading) > strong').first().textContent()).toBe('first');
    expect(await reply.locator('.md-code pre').textContent()).toMatch(/^for \(int attempt/);
  });

  it('highlights the search word and keeps the rows that hold it', async () => {
    const page = await openDetail();
    await page.getByRole('searchbox', { name: 'Search this session' }).fill('  SEND_batch ');
    await poll(() => page.locator('.detail-count').textContent()).toBe('3 matches');
    const marks = await page.locator('.transcript mark').allTextContents();
    expect(marks.length).toBeGreaterThan(0);
    for (const m of marks) expect(m.toLowerCase()).toBe('send_batch');
    // A tool row whose result holds the word starts open; one whose call holds it does not.
    await page.getByRole('searchbox', { name: 'Search this session' }).fill('sync.cpp');
    await poll(() => page.locator('.detail-count').textContent()).toBe('2 matches');
    expect(await toolSummaries(page).evaluateAll((els) => els.map((e) => e.getAttribute('aria-expanded')))).toEqual([
      'false',
      'true',
    ]);
  });

  it('marks the word in a long output where its box shows it, and further on as the box scrolls', async () => {
    // 300 lines, each holding the word once.
    const output = Array.from({ length: 300 }, (_, i) => `${String(i + 1).padStart(3)}  retry batch ${i + 1}`).join(
      '\n',
    );
    const page = await openSessions({ scenario: ['sessions-3'] });
    // Every tool result of the sample transcript becomes the long output.
    await page.evaluate((text) => {
      type Backend = { invoke(command: string, args: unknown): Promise<unknown> };
      const backend = (window as unknown as { __ambrelSample: Backend }).__ambrelSample;
      const invoke = backend.invoke.bind(backend);
      backend.invoke = async (command, args) => {
        const answer = (await invoke(command, args)) as { turns?: { kind: string; text: string }[] } | null;
        if (command === 'session_detail')
          for (const t of answer?.turns ?? []) if (t.kind === 'tool_result') t.text = text;
        return answer;
      };
    }, output);
    await page.locator('.session-item', { hasText: 'Session 3:' }).click();
    await page.getByRole('searchbox', { name: 'Search this session' }).fill('RETRY');
    const box = page.locator('.turn.tool.open').first().locator('.tool-text').last().locator('pre');
    await box.waitFor();
    expect(await toolSummaries(page).first().textContent()).toContain('300 lines');
    // Only the blocks near what the box shows are in the page; the others
    // are gaps, so that the scroll bar stands for the whole text.
    expect(await box.locator('.text-chunk').count()).toBe(2);
    const height = await box.evaluate((e) => e.scrollHeight);
    expect(height).toBeGreaterThan(300 * 17);

    // The box shows some 18 lines (320 px, 17 px a line), each with its mark.
    const marksInView = () =>
      box.evaluate((e) => {
        const view = e.getBoundingClientRect();
        return Array.from(e.querySelectorAll('mark')).filter((m) => {
          const r = m.getBoundingClientRect();
          return r.top >= view.top && r.bottom <= view.bottom;
        }).length;
      });
    expect(await marksInView()).toBeGreaterThanOrEqual(15);
    // Only the part near the view is marked.
    expect(await box.locator('mark').count()).toBeLessThan(100);
    for (const at of [0.5, 1]) {
      await box.evaluate((e, f) => e.scrollTo({ top: f * e.scrollHeight }), at);
      await poll(marksInView).toBeGreaterThanOrEqual(15);
      if (at === 0.5) {
        await box.scrollIntoViewIfNeeded();
        await saveScreenshot(page, 'long-output-middle');
      }
    }
    expect(
      await box
        .locator('mark')
        .last()
        .evaluate((m) => m.parentElement?.textContent),
    ).toContain('300  retry batch 300');

    // Scrolled down from the top a little at a time (as a selection dragged
    // past the box's edge scrolls it), the blocks come in and stay: the
    // whole text is there for a selection by hand, in its place.
    await box.evaluate(async (e) => {
      const frame = () => new Promise((done) => requestAnimationFrame(done));
      e.scrollTop = 0;
      await frame();
      await frame();
      while (e.scrollTop + e.clientHeight < e.scrollHeight - 1) {
        e.scrollTop += 150;
        await frame();
        await frame();
      }
    });
    await poll(() => box.evaluate((e) => e.textContent)).toBe(output);
    expect(await box.locator('.text-gap').count()).toBe(0);
    const selected = await box.evaluate((e) => {
      const range = document.createRange();
      range.selectNodeContents(e);
      const selection = getSelection()!;
      selection.removeAllRanges();
      selection.addRange(range);
      return selection.toString();
    });
    expect(selected.trimEnd()).toBe(output);
    // The reckoned gaps were near the blocks' heights: the scroll bar barely moved.
    const whole = await box.evaluate((e) => e.scrollHeight);
    expect(Math.abs(whole - height) / whole).toBeLessThan(0.1);
  });

  it('hides tool rows, expands them all, and reverses the order', async () => {
    const page = await openDetail();
    await page.getByRole('button', { name: 'Hide tools' }).click();
    expect(await page.locator('.transcript .turn.tool').count()).toBe(0);
    expect(await page.getByRole('button', { name: 'Show tools' }).getAttribute('aria-pressed')).toBe('false');
    expect(await page.getByRole('button', { name: 'Expand all' }).isDisabled()).toBe(true);
    // Hidden tools while searching: only plain rows that match.
    await page.getByRole('searchbox', { name: 'Search this session' }).fill('npm test');
    await page.getByText('Nothing matches', { exact: true }).waitFor();
    await page.getByText('Try another word, or show tool calls.').waitFor();
    await page.getByRole('button', { name: 'Clear search' }).last().click();
    await page.getByRole('button', { name: 'Show tools' }).click();
    // A row opened by hand takes the new default when "Expand all" switches.
    await toolSummaries(page).first().click();
    await page.getByRole('button', { name: 'Expand all' }).click();
    expect(await page.locator('.tool-summary[aria-expanded="true"]').count()).toBe(4);
    await page.getByRole('button', { name: 'Collapse all' }).click();
    expect(await page.locator('.tool-summary[aria-expanded="true"]').count()).toBe(0);
    const order = page.getByRole('button', { name: 'Oldest' });
    expect(await order.getAttribute('title')).toBe('Showing oldest first');
    await order.click();
    expect(await page.getByRole('button', { name: 'Newest' }).getAttribute('title')).toBe('Showing newest first');
    expect(await rows(page).first().getAttribute('class')).toBe('turn assistant');
    expect(await rows(page).last().getAttribute('class')).toBe('turn user');
  });

  it('notes a long session at the end it was cut', async () => {
    const page = await openDetail(['truncated']);
    const bottom = "This session is long, so the rest of it isn't shown here.";
    const top = 'This session is long, so only part of it is shown.';
    expect(await page.locator('.transcript > :last-child').textContent()).toBe(bottom);
    expect(await page.getByText(top).count()).toBe(0);
    await page.getByRole('button', { name: 'Oldest' }).click();
    expect(await page.locator('.transcript > :first-child').textContent()).toBe(top);
    expect(await page.getByText(bottom).count()).toBe(0);
  });

  it('copies a prompt, a code block and a tool output', async () => {
    const page = await openDetail();
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
    const clipboard = () => page.evaluate(() => navigator.clipboard.readText());

    const prompt = page.locator('.turn.user').first();
    await prompt.hover();
    await prompt.getByRole('button', { name: 'Copy prompt' }).click();
    await prompt.getByRole('button', { name: 'Copied' }).waitFor();
    expect(await clipboard()).toBe(
      'Session 3: Refactor the settings loader into one module\nThe log is in build/test.log.',
    );
    await prompt.getByRole('button', { name: 'Copy prompt' }).waitFor();

    const code = page.locator('.md-code').first();
    await code.hover();
    await code.getByRole('button', { name: 'Copy code' }).click();
    expect(await clipboard()).toMatch(/^for \(int attempt = 0; attempt < 5; \+\+attempt\) \{\n[\s\S]*\n\}$/);

    await toolSummaries(page).first().click();
    const row = page.locator('.turn.tool').first();
    await row.getByRole('button', { name: 'Copy output' }).click();
    expect(await clipboard()).toBe('#include "sync.hpp"\n\nnamespace sync {\n// 214 lines\n}');
    // The click did not close the row.
    expect(await toolSummaries(page).first().getAttribute('aria-expanded')).toBe('true');
  });

  it('shows the header figures and the token mix', async () => {
    const page = await openDetail();
    const figures = await page.locator('.figures dt').allTextContents();
    expect(figures).toEqual(['Cost', 'Duration', 'Requests', 'Tokens', 'Started']);
    expect(await page.locator('.token-legend li').allTextContents()).toEqual([
      expect.stringMatching(/^Input /),
      expect.stringMatching(/^Output /),
      expect.stringMatching(/^Cache read /),
      expect.stringMatching(/^Cache write /),
    ]);
    const widths = await page
      .locator('.token-bar > span')
      .evaluateAll((els) => els.map((e) => e.getBoundingClientRect().width));
    expect(widths.length).toBe(4);
    const bar = await page.locator('.token-bar').evaluate((e) => e.getBoundingClientRect().width);
    expect(widths.reduce((a, b) => a + b, 0)).toBeCloseTo(bar, 0);
  });

  it('a session without a transcript: "Nothing matches"', async () => {
    const page = await openSessions({
      scenario: ['idle'],
      storage: { filters: JSON.stringify({ range: '90d', tool: 'gemini_cli' }) },
    });
    await page.locator('.session-item').first().click();
    await page.getByText('Nothing matches', { exact: true }).waitFor();
    expect(await page.locator('.detail-count').textContent()).toBe('0 prompts · 0 tool calls');
    // The token mix comes with the session's figures, not from its steps.
    expect(await page.locator('.token-legend li').count()).toBe(4);
  });
});
