/// <reference types="node" />
// The set-up that the view tests share: one server and one browser per file,
// one page per test, and a test fails on any policy violation, console error
// or page error. Also reads the commands that the page called from the
// sample backend's record (`window.__ambrelSample.calls`).

import { afterAll, afterEach, beforeAll, expect } from 'vitest';
import type { Browser, Locator, Page } from 'playwright-core';
import { launchChromium, openPage, serveDist, type OpenOptions, type OpenedPage, type StaticServer } from './harness';

export interface Call {
  command: string;
  args: Record<string, unknown>;
}

/** Registers the file's hooks; the function it gives opens a page for a test. */
export function openPages(): (options: OpenOptions) => Promise<Page> {
  let server: StaticServer;
  let browser: Browser;
  let opened: OpenedPage | null = null;

  beforeAll(async () => {
    server = await serveDist();
    browser = await launchChromium();
  });

  afterAll(async () => {
    await browser?.close();
    await server?.close();
  });

  afterEach(async () => {
    if (!opened) return;
    const problems = await opened.problems();
    await opened.context.close();
    opened = null;
    expect(problems).toEqual([]);
  });

  return async (options) => {
    opened = await openPage(browser, server.origin, options);
    return opened.page;
  };
}

/** Waits up to 10 s for the value (the sample backend answers after short delays). */
export const poll = <T>(read: () => Promise<T>) => expect.poll(read, { timeout: 10000 });

/** The calls of one command that the page has made so far, oldest first. */
export function calls(page: Page, command: string): Promise<Call[]> {
  return page.evaluate(
    (name) =>
      (window as unknown as { __ambrelSample: { calls: Call[] } }).__ambrelSample.calls.filter(
        (c) => c.command === name,
      ),
    command,
  );
}

/** The page's background in each theme (the `--page` token). */
export const PAGE_BACKGROUND = { light: 'rgb(248, 250, 251)', dark: 'rgb(22, 22, 22)' } as const;

/** Expects the theme on the document root and its colours on the page. */
export async function expectTheme(page: Page, theme: 'light' | 'dark'): Promise<void> {
  expect(await page.evaluate(() => document.documentElement.getAttribute('data-theme'))).toBe(theme);
  expect(await page.evaluate(() => getComputedStyle(document.body).backgroundColor)).toBe(PAGE_BACKGROUND[theme]);
}

/** Whether the whole element lies inside the window. */
export function inView(target: Locator): Promise<boolean> {
  return target.evaluate((e) => {
    const r = e.getBoundingClientRect();
    return r.top >= 0 && r.bottom <= window.innerHeight;
  });
}

/** Opens a section by its navigation button (the sidebar of a wide window). */
export async function openSection(page: Page, name: string): Promise<void> {
  await page.getByRole('button', { name, exact: true }).first().click();
}
