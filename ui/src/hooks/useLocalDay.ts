import { useEffect, useState } from 'preact/hooks';
import { localDayStart } from '../filters';

/** The longest wait between two looks at the clock: a suspended computer or a
 *  new time zone is noticed within it. */
const LOOK_MS = 60_000;

/** The local midnight that started today; the caller re-renders when the
 *  local day changes (at midnight, or after the computer slept through it). */
export function useLocalDay(): number {
  const [day, setDay] = useState(() => localDayStart(Date.now()));
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout>;
    const look = () => {
      const now = Date.now();
      setDay(localDayStart(now));
      const next = localDayStart(now, -1);
      timer = setTimeout(look, Math.max(1, Math.min(LOOK_MS, next - now)));
    };
    look();
    return () => clearTimeout(timer);
  }, []);
  return day;
}
