import { describe, expect, it } from 'vitest';
import { showNames } from './FilterBar';

describe('showNames', () => {
  // The bar's room inside its padding is 600 px, the gap 12 px.
  it.each([
    ['the names beside the selects', 330, 150, 250, true],
    ['the names beside the selects, to the pixel', 338, 150, 250, true],
    ['a pixel more: the icons keep one row', 339, 150, 250, false],
    ['names that would take a row of their own while the icons need none', 590, 200, 250, false],
    ['the icons leave the selects no room either: names in their own row', 590, 400, 250, true],
    ['names wider than the bar', 640, 400, 250, false],
    ['names that fill the bar exactly in a row of their own', 600, 400, 250, true],
  ] as const)('%s', (_, named, compact, selects, shown) => {
    expect(showNames({ named, compact, selects, gap: 12, room: 600 })).toBe(shown);
  });
});
