// The transcript benchmark's steps, run inside the page (the same text in
// Chromium and in the real window). The page must show the main screen with
// the bridge answering `list_sessions` with the long session and
// `session_detail` with its transcript. Starts the run and leaves its result
// in window.__benchResult: {ok, open_ms, open_after_answer_ms, keystroke_ms[],
// keystroke_frames[], clear_ms, hide_ms, show_ms, expand_ms, collapse_ms} or
// {ok: false, error}. keystroke_frames holds, per keystroke, each frame
// waited for as [ms until its animation-frame callbacks ran (the page's own
// work and the wait for the frame), ms from there to the task after them
// (where the engine has laid out and painted)]; the last frame is the quiet
// one, not counted in the keystroke's time.
// Each time runs from the action to the end of the first frame after which
// the page's DOM stopped changing (the frame's layout and paint included).
// Opening after the answer arrived is the time from the click less a bare
// call's round trip through the bridge (bridge_ms, the median of three).
(() => {
  window.__benchResult = null;
  // A frame: resolves in a task after the next animation frame, with the
  // times at which that frame's callbacks ran and the task after it.
  const frame = () =>
    new Promise((done) =>
      requestAnimationFrame(() => {
        const raf = performance.now();
        setTimeout(() => done({ raf, after: performance.now() }), 0);
      }),
    );
  const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
  const until = async (test, what, ms = 60000) => {
    const end = performance.now() + ms;
    while (!test()) {
      if (performance.now() > end) throw new Error(`timed out waiting for ${what}`);
      await sleep(5);
    }
  };
  // Runs the action and waits for a frame without DOM changes.
  const settle = async (action, ready = () => true, frames = null) => {
    let changed = true;
    const observer = new MutationObserver(() => (changed = true));
    observer.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
    const t0 = performance.now();
    action();
    let last = t0;
    while (changed || !ready()) {
      if (performance.now() - t0 > 600000) {
        observer.disconnect();
        throw new Error('the page did not settle within 10 min');
      }
      changed = false;
      const before = performance.now();
      const f = await frame();
      if (frames) frames.push([Math.round(f.raf - before), Math.round(f.after - f.raf)]);
      if (changed) last = performance.now();
      else if (last === t0) last = performance.now();
    }
    observer.disconnect();
    return last - t0;
  };
  const button = (name) =>
    [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === name || b.getAttribute('aria-label') === name);
  const type = (input, text) => {
    input.value = text;
    input.dispatchEvent(new Event('input', { bubbles: true }));
  };

  (async () => {
    const step = (what) => console.log(`transcript bench: ${what}`);
    await until(() => button('Sessions'), 'the Sessions button');
    step('main screen');
    button('Sessions').click();
    await until(() => document.querySelector('.session-item'), 'the session list');
    await sleep(300);

    // The bridge's own share of opening: a bare call of the same command,
    // from the call to its answer in the page (transfer and decoding).
    const item = document.querySelector('.session-item');
    const bridgeTimes = [];
    for (let i = 0; i < 3; i++) {
      const t = performance.now();
      await window.__AMBREL_NATIVE__.invoke('session_detail', { tool: 'claude_code', id: 'bench-long' });
      bridgeTimes.push(performance.now() - t);
      await sleep(100);
    }
    const bridgeMs = bridgeTimes.sort((a, b) => a - b)[1];
    const rows = () => document.querySelectorAll('.transcript .turn').length;
    const open = await settle(() => item.click(), () => rows() > 0);
    step('opened');
    const input = document.querySelector('input[aria-label="Search this session"]');
    const keystroke = [];
    const keystrokeFrames = [];
    for (const text of ['r', 're', 'ret', 'retr', 'retry']) {
      const frames = [];
      keystroke.push(await settle(() => type(input, text), () => true, frames));
      keystrokeFrames.push(frames);
    }
    step('searched');
    await sleep(200);
    const clear = await settle(() => button('Clear search').click());
    await sleep(200);
    const hide = await settle(() => button('Hide tools').click());
    await sleep(200);
    const show = await settle(() => button('Show tools').click());
    await sleep(200);
    const expand = await settle(() => button('Expand all').click());
    await sleep(200);
    const collapse = await settle(() => button('Collapse all').click());
    window.__benchResult = {
      ok: true,
      rows_in_dom: rows(),
      open_ms: open,
      bridge_ms: bridgeMs,
      open_after_answer_ms: open - bridgeMs,
      keystroke_ms: keystroke,
      keystroke_frames: keystrokeFrames,
      clear_ms: clear,
      hide_ms: hide,
      show_ms: show,
      expand_ms: expand,
      collapse_ms: collapse,
    };
  })().catch((e) => (window.__benchResult = { ok: false, error: String(e && e.message ? e.message : e) }));
  return true;
})();
