// @vitest-environment jsdom
import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { withTimeZone } from '../testing/zone';
import { mount, unmountAll } from '../testing/render';
import { useLocalDay } from './useLocalDay';
import { useNow } from './useNow';

const zone = withTimeZone('Asia/Kolkata');

let seen: { now: number; day: number }[] = [];
function Probe({ interval }: { interval: number }) {
  seen.push({ now: useNow(interval), day: useLocalDay() });
  return null;
}
const minuteOf = (at: number) => new Date(at).getMinutes();
const advance = (ms: number) =>
  act(() => {
    vi.advanceTimersByTime(ms);
  });

afterEach(() => {
  unmountAll();
  vi.useRealTimers();
  seen = [];
});

describe('useNow', () => {
  // ICU may report the zone under its older name.
  it('runs in the zone it asked for (an offset of half an hour)', () =>
    expect(['Asia/Kolkata', 'Asia/Calcutta']).toContain(zone));

  it('turns at the start of each wall-clock minute, not a minute after it began', () => {
    vi.useFakeTimers();
    const start = new Date(2026, 11, 13, 23, 56, 35).getTime();
    vi.setSystemTime(start);
    mount(<Probe interval={60_000} />);
    expect(minuteOf(seen.at(-1)!.now)).toBe(56);
    advance(24_999);
    expect(minuteOf(seen.at(-1)!.now)).toBe(56);
    advance(1);
    expect(seen.at(-1)!.now).toBe(new Date(2026, 11, 13, 23, 57).getTime());
    advance(60_000);
    expect(seen.at(-1)!.now).toBe(new Date(2026, 11, 13, 23, 58).getTime());
  });

  it('gives the new day at midnight together with the local day', () => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date(2026, 11, 13, 23, 59, 17).getTime());
    mount(<Probe interval={60_000} />);
    advance(42_999);
    expect(new Date(seen.at(-1)!.now).getDate()).toBe(13);
    advance(1);
    const midnight = new Date(2026, 11, 14).getTime();
    expect(seen.at(-1)).toEqual({ now: midnight, day: midnight });
  });

  it('keeps to other intervals the same way (every half minute)', () => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date(2026, 11, 13, 10, 0, 10).getTime());
    mount(<Probe interval={30_000} />);
    advance(20_000);
    expect(seen.at(-1)!.now).toBe(new Date(2026, 11, 13, 10, 0, 30).getTime());
  });
});
