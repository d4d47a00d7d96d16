import { describe, expect, it } from 'vitest';

describe('toolchain', () => {
  it('runs', () => {
    expect(new Intl.NumberFormat('en-US').format(1234)).toBe('1,234');
  });
});
