// The transcript benchmark's steps, run inside the page (the same text in
// Chromium and in the real window). The page must show the main screen with
// the bridge answering `list_sessions` with the long session and
// `session_detail` with its transcript. Starts the run and leaves its result
// in window.__benchResult: {ok, open_ms, open_after_answer_ms, keystroke_ms[],
// clear_ms, hide_ms, show_ms, expand_ms, collapse_ms} or {ok: false, error}.
// Each time runs from the action to the end of the first frame after which
// the page's DOM stopped changing (the frame's layout and paint included).
(() => {
  window.__benchResult = null;
  const frame = () => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0)));
  const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
  const until = async (test, what, ms = 60000) => {
    const end = performance.now() + ms;
    while (!test()) {
      if (performance.now() > end) throw new Error(`timed out waiting for ${what}`);
      await sleep(5);
    }
  };
  // Runs the action and waits for a frame without DOM changes.
  const settle = async (action, ready = () => true) => {
    let changed = true;
    const observer = new MutationObserver(() => (changed = true));
    observer.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
    const t0 = performance.now();
    action();
    let last = t0;
    while (changed || !ready()) {
      changed = false;
      await frame();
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
    await until(() => button('Sessions'), 'the Sessions button');
    button('Sessions').click();
    await until(() => document.querySelector('.session-item'), 'the session list');
    await sleep(300);

    // When the transcript's answer reaches the page.
    const bridge = window.__AMBREL_NATIVE__;
    const invoke = bridge.invoke;
    let answered = null;
    bridge.invoke = (command, args) => {
      const call = invoke.call(bridge, command, args);
      if (command === 'session_detail') call.then(() => (answered = performance.now()));
      return call;
    };
    const rows = () => document.querySelectorAll('.transcript .turn').length;
    const clickAt = performance.now();
    const open = await settle(() => document.querySelector('.session-item').click(), () => rows() > 0);
    const openEnd = clickAt + open;
    bridge.invoke = invoke;

    const input = document.querySelector('input[aria-label="Search this session"]');
    const keystroke = [];
    for (const text of ['r', 're', 'ret', 'retr', 'retry']) keystroke.push(await settle(() => type(input, text)));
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
      open_after_answer_ms: answered === null ? null : openEnd - answered,
      keystroke_ms: keystroke,
      clear_ms: clear,
      hide_ms: hide,
      show_ms: show,
      expand_ms: expand,
      collapse_ms: collapse,
    };
  })().catch((e) => (window.__benchResult = { ok: false, error: String(e && e.message ? e.message : e) }));
  return true;
})();
