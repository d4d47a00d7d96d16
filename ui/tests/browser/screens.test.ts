/// <reference types="node" />
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import type { Browser } from 'playwright-core';
import { launchChromium, openPage, saveScreenshot, serveDist, type OpenedPage, type StaticServer } from './harness';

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

describe('screens', () => {
  it('shows the main screen', async () => {
    opened = await openPage(browser, server.origin, { scenario: ['idle'] });
    const { page } = opened;
    await page.getByRole('heading', { name: 'Overview' }).waitFor();
    await saveScreenshot(page, 'probe');
  });
});
