// @vitest-environment jsdom
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { setBackendForTesting, type AppState } from '../bridge';
import { useAppState, type AppStateHandle } from './useAppState';

let latest: AppStateHandle;
function Probe() {
  latest = useAppState();
  return null;
}

const doc = (status_line: string) => ({ phase: 'idle', status_line }) as AppState;

function backend(getState: () => Promise<unknown>) {
  const handlers = new Map<number, (p: unknown) => void>();
  const order: string[] = [];
  const b = {
    order,
    invoke: vi.fn((command: string) => {
      order.push(command);
      return getState();
    }),
    listen: vi.fn((event: string, handler: (p: unknown) => void) => {
      order.push(`listen ${event}`);
      handlers.set(1, handler);
      return Promise.resolve(1);
    }),
    unlisten: vi.fn(() => void handlers.delete(1)),
    emit: (p: unknown) => handlers.get(1)?.(p),
  };
  setBackendForTesting(b);
  return b;
}

const root = document.createElement('div');
const settle = () => act(() => new Promise<void>((ok) => setTimeout(ok, 0)));

afterEach(() => {
  render(null, root);
  setBackendForTesting(null);
});

describe('useAppState', () => {
  it('subscribes to "state" before asking get_state, and takes its answer', async () => {
    const b = backend(() => Promise.resolve(doc('Synced 4 min ago')));
    await act(() => render(<Probe />, root));
    expect(latest).toEqual({ state: null, failed: false });
    await settle();
    expect(b.order).toEqual(['listen state', 'get_state']);
    expect(latest).toEqual({ state: doc('Synced 4 min ago'), failed: false });
  });

  it('takes whatever arrives last', async () => {
    let answer: (v: unknown) => void = () => undefined;
    const b = backend(() => new Promise((ok) => (answer = ok)));
    await act(() => render(<Probe />, root));
    await settle();
    await act(() => b.emit(doc('Syncing')));
    expect(latest.state?.status_line).toBe('Syncing');
    await act(() => answer(doc('Synced just now')));
    await settle();
    expect(latest.state?.status_line).toBe('Synced just now');
    await act(() => b.emit(doc('Synced 1 min ago')));
    expect(latest.state?.status_line).toBe('Synced 1 min ago');
  });

  it('reports a failed first get_state', async () => {
    backend(() => Promise.reject('no state'));
    await act(() => render(<Probe />, root));
    await settle();
    expect(latest).toEqual({ state: null, failed: true });
  });

  it('unsubscribes on teardown and ignores later events', async () => {
    const b = backend(() => Promise.resolve(doc('a')));
    await act(() => render(<Probe />, root));
    await settle();
    const before = latest;
    render(null, root);
    expect(b.unlisten).toHaveBeenCalledWith('state', 1);
    b.emit(doc('b'));
    expect(latest).toBe(before);
  });
});
