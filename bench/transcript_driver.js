// The transcript benchmarks' probe, run in the page (the same text in
// Chromium and in the real window): it times a step from the input event
// that starts it (a real key press or click, from the event's own time
// stamp) to the painted screen, and watches for changes after that.
//
//   window.__paint.arm(aim)     before the step: starts watching; `aim` is
//       the element the step's input must land in (a click's; null for a
//       key)
//   window.__paint.settle(what) after the step was sent: resolves with
//       {ok, ms, event, late_ms[], frames}, or {ok: false, error, ...} with
//       what was seen when the input missed its aim or the page kept
//       changing (the last changes, the animations running):
//       ms      from the first input event after arm() to the frame after
//               the one that showed the last change (the DOM's, or the end
//               of a CSS transition or animation), once one frame passed
//               without any; `what` "open" also waits for transcript rows;
//       late_ms each change seen in the quiet second after that, in ms
//               from the event (a late repaint; none expected);
//       late_what the DOM changes among them, described (the last 30);
//       late_at   their times of day (UTC), to tell a clock's tick;
//       frames  the frames waited for;
//       phases  {first, last, frame}: the first and the last DOM change and
//               the start of the frame that showed it, in ms from the
//               event (script before `last`, layout and paint after `frame`).
//   window.__paint.floor(n)     the median time between frames that change
//       nothing and between frames that each change one letter: {idle,
//       letter} in ms (the engine's own cost of a frame)
//   window.__paint.answered     the time the last answer of over 1 MB (the
//       session's detail) was parsed in the page: by the bridge's own
//       JSON.parse in the window, by the benchmark's stand-in in Chromium
(() => {
  const QUIET_MS = 1000;
  const state = {
    armed: false,
    event: null, // time stamp of the first input event after arm()
    target: null, // the element that input event went to
    aim: null, // the element it must fall inside (a click's), or null
    changes: 0, // DOM changes, transitions and animations ending
    lastChange: 0,
    firstChange: null, // the first change after the input event
    lastFrame: 0, // the frame before the painted one (it showed the last change)
    observer: null,
  };
  const note = () => {
    state.changes++;
    state.lastChange = performance.now();
    if (state.event !== null && state.firstChange === null)
      state.firstChange = state.lastChange;
  };
  // The last changes seen, described, for a step that does not settle.
  const recent = [];
  const describe = (node) => {
    const e = node && node.nodeType === 1 ? node : node?.parentElement;
    if (!e) return "?";
    const cls =
      typeof e.className === "string" && e.className
        ? "." + e.className.trim().split(/\s+/).join(".")
        : "";
    return e.tagName.toLowerCase() + cls;
  };
  const noteMutations = (list) => {
    for (const m of list) {
      const was =
        m.type === "characterData"
          ? ` ${JSON.stringify(String(m.oldValue).slice(0, 24))} -> ${JSON.stringify(m.target.data.slice(0, 24))}`
          : "";
      recent.push(
        `${m.type}${m.attributeName ? " " + m.attributeName : ""} ${describe(m.target)}${was}`,
      );
      if (recent.length > 30) recent.shift();
    }
    note();
  };
  const onInput = (e) => {
    if (state.armed && state.event === null && e.isTrusted) {
      state.event = e.timeStamp;
      state.target = e.target;
    }
  };
  for (const type of ["keydown", "pointerdown", "mousedown"])
    window.addEventListener(type, onInput, true);
  // The end of a transition or animation is a change of the screen.
  for (const type of [
    "transitionend",
    "transitioncancel",
    "animationend",
    "animationcancel",
  ]) {
    document.addEventListener(type, note);
  }
  // Transitions and animations under way that end (not a spinner's).
  const running = () =>
    document
      .getAnimations()
      .filter(
        (a) =>
          a.playState === "running" &&
          a.effect?.getComputedTiming().endTime !== Infinity,
      ).length;
  const frame = () =>
    new Promise((done) => requestAnimationFrame(() => done(performance.now())));
  const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

  // The bridge parses each answer in the page; the time the session's
  // detail was parsed is where the page's own work on it starts.
  const parse = JSON.parse;
  JSON.parse = function (text, reviver) {
    const value = parse.call(this, text, reviver);
    if (typeof text === "string" && text.length > 1000000)
      window.__paint.answered = performance.now();
    return value;
  };
  window.__paint = {
    answered: null,
    arm(aim = null) {
      state.observer?.disconnect();
      state.armed = true;
      state.event = null;
      state.target = null;
      state.aim = aim;
      recent.length = 0;
      state.changes = 0;
      state.firstChange = null;
      state.observer = new MutationObserver(noteMutations);
      state.observer.observe(document.body, {
        subtree: true,
        childList: true,
        attributes: true,
        characterData: true,
        characterDataOldValue: true,
      });
      return true;
    },
    // The window's own floor: the median time between frames over `n`
    // frames that change nothing, then over `n` frames that each change one
    // letter in a small box of their own (the least a change can cost).
    async floor(n = 30) {
      const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];
      const gaps = async (change) => {
        const out = [];
        let last = await frame();
        for (let i = 0; i < n; i++) {
          change(i);
          const at = await frame();
          out.push(at - last);
          last = at;
        }
        return Math.round(median(out) * 10) / 10;
      };
      const box = document.createElement("span");
      box.style.cssText =
        "position:fixed;left:0;bottom:0;width:1em;height:1em;overflow:hidden";
      document.body.append(box);
      const idle = await gaps(() => {});
      const letter = await gaps((i) => (box.textContent = i % 2 ? "a" : "b"));
      box.remove();
      return { idle, letter };
    },
    async settle(what) {
      const ready = () =>
        what !== "open" || document.querySelector(".transcript .turn") !== null;
      const end = performance.now() + 120000;
      while (state.event === null) {
        if (performance.now() > end)
          return { ok: false, error: "no input event reached the page" };
        await sleep(1);
      }
      // A click that landed beside its element would wait for nothing.
      if (state.aim && !state.aim.contains(state.target)) {
        state.armed = false;
        state.observer?.disconnect();
        return {
          ok: false,
          error: `the input went to ${describe(state.target)}, not ${describe(state.aim)}`,
        };
      }
      // Frames until one passes without a change (and nothing is running):
      // the frame after the one that showed the last change is the painted
      // screen (its callbacks run once that frame was produced).
      let frames = 0;
      let seen = -1;
      let painted = 0;
      const frameTimes = [];
      for (;;) {
        if (performance.now() > end)
          return {
            ok: false,
            error: "the page did not settle",
            ready: ready(),
            running: document
              .getAnimations()
              .filter((a) => a.playState === "running")
              .map(
                (a) =>
                  `${a.animationName ?? a.transitionProperty ?? "?"} ${describe(a.effect?.target)}`,
              ),
            recent,
            size: [innerWidth, innerHeight],
          };
        const before = state.changes;
        const at = await frame();
        frameTimes.push(at);
        frames++;
        if (
          seen === before &&
          state.changes === before &&
          running() === 0 &&
          ready()
        ) {
          painted = at;
          break;
        }
        seen = state.changes === before ? before : -1;
      }
      const ms = painted - state.event;
      // Where the time went: the first and the last DOM change (the page's
      // script), the frame that began after the last one (its layout and
      // paint), from the event.
      const since = (t) => (t === null ? null : Math.round(t - state.event));
      const phases = {
        first: since(state.firstChange),
        last: since(state.changes > 0 ? state.lastChange : null),
        frame: since(frameTimes.find((t) => t > state.lastChange) ?? null),
      };
      // The quiet second: any change now is a late repaint.
      const late = [];
      const lateAt = [];
      const settledAt = state.changes;
      let counted = settledAt;
      recent.length = 0;
      const quietEnd = performance.now() + QUIET_MS;
      while (performance.now() < quietEnd) {
        await sleep(20);
        if (state.changes !== counted) {
          counted = state.changes;
          late.push(Math.round(state.lastChange - state.event));
          lateAt.push(
            new Date(performance.timeOrigin + state.lastChange)
              .toISOString()
              .slice(11, 23),
          );
        }
      }
      state.armed = false;
      state.observer?.disconnect();
      return {
        ok: true,
        ms,
        event: state.event,
        late_ms: late,
        late_what: [...recent],
        late_at: lateAt,
        frames,
        phases,
      };
    },
  };
  return true;
})();
