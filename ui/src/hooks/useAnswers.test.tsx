// @vitest-environment jsdom
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it } from 'vitest';
import { useAnswers, type Answers } from './useAnswers';

interface Q {
  key: string;
  n: number;
}
interface A {
  main: string;
  side: string;
}

/** Calls whose answers the test hands out in any order, by part and question. */
function calls() {
  const pending: { part: keyof A; n: number; resolve: (v: string) => void; reject: (e: unknown) => void }[] = [];
  const start = (part: keyof A) => (q: Q) =>
    new Promise<string>((resolve, reject) => pending.push({ part, n: q.n, resolve, reject }));
  const find = (part: keyof A, n: number) => pending.find((p) => p.part === part && p.n === n)!;
  return { starts: { main: start('main'), side: start('side') }, find };
}

let root: HTMLElement;
let latest: Answers<Q, A>;

function Probe({ question, starts }: { question: Q; starts: { [K in keyof A]: (q: Q) => Promise<A[K]> } }) {
  latest = useAnswers(question, starts, 'main');
  return null;
}

const questions = new Map<number, Q>();
/** The question `n`, one object per `n` (a new object asks again). */
const question = (n: number, key = `k${n}`): Q => {
  if (!questions.has(n)) questions.set(n, { key, n });
  return questions.get(n)!;
};

async function ask(q: Q, starts: ReturnType<typeof calls>['starts']) {
  await act(() => render(<Probe question={q} starts={starts} />, root));
}
const settle = () => act(() => new Promise<void>((ok) => setTimeout(ok, 0)));
const summary = () => ({
  asked: latest.shown?.asked.n ?? null,
  main: latest.shown?.parts.main ?? null,
  side: latest.shown?.parts.side ?? null,
  loading: latest.loading,
  stale: latest.stale,
});

afterEach(() => {
  render(null, root);
  questions.clear();
});

describe('useAnswers', () => {
  root = document.createElement('div');

  it('shows nothing until every part of the question has answered, in whatever order', async () => {
    const c = calls();
    await ask(question(1), c.starts);
    c.find('side', 1).resolve('s1');
    await settle();
    expect(summary()).toEqual({ asked: null, main: null, side: null, loading: true, stale: false });
    c.find('main', 1).resolve('m1');
    await settle();
    expect(summary()).toEqual({
      asked: 1,
      main: { data: 'm1', error: null },
      side: { data: 's1', error: null },
      loading: false,
      stale: false,
    });
  });

  it('keeps the whole last set while a new question has answered only in part', async () => {
    const c = calls();
    await ask(question(1), c.starts);
    c.find('main', 1).resolve('m1');
    c.find('side', 1).resolve('s1');
    await settle();
    await ask(question(2), c.starts);
    // The new question's side part answers first: it is not shown beside the old main part.
    c.find('side', 2).resolve('s2');
    await settle();
    expect(summary()).toMatchObject({
      asked: 1,
      main: { data: 'm1' },
      side: { data: 's1' },
      loading: true,
      stale: true,
    });
    c.find('main', 2).resolve('m2');
    await settle();
    expect(summary()).toMatchObject({ asked: 2, main: { data: 'm2' }, side: { data: 's2' }, loading: false });
    expect(latest.stale).toBe(false);
  });

  it('drops the answers of an older question that arrive after a newer one', async () => {
    const c = calls();
    await ask(question(1), c.starts);
    await ask(question(2), c.starts);
    c.find('main', 2).resolve('m2');
    c.find('side', 2).resolve('s2');
    await settle();
    c.find('main', 1).resolve('m1');
    c.find('side', 1).resolve('s1');
    await settle();
    expect(summary()).toMatchObject({ asked: 2, main: { data: 'm2' }, side: { data: 's2' }, loading: false });
  });

  it.each([
    [
      'the main part fails: the old set stays whole, marked stale',
      'main',
      'k2',
      { asked: 1, main: { data: 'm1', error: null }, side: { data: 's1', error: null }, stale: true },
    ],
    [
      'another part fails for another filter: it holds the error alone',
      'side',
      'k2',
      { asked: 2, main: { data: 'm2', error: null }, side: { data: null, error: 'no' }, stale: false },
    ],
    [
      'another part fails for the same filter: it keeps its data beside the error',
      'side',
      'k1',
      { asked: 2, main: { data: 'm2', error: null }, side: { data: 's1', error: 'no' }, stale: false },
    ],
  ] as const)('%s', async (_name, failing, key, expected) => {
    const c = calls();
    await ask(question(1, 'k1'), c.starts);
    c.find('main', 1).resolve('m1');
    c.find('side', 1).resolve('s1');
    await settle();
    await ask(question(2, key), c.starts);
    for (const part of ['main', 'side'] as const) {
      if (part === failing) c.find(part, 2).reject('no');
      else c.find(part, 2).resolve(part === 'main' ? 'm2' : 's2');
    }
    await settle();
    expect(summary()).toEqual({ ...expected, loading: false });
  });

  it('shows a first question whose main part failed, with its error', async () => {
    const c = calls();
    await ask(question(1), c.starts);
    c.find('main', 1).reject(new Error('gone'));
    c.find('side', 1).resolve('s1');
    await settle();
    expect(summary()).toMatchObject({ asked: 1, main: { data: null, error: 'gone' }, side: { data: 's1' } });
  });
});
