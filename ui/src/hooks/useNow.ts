import { useEffect, useState } from 'preact/hooks';

/** The current time in ms, refreshed on every whole `intervalMs` of the wall
 *  clock (60000: at each minute's start, so that a clock shown to the minute
 *  turns with the system's, and at midnight exactly); the caller re-renders then. */
export function useNow(intervalMs = 30000): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout>;
    const tick = () => {
      const at = Date.now();
      setNow(at);
      timer = setTimeout(tick, intervalMs - (at % intervalMs));
    };
    tick();
    return () => clearTimeout(timer);
  }, [intervalMs]);
  return now;
}
