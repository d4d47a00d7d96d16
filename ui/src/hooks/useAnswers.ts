// One answer per view: the several calls that answer one question of a view
// (its filter) are shown together or not at all.
//
//   useAnswers(question, starts, primary)  {shown, loading, stale}
//   Part<T>                                 {data, error} of one call
//   AnswerSet<Q, A>                         {asked, parts}: one question and its parts

import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../bridge';

/** What one call of a question gave: its answer, or its error text. */
export interface Part<T> {
  data: T | null;
  error: string | null;
}

/** A question with every call's part: the parts answer `asked` and nothing else. */
export interface AnswerSet<Q, A> {
  asked: Q;
  parts: { [K in keyof A]: Part<A[K]> };
}

export interface Answers<Q, A> {
  /** The last question whose calls all settled, with their parts; null before the first. */
  shown: AnswerSet<Q, A> | null;
  /** The latest question's calls are under way. */
  loading: boolean;
  /** What is shown answers another question than the latest (loading, or its
   *  filter failed): the view marks it so. */
  stale: boolean;
}

/** A view's question: `key` names its filter (equal keys ask for the same figures). */
export interface Question {
  key: string;
}

type Starts<Q, A> = { [K in keyof A]: (question: Q) => Promise<A[K]> };

/**
 * Starts every call of `starts` for `question`, and again whenever the
 * question (its identity) changes. The parts are shown together once all of
 * the latest question's calls have settled; answers of an older question that
 * arrive later are dropped. When the `primary` call fails while a set is
 * shown, that set stays as it was (with its own question); when another call
 * fails, its part keeps the data it had only if the shown set asked for the
 * same filter (`key`), else it holds the error alone.
 */
export function useAnswers<Q extends Question, A extends object>(
  question: Q,
  starts: Starts<Q, A>,
  primary: keyof A,
): Answers<Q, A> {
  const [held, setHeld] = useState<{ shown: AnswerSet<Q, A> | null; loading: boolean }>({
    shown: null,
    loading: true,
  });
  // The calls read the latest functions; only a new question starts them.
  const latestStarts = useRef(starts);
  latestStarts.current = starts;

  useEffect(() => {
    // Cleared by the next question or by the end of the caller: these answers no longer count.
    let latest = true;
    setHeld((h) => (h.loading ? h : { ...h, loading: true }));
    const names = Object.keys(latestStarts.current) as (keyof A)[];
    const calls = names.map((name) => {
      let call: Promise<unknown>;
      try {
        call = latestStarts.current[name](question);
      } catch (e) {
        call = Promise.reject(e);
      }
      return call.then(
        (data): Part<unknown> => ({ data, error: null }),
        (e): Part<unknown> => ({ data: null, error: errorText(e) }),
      );
    });
    void Promise.all(calls).then((results) => {
      if (!latest) return;
      setHeld((h) => ({ shown: combine(h.shown, question, names, results, primary), loading: false }));
    });
    return () => {
      latest = false;
    };
  }, [question, primary]);

  const { shown, loading } = held;
  return { shown, loading, stale: shown !== null && (loading || shown.asked.key !== question.key) };
}

function combine<Q extends Question, A>(
  old: AnswerSet<Q, A> | null,
  asked: Q,
  names: (keyof A)[],
  results: Part<unknown>[],
  primary: keyof A,
): AnswerSet<Q, A> {
  const failed = results[names.indexOf(primary)]?.error !== null;
  if (failed && old !== null) return old;
  const sameFilter = old !== null && old.asked.key === asked.key;
  const parts = {} as { [K in keyof A]: Part<A[K]> };
  names.forEach((name, i) => {
    const r = results[i] as Part<A[typeof name]>;
    parts[name] = r.error === null || !sameFilter ? r : { data: old.parts[name].data, error: r.error };
  });
  return { asked, parts };
}
