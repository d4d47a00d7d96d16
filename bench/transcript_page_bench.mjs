// node bench/transcript_page_bench.mjs TRANSCRIPT.json [--runs N] [--width W]
// (AMBREL_UI_DIST=DIR serves another build than ui/dist)
//
// The long transcript in Debian's Chromium (playwright-core from ui/): serves
// ui/dist (build it first: npm run build in ui/) under the release
// content-security policy, stands in for the native bridge with a script
// that answers `get_state` with tests/fixtures/app_state_golden.json,
// `list_sessions` with the session of TRANSCRIPT.json (made by
// gen_transcript.py) and `session_detail` with the file itself, and runs
// bench/transcript_driver.js: opening the session, five keystrokes in
// "Search this session", "Clear search", "Hide tools", "Show tools",
// "Expand all" and "Collapse all". Prints each run and the medians.
import { createServer } from 'node:http';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';

const ROOT = fileURLToPath(new URL('..', import.meta.url));
const UI = join(ROOT, 'ui');
const DIST = process.env.AMBREL_UI_DIST ?? join(UI, 'dist');
const { chromium } = createRequire(join(UI, 'package.json'))('playwright-core');

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(name);
  if (at < 0) return fallback;
  const value = Number(args[at + 1]);
  args.splice(at, 2);
  return value;
};
const runs = option('--runs', 3);
const width = option('--width', 1280);
if (args.length !== 1) {
  console.error('usage: node bench/transcript_page_bench.mjs TRANSCRIPT.json [--runs N] [--width W]');
  process.exit(2);
}
const detail = readFileSync(args[0], 'utf8');
const state = readFileSync(join(ROOT, 'tests/fixtures/app_state_golden.json'), 'utf8');
const driver = readFileSync(join(ROOT, 'bench/transcript_driver.js'), 'utf8');
const config = JSON.parse(readFileSync(join(UI, 'app-config.json'), 'utf8'));
const policy = Object.entries(config.content_security_policy)
  .map(([directive, sources]) => `${directive} ${sources.join(' ')}`)
  .join('; ');

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8', '.woff2': 'font/woff2' };
const server = createServer((req, res) => {
  const path = new URL(req.url ?? '/', 'http://x').pathname;
  const file = normalize(join(DIST, path === '/' ? 'index.html' : path));
  try {
    const body = readFileSync(file);
    res.writeHead(200, { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream', 'Content-Security-Policy': policy });
    res.end(body);
  } catch {
    res.writeHead(404).end();
  }
});
await new Promise((done) => server.listen(0, '127.0.0.1', done));
const origin = `http://127.0.0.1:${server.address().port}`;

// The stand-in of the native bridge; answers arrive parsed, as in the window.
function bridge({ state, detail }) {
  const answer = JSON.parse(detail);
  const item = answer.session;
  const replies = {
    get_state: () => JSON.parse(state),
    list_sessions: () => ({ total: 1, items: [item] }),
    session_detail: () => JSON.parse(detail),
  };
  window.__AMBREL_NATIVE__ = {
    invoke: (command) =>
      new Promise((resolve, reject) =>
        setTimeout(() => (replies[command] ? resolve(replies[command]()) : reject('Not available in this benchmark.')), 0),
      ),
    listen: () => Promise.resolve(1),
    unlisten: () => undefined,
  };
}

const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
const results = [];
try {
  for (let run = 0; run < runs; run++) {
    const page = await browser.newPage({ viewport: { width, height: 800 } });
    await page.addInitScript(bridge, { state, detail });
    await page.goto(`${origin}/`);
    await page.evaluate(driver);
    await page.waitForFunction(() => window.__benchResult !== null, null, { timeout: 600000, polling: 100 });
    const result = await page.evaluate(() => window.__benchResult);
    await page.close();
    if (!result.ok) throw new Error(result.error);
    console.log(`run ${run + 1}: ${JSON.stringify(result)}`);
    results.push(result);
  }
} finally {
  await browser.close();
  server.close();
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};
const line = (name, values) => console.log(`${name.padEnd(22)} median ${median(values).toFixed(0).padStart(6)} ms  max ${Math.max(...values).toFixed(0).padStart(6)} ms`);
line('open (after answer)', results.map((r) => r.open_after_answer_ms));
line('open (from click)', results.map((r) => r.open_ms));
line('bridge round trip', results.map((r) => r.bridge_ms));
line('keystroke', results.flatMap((r) => r.keystroke_ms));
line('first letter', results.map((r) => r.keystroke_ms[0]));
line('later letters', results.flatMap((r) => r.keystroke_ms.slice(1)));
for (const key of ['clear', 'hide', 'show', 'expand', 'collapse']) line(key, results.map((r) => r[`${key}_ms`]));
