import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../bridge';

export interface Feedback {
  tone: 'good' | 'bad';
  text: string;
}

export interface ActionHandle {
  busy: boolean;
  feedback: Feedback | null;
  /** Runs the action; resolves with whether it succeeded. */
  run: (action: () => Promise<unknown>, successText?: string) => Promise<boolean>;
}

/**
 * The state of one group of controls: busy while its action runs, then a
 * success text or the action's error text as feedback.
 */
export function useAction(): ActionHandle {
  const [busy, setBusy] = useState(false);
  const [feedback, setFeedback] = useState<Feedback | null>(null);
  const mounted = useRef(true);
  useEffect(
    () => () => {
      mounted.current = false;
    },
    [],
  );

  const run = useCallback(async (action: () => Promise<unknown>, successText?: string) => {
    setFeedback(null);
    setBusy(true);
    let ok = true;
    try {
      await action();
      if (mounted.current && successText) setFeedback({ tone: 'good', text: successText });
    } catch (e) {
      ok = false;
      if (mounted.current) setFeedback({ tone: 'bad', text: errorText(e) });
    }
    if (mounted.current) setBusy(false);
    return ok;
  }, []);

  return { busy, feedback, run };
}
