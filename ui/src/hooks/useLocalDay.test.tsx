// @vitest-environment jsdom
import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { localDayStart } from '../filters';
import { withTimeZone } from '../testing/zone';
import { mount, unmountAll } from '../testing/render';
import { useLocalDay } from './useLocalDay';

const zone = withTimeZone('America/Sao_Paulo');

let seen: number[] = [];
function Probe() {
  seen.push(useLocalDay());
  return null;
}

afterEach(() => {
  unmountAll();
  vi.useRealTimers();
  seen = [];
});

describe('useLocalDay', () => {
  it('runs in the zone it asked for', () => expect(zone).toBe('America/Sao_Paulo'));

  it('gives the next day at local midnight, and after a sleep through it', () => {
    vi.useFakeTimers();
    const evening = new Date(2026, 11, 12, 23, 59, 30).getTime();
    vi.setSystemTime(evening);
    mount(<Probe />);
    expect(seen.at(-1)).toBe(localDayStart(evening));
    act(() => {
      vi.advanceTimersByTime(29_000);
    });
    expect(seen.at(-1)).toBe(localDayStart(evening));
    act(() => {
      vi.advanceTimersByTime(1_500);
    });
    expect(seen.at(-1)).toBe(new Date(2026, 11, 13).getTime());

    // The clock jumps two days on (a suspended computer): seen within a minute.
    vi.setSystemTime(new Date(2026, 11, 15, 10, 0).getTime());
    act(() => {
      vi.advanceTimersByTime(60_000);
    });
    expect(seen.at(-1)).toBe(new Date(2026, 11, 15).getTime());
  });
});
