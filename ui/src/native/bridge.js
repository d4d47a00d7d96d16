// The native side of the bridge: the application's window injects this
// script into the page's top frame at document start, before the page's own
// scripts (src/platform/desktop/window.cpp; the build embeds this file into the
// program). It installs `window.__AMBREL_NATIVE__`, the `NativeBridge` of
// src/bridge.ts (see README.md, "Native bridge contract"), and
// `window.__AMBREL_DELIVER__`, through which the window hands back replies and
// events. Calls, replies and events travel as JSON texts over the message
// handler "ambrel"; the answer of a call is parsed here, so no answer is ever
// run as script. A plain script (no module, no build step): it must keep to
// what WebKitGTK runs as it stands.

/** @typedef {import('../bridge').NativeBridge} NativeBridge */

(() => {
  'use strict';
  if (window.__AMBREL_NATIVE__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.ambrel;
  if (!channel) return;
  const post = (message) => channel.postMessage(JSON.stringify(message));
  const text = (value) => (typeof value === 'string' ? value : String(value));
  const calls = new Map();
  const listeners = new Map();
  let nextCall = 1;
  let nextListener = 1;
  /** @type {NativeBridge} */
  const native = {
    invoke(command, args) {
      return new Promise((resolve, reject) => {
        let argsText;
        try {
          argsText = JSON.stringify(args === undefined ? {} : args);
        } catch (e) {
          reject(text((e && e.message) || e));
          return;
        }
        if (typeof argsText !== 'string') {
          reject('The arguments of ' + text(command) + ' are not a JSON value.');
          return;
        }
        const id = nextCall++;
        calls.set(id, { resolve, reject });
        try {
          post({ id, command: text(command), args: argsText });
        } catch (e) {
          calls.delete(id);
          reject(text((e && e.message) || e));
        }
      });
    },
    listen(event, handler) {
      const name = text(event);
      const id = nextListener++;
      if (!listeners.has(name)) listeners.set(name, new Map());
      listeners.get(name).set(id, handler);
      return Promise.resolve(id);
    },
    unlisten(event, id) {
      const forEvent = listeners.get(text(event));
      if (forEvent) forEvent.delete(id);
    },
    startDragging() {
      post({ drag: true });
      return Promise.resolve();
    },
  };
  const deliver = (kind, id, name, payload) => {
    if (kind === 'resolve' || kind === 'reject') {
      const call = calls.get(id);
      if (!call) return;
      calls.delete(id);
      if (kind === 'reject') {
        call.reject(payload);
        return;
      }
      let value;
      try {
        value = JSON.parse(payload);
      } catch {
        call.reject('The answer to ' + name + ' could not be read.');
        return;
      }
      call.resolve(value);
    } else if (kind === 'event') {
      const forEvent = listeners.get(name);
      if (!forEvent || forEvent.size === 0) return;
      let value;
      try {
        value = JSON.parse(payload);
      } catch {
        return;
      }
      for (const [id, handler] of [...forEvent]) {
        // A handler may end a later one's subscription.
        if (!forEvent.has(id)) continue;
        try {
          handler(value);
        } catch (e) {
          console.error(e);
        }
      }
    }
  };
  Object.defineProperty(window, '__AMBREL_NATIVE__', { value: Object.freeze(native) });
  Object.defineProperty(window, '__AMBREL_DELIVER__', { value: deliver });
})();
