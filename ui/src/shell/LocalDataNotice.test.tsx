// @vitest-environment jsdom
import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it } from 'vitest';
import { setBackendForTesting } from '../bridge';
import { mount, settle, unmountAll } from '../testing/render';
import { LocalDataNotice } from './LocalDataNotice';

afterEach(() => {
  unmountAll();
  setBackendForTesting(null);
});

const problem = { cause: 'file is not a database', path: '/home/u/.local/share/com.quorvel.ambrel/collector.sqlite' };

function backend(answer: () => Promise<unknown>, calls: string[]) {
  return {
    invoke: (command: string) => {
      calls.push(command);
      return answer();
    },
    listen: async () => 1,
    unlisten: () => undefined,
  };
}

describe('LocalDataNotice', () => {
  it('names the cause and the file and rebuilds on request', async () => {
    const calls: string[] = [];
    setBackendForTesting(backend(() => Promise.resolve(null), calls));
    const host = mount(<LocalDataNotice problem={problem} />);
    expect(host.textContent).toContain("Ambrel's local data can't be read.");
    expect(host.textContent).toContain(`${problem.cause} (${problem.path})`);
    const button = host.querySelector<HTMLButtonElement>('button')!;
    expect(button.textContent).toBe('Rebuild local data');
    await act(async () => button.click());
    await settle();
    expect(calls).toEqual(['rebuild_local_data']);
  });

  it('shows why a rebuild failed and lets the user try again', async () => {
    const calls: string[] = [];
    setBackendForTesting(backend(() => Promise.reject("Couldn't rebuild the local data: disk full"), calls));
    const host = mount(<LocalDataNotice problem={problem} />);
    await act(async () => host.querySelector<HTMLButtonElement>('button')!.click());
    await settle();
    expect(host.querySelector('p[role="alert"]')!.textContent).toBe("Couldn't rebuild the local data: disk full");
    expect(host.querySelector<HTMLButtonElement>('button')!.disabled).toBe(false);
  });
});
