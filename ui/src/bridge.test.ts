import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  callCommand,
  errorText,
  listenEvent,
  nativeBridge,
  NATIVE_BRIDGE_KEY,
  setBackendForTesting,
  statsApi,
  type NativeBridge,
} from './bridge';

function fakeBackend() {
  const handlers = new Map<number, (p: unknown) => void>();
  let next = 1;
  const backend = {
    invoke: vi.fn((command: string, args: Record<string, unknown>) => Promise.resolve({ command, args })),
    listen: vi.fn((_event: string, handler: (p: unknown) => void) => {
      handlers.set(next, handler);
      return Promise.resolve(next++);
    }),
    unlisten: vi.fn((_event: string, id: number) => void handlers.delete(id)),
    emit: (payload: unknown) => handlers.forEach((h) => h(payload)),
  };
  setBackendForTesting(backend);
  return backend;
}

afterEach(() => {
  setBackendForTesting(null);
  delete (globalThis as Record<string, unknown>)[NATIVE_BRIDGE_KEY];
});

describe('errorText', () => {
  it.each([
    ['a text', 'Sign-in timed out after 5 minutes. Try again.', 'Sign-in timed out after 5 minutes. Try again.'],
    ['an empty text', '', ''],
    ['an error', new Error("Couldn't change the login item."), "Couldn't change the login item."],
    ['an object with a message', { message: 'cancelled' }, 'cancelled'],
    ['an error without a message', new Error(''), 'Something went wrong.'],
    ['an object whose message is not text', { message: 42 }, 'Something went wrong.'],
    ['a number', 7, 'Something went wrong.'],
    ['null', null, 'Something went wrong.'],
    ['undefined', undefined, 'Something went wrong.'],
  ])('%s', (_name, rejection, text) => {
    expect(errorText(rejection)).toBe(text);
  });
});

describe('nativeBridge', () => {
  it('is the global object when it has invoke, listen and unlisten', () => {
    expect(nativeBridge()).toBeNull();
    (globalThis as Record<string, unknown>)[NATIVE_BRIDGE_KEY] = { invoke: () => null, listen: () => null };
    expect(nativeBridge()).toBeNull();
    const complete = { invoke: () => null, listen: () => null, unlisten: () => null };
    (globalThis as Record<string, unknown>)[NATIVE_BRIDGE_KEY] = complete;
    expect(nativeBridge()).toBe(complete as unknown as NativeBridge);
  });
});

describe('callCommand', () => {
  it('passes the name and the argument object, an empty object when none', async () => {
    const b = fakeBackend();
    await expect(callCommand('set_theme', { theme: 'dark' })).resolves.toEqual({
      command: 'set_theme',
      args: { theme: 'dark' },
    });
    await callCommand('get_state');
    expect(b.invoke).toHaveBeenLastCalledWith('get_state', {});
  });

  it('rejects with the command error as it came', async () => {
    const b = fakeBackend();
    b.invoke.mockReturnValueOnce(Promise.reject('Unknown theme'));
    await expect(callCommand('set_theme', { theme: 'blue' })).rejects.toBe('Unknown theme');
  });

  it('statsApi sends the commands with their argument keys', async () => {
    const b = fakeBackend();
    const filter = { tool: null, project: 'web', from: 1, to: 2 };
    await statsApi.overview(filter);
    expect(b.invoke).toHaveBeenLastCalledWith('stats_overview', { filter });
    await statsApi.sessions(filter, 'fix', 'cost', 50, 100);
    expect(b.invoke).toHaveBeenLastCalledWith('list_sessions', {
      filter,
      query: 'fix',
      sort: 'cost',
      limit: 50,
      offset: 100,
    });
    await statsApi.detail('codex', 'abc');
    expect(b.invoke).toHaveBeenLastCalledWith('session_detail', { tool: 'codex', id: 'abc' });
    await statsApi.limits();
    expect(b.invoke).toHaveBeenLastCalledWith('usage_limits', {});
    await statsApi.setClaudeHook(true);
    expect(b.invoke).toHaveBeenLastCalledWith('set_claude_hook', { enabled: true });
  });
});

describe('listenEvent', () => {
  it('delivers payloads until stopped, then unlistens once', async () => {
    const b = fakeBackend();
    const seen: unknown[] = [];
    const stop = await listenEvent('state', (p) => seen.push(p));
    b.emit(1);
    stop();
    stop();
    b.emit(2);
    expect(seen).toEqual([1]);
    expect(b.unlisten).toHaveBeenCalledTimes(1);
    expect(b.unlisten).toHaveBeenCalledWith('state', 1);
  });
});
