/// <reference types="node" />
// Serves the built page as the application would (the release
// content-security policy as a response header) and opens it in Chromium,
// collecting every policy violation, console error and page error.

import { createServer, type Server } from 'node:http';
import { readFile } from 'node:fs/promises';
import { mkdirSync, readFileSync } from 'node:fs';
import { extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';

export const UI_DIR = fileURLToPath(new URL('../..', import.meta.url)).replace(/\/$/, '');
/** The built page: the build tree's copy when ctest names it, else ui/dist. */
export const DIST_DIR = process.env.AMBREL_UI_DIST || join(UI_DIR, 'dist');
export const OUTPUT_DIR = join(UI_DIR, 'test-output');

/** The released content-security policy of the application configuration. */
export const RELEASE_POLICY = Object.entries(
  (
    JSON.parse(readFileSync(join(UI_DIR, 'app-config.json'), 'utf8')) as {
      content_security_policy: Record<string, string[]>;
    }
  ).content_security_policy,
)
  .map(([directive, sources]) => `${directive} ${sources.join(' ')}`)
  .join('; ');

const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.woff2': 'font/woff2',
};

export interface StaticServer {
  origin: string;
  close(): Promise<void>;
}

/** Serves dist/ on a free loopback port; "/" is index.html. */
export async function serveDist(): Promise<StaticServer> {
  const server: Server = createServer(async (req, res) => {
    const path = new URL(req.url ?? '/', 'http://x').pathname;
    if (path === '/favicon.ico') {
      // The browser asks for it by itself; the page has none.
      res.writeHead(204).end();
      return;
    }
    const file = normalize(join(DIST_DIR, path === '/' ? 'index.html' : path));
    if (!file.startsWith(DIST_DIR)) {
      res.writeHead(403).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, {
        'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream',
        'Content-Security-Policy': RELEASE_POLICY,
        'Cache-Control': 'no-store',
      });
      res.end(body);
    } catch {
      res.writeHead(404, { 'Content-Security-Policy': RELEASE_POLICY }).end();
    }
  });
  await new Promise<void>((ok) => server.listen(0, '127.0.0.1', ok));
  const address = server.address();
  const port = typeof address === 'object' && address ? address.port : 0;
  return {
    origin: `http://127.0.0.1:${port}`,
    close: () => new Promise<void>((ok) => server.close(() => ok())),
  };
}

export function launchChromium(): Promise<Browser> {
  return chromium.launch({ executablePath: '/usr/bin/chromium' });
}

/**
 * The sample backend's answer delay in the tests: short, so that a test waits
 * little for the page; a test that needs a slow answer sets its own.
 */
export const ANSWER_DELAY_MS = 20;

export interface OpenOptions {
  /** The sample backend's scenario tokens. */
  scenario?: string[];
  /** The sample backend's answer delay in ms (default ANSWER_DELAY_MS). */
  delay?: number;
  /** Delays of single commands in ms, overriding `delay`. */
  delays?: Record<string, number>;
  /** The browser's locale and time zone (default: the machine's). */
  locale?: string;
  timezoneId?: string;
  width?: number;
  height?: number;
  /** Local storage entries present before the page starts. */
  storage?: Record<string, string>;
  colorScheme?: 'light' | 'dark';
  /** Install playwright's fake clock before the page loads. */
  clock?: boolean;
  /** Start the fake clock at this instant. */
  time?: Date;
  /** Runs before the page loads, after the harness's own init script. */
  beforeLoad?: (page: Page) => Promise<void>;
}

export interface OpenedPage {
  context: BrowserContext;
  page: Page;
  /** Policy violations, console errors and page errors seen so far. */
  problems(): Promise<string[]>;
}

/** Opens the page in a fresh context and starts watching for problems. */
export async function openPage(browser: Browser, origin: string, options: OpenOptions = {}): Promise<OpenedPage> {
  const context = await browser.newContext({
    viewport: { width: options.width ?? 1000, height: options.height ?? 680 },
    colorScheme: options.colorScheme ?? 'light',
    reducedMotion: 'reduce',
    ...(options.locale ? { locale: options.locale } : {}),
    ...(options.timezoneId ? { timezoneId: options.timezoneId } : {}),
  });
  const page = await context.newPage();
  const seen: string[] = [];
  page.on('console', (m) => {
    if (m.type() === 'error') seen.push(`console: ${m.text()}`);
  });
  page.on('pageerror', (e) => seen.push(`page error: ${e.message}`));
  await page.addInitScript((storage: Record<string, string>) => {
    const w = window as unknown as { __violations: string[] };
    w.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => {
      w.__violations.push(`${e.violatedDirective} blocked ${e.blockedURI || 'inline'} (${e.sample})`);
    });
    for (const [k, v] of Object.entries(storage)) localStorage.setItem(k, v);
  }, options.storage ?? {});
  if (options.clock || options.time) await page.clock.install(options.time ? { time: options.time } : {});
  await options.beforeLoad?.(page);
  const params = new URLSearchParams();
  if (options.scenario?.length) params.set('scenario', options.scenario.join(','));
  params.set('delay', String(options.delay ?? ANSWER_DELAY_MS));
  if (options.delays) {
    params.set(
      'delays',
      Object.entries(options.delays)
        .map(([command, ms]) => `${command}:${ms}`)
        .join(','),
    );
  }
  const query = params.size > 0 ? `?${params.toString().replace(/%2C/g, ',').replace(/%3A/g, ':')}` : '';
  await page.goto(`${origin}/${query}`);
  return {
    context,
    page,
    problems: async () => {
      const violations = await page
        .evaluate(() => (window as unknown as { __violations: string[] }).__violations)
        .catch(() => [] as string[]);
      return [...violations.map((v) => `policy: ${v}`), ...seen];
    },
  };
}

/** Saves a screenshot under ui/test-output/ for a person to look at. */
export async function saveScreenshot(page: Page, name: string): Promise<void> {
  mkdirSync(OUTPUT_DIR, { recursive: true });
  await page.screenshot({ path: join(OUTPUT_DIR, `${name}.png`) });
}
