// The transcript benchmarks' probe, run in the page (the same text in
// Chromium and in the real window): it times a step from the input event
// that starts it (a real key press or click, from the event's own time
// stamp) to the painted screen, and watches for changes after that.
//
//   window.__paint.arm()        before the step: starts watching
//   window.__paint.settle(what) after the step was sent: resolves with
//       {ok, ms, event, late_ms[], frames}:
//       ms      from the first input event after arm() to the frame after
//               the one that showed the last change (the DOM's, or the end
//               of a CSS transition or animation), once one frame passed
//               without any; `what` "open" also waits for transcript rows;
//       late_ms each change seen in the quiet second after that, in ms
//               from the event (a late repaint; none expected);
//       frames  the frames waited for.
//   window.__paint.answered     the time the bridge stand-in handed the
//       last `session_detail` answer to the page (set by the benchmark's
//       bridge, when it has one)
(() => {
  const QUIET_MS = 1000;
  const state = {
    armed: false,
    event: null, // time stamp of the first input event after arm()
    changes: 0, // DOM changes, transitions and animations ending
    lastChange: 0,
    observer: null,
  };
  const note = () => {
    state.changes++;
    state.lastChange = performance.now();
  };
  const onInput = (e) => {
    if (state.armed && state.event === null && e.isTrusted)
      state.event = e.timeStamp;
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

  window.__paint = {
    answered: null,
    arm() {
      state.observer?.disconnect();
      state.armed = true;
      state.event = null;
      state.changes = 0;
      state.observer = new MutationObserver(note);
      state.observer.observe(document.body, {
        subtree: true,
        childList: true,
        attributes: true,
        characterData: true,
      });
      return true;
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
      // Frames until one passes without a change (and nothing is running):
      // the frame after the one that showed the last change is the painted
      // screen (its callbacks run once that frame was produced).
      let frames = 0;
      let seen = -1;
      let painted = 0;
      for (;;) {
        if (performance.now() > end)
          return { ok: false, error: "the page did not settle" };
        const before = state.changes;
        const at = await frame();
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
      // The quiet second: any change now is a late repaint.
      const late = [];
      const settledAt = state.changes;
      let counted = settledAt;
      const quietEnd = performance.now() + QUIET_MS;
      while (performance.now() < quietEnd) {
        await sleep(20);
        if (state.changes !== counted) {
          counted = state.changes;
          late.push(Math.round(state.lastChange - state.event));
        }
      }
      state.armed = false;
      state.observer?.disconnect();
      return { ok: true, ms, event: state.event, late_ms: late, frames };
    },
  };
  return true;
})();
