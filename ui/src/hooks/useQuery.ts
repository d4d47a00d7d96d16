import { useEffect, useState } from 'preact/hooks';
import { errorText } from '../bridge';

export interface QueryResult<T> {
  data: T | null;
  error: string | null;
  loading: boolean;
}

/**
 * Runs `start` now and again whenever a dependency changes. Only the answer of
 * the latest start is used; a failure keeps the previous data beside its
 * error text. Answers that arrive after the caller is gone are ignored.
 */
export function useQuery<T>(start: () => Promise<T>, deps: readonly unknown[]): QueryResult<T> {
  const [result, setResult] = useState<QueryResult<T>>({ data: null, error: null, loading: true });

  useEffect(
    () => {
      // Cleared by a later start or by the end of the caller: this answer then no longer counts.
      let latest = true;
      setResult((r) => (r.loading ? r : { ...r, loading: true }));
      let call: Promise<T>;
      try {
        call = start();
      } catch (e) {
        call = Promise.reject(e);
      }
      call.then(
        (data) => {
          if (latest) setResult({ data, error: null, loading: false });
        },
        (e) => {
          if (latest) setResult((r) => ({ data: r.data, error: errorText(e), loading: false }));
        },
      );
      return () => {
        latest = false;
      };
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the caller's list, as for useEffect: it names what `start` reads
    deps,
  );

  return result;
}
