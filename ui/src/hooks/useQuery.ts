import { useEffect, useRef, useState } from 'preact/hooks';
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
  const counter = useRef(0);

  useEffect(() => {
    const ticket = ++counter.current;
    setResult((r) => (r.loading ? r : { ...r, loading: true }));
    let call: Promise<T>;
    try {
      call = start();
    } catch (e) {
      call = Promise.reject(e);
    }
    call.then(
      (data) => {
        if (ticket === counter.current) setResult({ data, error: null, loading: false });
      },
      (e) => {
        if (ticket === counter.current) setResult((r) => ({ data: r.data, error: errorText(e), loading: false }));
      },
    );
    return () => {
      // A later start or the end of the caller: this answer no longer counts.
      if (ticket === counter.current) counter.current++;
    };
  }, deps);

  return result;
}
