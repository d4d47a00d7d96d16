// @vitest-environment jsdom
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it } from 'vitest';
import { useAction, type ActionHandle } from './useAction';

let action: ActionHandle;
function Probe() {
  action = useAction();
  return null;
}
const root = document.createElement('div');

afterEach(() => render(null, root));

describe('useAction', () => {
  it('is busy while the action runs, then shows the success text', async () => {
    await act(() => render(<Probe />, root));
    let finish: () => void = () => undefined;
    let result: Promise<boolean> = Promise.resolve(false);
    await act(() => {
      result = action.run(() => new Promise<void>((ok) => (finish = ok)), 'Saved.');
    });
    expect(action.busy).toBe(true);
    await act(async () => {
      finish();
      await result;
    });
    expect(await result).toBe(true);
    expect(action).toMatchObject({ busy: false, feedback: { tone: 'good', text: 'Saved.' } });
  });

  it('shows the error text of a failure, and a later action clears it', async () => {
    await act(() => render(<Probe />, root));
    let ok = true;
    await act(async () => {
      ok = await action.run(() => Promise.reject("Couldn't change the login item."));
    });
    expect(ok).toBe(false);
    expect(action.feedback).toEqual({ tone: 'bad', text: "Couldn't change the login item." });
    await act(async () => {
      await action.run(() => Promise.resolve());
    });
    expect(action.feedback).toBeNull();
  });
});
