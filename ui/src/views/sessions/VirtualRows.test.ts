import { describe, expect, it } from 'vitest';
import { rowAt, rowsFor } from './VirtualRows';

/** Offsets (n + 1 ascending tops) of rows of the given heights. */
const offsetsOf = (heights: number[]) => heights.reduce((o, h) => [...o, o[o.length - 1] + h], [0]);

describe('the rows a view renders', () => {
  const offsets = offsetsOf([100, 50, 300, 20, 20, 200, 100]); // tops 0 100 150 450 470 490 690, end 790

  it('finds the row under a point', () => {
    const cases: [number, number][] = [
      [0, 0],
      [99, 0],
      [100, 1],
      [449, 2],
      [489, 4],
      [789, 6],
      [5000, 6],
    ];
    for (const [y, row] of cases) expect(rowAt(offsets, y), `y ${y}`).toBe(row);
  });

  it('renders the rows that reach into the view and its margins, at least one', () => {
    const cases: [number, number, number, [number, number]][] = [
      [0, 120, 0, [0, 2]],
      [460, 20, 0, [3, 5]],
      [460, 20, 100, [2, 6]],
      [700, 500, 0, [6, 7]],
      [0, 10000, 0, [0, 7]],
    ];
    for (const [top, height, overscan, range] of cases) {
      expect(rowsFor(offsets, top, height, overscan), `${top}+${height}±${overscan}`).toEqual(range);
    }
    expect(rowsFor([0], 0, 100, 0)).toEqual([0, 0]);
  });
});
