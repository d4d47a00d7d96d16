// @vitest-environment jsdom
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { UiFilters } from '../filters';
import { useFilters } from './useFilters';

let current: [UiFilters, (f: UiFilters) => void];
function Probe() {
  current = useFilters();
  return null;
}
const root = document.createElement('div');

afterEach(() => {
  render(null, root);
  localStorage.clear();
  vi.restoreAllMocks();
});

describe('useFilters', () => {
  it('starts from the stored filter and stores every change', async () => {
    localStorage.setItem('filters', JSON.stringify({ tool: 'codex', range: '7d' }));
    await act(() => render(<Probe />, root));
    expect(current[0]).toEqual({ tool: 'codex', range: '7d', project: null });
    await act(() => current[1]({ tool: null, range: '30d', project: 'web-console' }));
    expect(JSON.parse(localStorage.getItem('filters')!)).toEqual({ tool: null, range: '30d', project: 'web-console' });
  });

  it('works without storage', async () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied');
    });
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('denied');
    });
    await act(() => render(<Probe />, root));
    expect(current[0]).toEqual({ tool: null, range: 'today', project: null });
    await act(() => current[1]({ tool: 'amp', range: 'today', project: null }));
    expect(current[0].tool).toBe('amp');
  });
});
