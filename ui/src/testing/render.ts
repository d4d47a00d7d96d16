// Test helper (jsdom): renders components into the document and lets their
// pending answers and 0 ms timers run.
//
//   mount(node)       renders into a fresh element of the body and returns it
//   unmountAll()      unmounts and removes every element mount made (afterEach)
//   settle(rounds)    lets answers and 0 ms timers run, a few rounds deep

import { render, type ComponentChild } from 'preact';
import { act } from 'preact/test-utils';

const hosts: HTMLElement[] = [];

export function mount(node: ComponentChild): HTMLElement {
  const host = document.createElement('div');
  document.body.append(host);
  hosts.push(host);
  act(() => render(node, host));
  return host;
}

export function unmountAll(): void {
  for (const host of hosts.splice(0)) {
    render(null, host);
    host.remove();
  }
}

export async function settle(rounds = 3): Promise<void> {
  for (let i = 0; i < rounds; i++) await act(() => new Promise<void>((ok) => setTimeout(ok, 0)));
}
