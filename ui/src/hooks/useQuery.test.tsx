// @vitest-environment jsdom
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it } from 'vitest';
import { useQuery, type QueryResult } from './useQuery';

interface Pending<T> {
  resolve: (v: T) => void;
  reject: (e: unknown) => void;
}

/** Calls whose answers the test hands out in any order. */
function calls<T>() {
  const pending: Pending<T>[] = [];
  const start = () => new Promise<T>((resolve, reject) => pending.push({ resolve, reject }));
  return { pending, start };
}

let root: HTMLElement;
let latest: QueryResult<string>;

function Probe({ start, dep }: { start: () => Promise<string>; dep: number }) {
  latest = useQuery(start, [dep]);
  return null;
}

async function show(start: () => Promise<string>, dep: number) {
  await act(() => render(<Probe start={start} dep={dep} />, root));
}

const settle = () => act(() => new Promise<void>((ok) => setTimeout(ok, 0)));

afterEach(() => render(null, root));

describe('useQuery', () => {
  root = document.createElement('div');

  it('is loading until the first answer, then holds it', async () => {
    const c = calls<string>();
    await show(c.start, 1);
    expect(latest).toEqual({ data: null, error: null, loading: true });
    c.pending[0].resolve('a');
    await settle();
    expect(latest).toEqual({ data: 'a', error: null, loading: false });
  });

  it('uses only the answer of the latest start', async () => {
    const c = calls<string>();
    await show(c.start, 1);
    await show(c.start, 2);
    expect(c.pending).toHaveLength(2);
    c.pending[1].resolve('second');
    await settle();
    c.pending[0].resolve('first');
    await settle();
    expect(latest.data).toBe('second');
  });

  it('keeps the previous data beside the error text of a failure', async () => {
    const c = calls<string>();
    await show(c.start, 1);
    c.pending[0].resolve('good');
    await settle();
    await show(c.start, 2);
    expect(latest.loading).toBe(true);
    c.pending[1].reject("Ambrel's local data couldn't be read.");
    await settle();
    expect(latest).toEqual({ data: 'good', error: "Ambrel's local data couldn't be read.", loading: false });
  });

  it('a start that throws counts as a failure', async () => {
    await show(() => {
      throw new Error('bad filter');
    }, 1);
    await settle();
    expect(latest).toEqual({ data: null, error: 'bad filter', loading: false });
  });

  it('ignores answers after the caller is gone', async () => {
    const c = calls<string>();
    await show(c.start, 1);
    const before = latest;
    render(null, root);
    c.pending[0].resolve('late');
    await settle();
    expect(latest).toBe(before);
  });
});
