// node bench/transcript_page_bench.mjs TRANSCRIPT.json [--runs N] [--width W] [--height H] [--trace FILE]
// (AMBREL_UI_DIST=DIR serves another build than ui/dist)
//
// The long transcript in Debian's Chromium (playwright-core from ui/): serves
// ui/dist (build it first: npm run build in ui/) under the release
// content-security policy, stands in for the native bridge with a script
// that answers `get_state` with tests/fixtures/app_state_golden.json,
// `list_sessions` with the session of TRANSCRIPT.json (made by
// gen_transcript.py) and `session_detail` with the file itself. Each step is
// a real input event (playwright's mouse and keyboard, through the browser's
// input pipeline), timed by bench/transcript_driver.js in the page from the
// event's time stamp to the painted screen: opening the session (also from
// the answer's arrival), five key presses in "Search this session" ("r" to
// "retry"), "Clear search", "Hide tools", "Show tools", "Expand all",
// "Collapse all", and End in the transcript (which must show its last row).
// Any change in the second after a step counts as a late repaint. Prints
// each run and the medians. --trace FILE writes a Chromium trace of the
// last run's key presses (open it in the browser's performance panel).
import { createServer } from "node:http";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";

const ROOT = fileURLToPath(new URL("..", import.meta.url));
const UI = join(ROOT, "ui");
const DIST = process.env.AMBREL_UI_DIST ?? join(UI, "dist");
const { chromium } = createRequire(join(UI, "package.json"))("playwright-core");

const args = process.argv.slice(2);
const option = (name, fallback, read = Number) => {
  const at = args.indexOf(name);
  if (at < 0) return fallback;
  const value = read(args[at + 1]);
  args.splice(at, 2);
  return value;
};
const runs = option("--runs", 3);
const width = option("--width", 1280);
const height = option("--height", 800);
const tracePath = option("--trace", null, String);
if (args.length !== 1) {
  console.error(
    "usage: node bench/transcript_page_bench.mjs TRANSCRIPT.json [--runs N] [--width W] [--height H] [--trace FILE]",
  );
  process.exit(2);
}
const detail = readFileSync(args[0], "utf8");
const state = readFileSync(
  join(ROOT, "tests/fixtures/app_state_golden.json"),
  "utf8",
);
const driver = readFileSync(join(ROOT, "bench/transcript_driver.js"), "utf8");
const config = JSON.parse(readFileSync(join(UI, "app-config.json"), "utf8"));
const policy = Object.entries(config.content_security_policy)
  .map(([directive, sources]) => `${directive} ${sources.join(" ")}`)
  .join("; ");

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".woff2": "font/woff2",
};
const server = createServer((req, res) => {
  const path = new URL(req.url ?? "/", "http://x").pathname;
  const file = normalize(join(DIST, path === "/" ? "index.html" : path));
  try {
    const body = readFileSync(file);
    res.writeHead(200, {
      "Content-Type": TYPES[extname(file)] ?? "application/octet-stream",
      "Content-Security-Policy": policy,
    });
    res.end(body);
  } catch {
    res.writeHead(404).end();
  }
});
await new Promise((done) => server.listen(0, "127.0.0.1", done));
const origin = `http://127.0.0.1:${server.address().port}`;

// The stand-in of the native bridge; answers arrive parsed, as in the window.
function bridge({ state, detail }) {
  const answer = JSON.parse(detail);
  const item = answer.session;
  const replies = {
    get_state: () => JSON.parse(state),
    list_sessions: () => ({ total: 1, items: [item] }),
    session_detail: () => {
      const parsed = JSON.parse(detail);
      if (window.__paint) window.__paint.answered = performance.now();
      return parsed;
    },
  };
  window.__AMBREL_NATIVE__ = {
    invoke: (command) =>
      new Promise((resolve, reject) =>
        setTimeout(
          () =>
            replies[command]
              ? resolve(replies[command]())
              : reject("Not available in this benchmark."),
          0,
        ),
      ),
    listen: () => Promise.resolve(1),
    unlisten: () => undefined,
  };
}

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  args: ["--no-sandbox"],
});
const results = [];
try {
  for (let run = 0; run < runs; run++) {
    const page = await browser.newPage({ viewport: { width, height } });
    await page.addInitScript(bridge, { state, detail });
    await page.goto(`${origin}/`);
    await page.evaluate(driver);
    const settled = async (what) => {
      const r = await page.evaluate((w) => window.__paint.settle(w), what);
      if (!r.ok) throw new Error(`${what}: ${r.error}`);
      return r;
    };
    // One step: arm the probe, send the input, wait for the painted screen.
    const step = async (what, send) => {
      await page.evaluate(() => window.__paint.arm());
      await send();
      return settled(what);
    };
    const button = (name) =>
      page.getByRole("button", { name, exact: true }).first();

    await button("Sessions").click();
    await page.locator(".session-item").first().waitFor();
    await page.waitForTimeout(300);
    const open = await step("open", () =>
      page.locator(".session-item").first().click(),
    );
    const answered = await page.evaluate(() => window.__paint.answered);
    const search = page.getByRole("searchbox", { name: "Search this session" });
    await search.click();
    await page.waitForTimeout(300);
    if (tracePath && run === runs - 1)
      await browser.startTracing(page, { path: tracePath, screenshots: false });
    const keys = [];
    for (const letter of "retry")
      keys.push(await step("key", () => page.keyboard.press(letter)));
    if (tracePath && run === runs - 1) await browser.stopTracing();
    const clear = await step("clear", () => button("Clear search").click());
    const hide = await step("hide", () => button("Hide tools").click());
    const show = await step("show", () => button("Show tools").click());
    const expand = await step("expand", () => button("Expand all").click());
    const collapse = await step("collapse", () =>
      button("Collapse all").click(),
    );
    // End, after a click on the title (which gives the pane the focus).
    await page.locator(".detail-title").click();
    const end = await step("end", () => page.keyboard.press("End"));
    const endShown = await page.evaluate(() => {
      const pane = document.querySelector(".session-detail");
      const list = document.querySelector(".transcript .vrows");
      const rows = [...document.querySelectorAll(".transcript .vrow")];
      const last = rows[rows.length - 1];
      if (!pane || !list || !last) return false;
      const p = pane.getBoundingClientRect();
      const r = last.getBoundingClientRect();
      // The last row rendered is the transcript's last when no padding stands below it.
      const isLast = getComputedStyle(list).paddingBottom === "0px";
      return {
        index: Number(last.dataset.index),
        inView: isLast && r.bottom <= p.bottom + 1 && r.bottom > p.top,
      };
    });
    await page.close();
    const result = {
      open_ms: open.ms,
      open_after_answer_ms:
        answered === null ? null : open.ms - (answered - open.event),
      keystroke_ms: keys.map((k) => k.ms),
      clear_ms: clear.ms,
      hide_ms: hide.ms,
      show_ms: show.ms,
      expand_ms: expand.ms,
      collapse_ms: collapse.ms,
      end_ms: end.ms,
      end_last_row: endShown,
      late_ms: Object.fromEntries(
        [
          ["open", open],
          ...keys.map((k, i) => [`key${i + 1}`, k]),
          ["clear", clear],
          ["hide", hide],
          ["show", show],
          ["expand", expand],
          ["collapse", collapse],
          ["end", end],
        ]
          .filter(([, r]) => r.late_ms.length > 0)
          .map(([name, r]) => [name, r.late_ms]),
      ),
    };
    console.log(
      `run ${run + 1}: ${JSON.stringify(result, (k, v) => (typeof v === "number" ? Math.round(v) : v))}`,
    );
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
const line = (name, values) =>
  console.log(
    `${name.padEnd(22)} median ${median(values).toFixed(0).padStart(6)} ms  max ${Math.max(
      ...values,
    )
      .toFixed(0)
      .padStart(6)} ms`,
  );
line(
  "open (after answer)",
  results.map((r) => r.open_after_answer_ms),
);
line(
  "open (from click)",
  results.map((r) => r.open_ms),
);
line(
  "keystroke",
  results.flatMap((r) => r.keystroke_ms),
);
line(
  "first letter",
  results.map((r) => r.keystroke_ms[0]),
);
line(
  "later letters",
  results.flatMap((r) => r.keystroke_ms.slice(1)),
);
for (const key of ["clear", "hide", "show", "expand", "collapse", "end"])
  line(
    key,
    results.map((r) => r[`${key}_ms`]),
  );
const lates = results.flatMap((r) => Object.values(r.late_ms).flat());
console.log(
  `late repaints          ${lates.length === 0 ? "none" : lates.join(", ") + " ms after their step"}`,
);
console.log(
  `End shows the last row ${results.every((r) => r.end_last_row && r.end_last_row.inView) ? "in every run" : "NOT in every run"}`,
);
