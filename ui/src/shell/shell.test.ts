// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { AppState } from '../bridge';
import { arrowTarget } from './roving';
import { syncRowText } from './SyncRow';
import { applyStoredTheme, applyTheme } from './theme';

afterEach(() => {
  localStorage.clear();
  document.documentElement.removeAttribute('data-theme');
  vi.restoreAllMocks();
});

describe('theme', () => {
  it.each([
    ['light', 'light'],
    ['dark', 'dark'],
    ['system', null],
    ['sepia', null],
  ])('a stored %s sets %s before the first render', (stored, attribute) => {
    localStorage.setItem('theme', stored);
    applyStoredTheme();
    expect(document.documentElement.getAttribute('data-theme')).toBe(attribute);
  });

  it('nothing stored or no storage: no attribute', () => {
    applyStoredTheme();
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied');
    });
    applyStoredTheme();
    expect(document.documentElement.hasAttribute('data-theme')).toBe(false);
  });

  it('the state theme sets or removes the attribute and is stored', () => {
    applyTheme('dark');
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark');
    applyTheme('system');
    expect(document.documentElement.hasAttribute('data-theme')).toBe(false);
    expect(localStorage.getItem('theme')).toBe('system');
    // Any other value is set as it is; only light and dark have styles.
    applyTheme('sepia');
    expect(document.documentElement.getAttribute('data-theme')).toBe('sepia');
  });

  it('a storage error while storing is ignored', () => {
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('full');
    });
    expect(() => applyTheme('light')).not.toThrow();
    expect(document.documentElement.getAttribute('data-theme')).toBe('light');
  });
});

describe('arrowTarget', () => {
  it.each([
    ['ArrowRight', 0, 3, 1],
    ['ArrowRight', 2, 3, 0],
    ['ArrowLeft', 0, 3, 2],
    ['ArrowLeft', 2, 3, 1],
    ['ArrowDown', 1, 3, null],
    ['Enter', 1, 3, null],
    ['ArrowRight', 0, 0, null],
  ])('%s from %i of %i: %s', (key, index, count, target) => {
    expect(arrowTarget(key, index, count)).toBe(target);
  });
});

describe('syncRowText', () => {
  const now = 1_800_000_000_000;
  const state = (s: Partial<AppState>) =>
    ({ phase: 'idle', status_line: 'Not synced yet', last_sync_at: null, ...s }) as AppState;

  it.each([
    ['syncing, with an earlier sync', state({ phase: 'syncing', last_sync_at: now - 600000 }), 'Uploading'],
    ['a sync time', state({ last_sync_at: now - 4 * 60000 - 5000 }), 'Synced 4 min ago'],
    ['a sync moments ago', state({ last_sync_at: now - 20000 }), 'Synced just now'],
    ['no sync time', state({}), 'Not synced yet'],
    [
      'offline without a sync',
      state({ phase: 'offline', status_line: 'Offline, retrying in 3 min' }),
      'Offline, retrying in 3 min',
    ],
    // The row and the overview's "Can't reach Quorvel" tell one state: not "Synced 1 min ago".
    [
      'offline after a sync',
      state({ phase: 'offline', status_line: 'Offline, retrying in 3 min', last_sync_at: now - 60000 }),
      'Offline, retrying in 3 min',
    ],
    [
      'needing attention after a sync',
      state({ phase: 'attention', status_line: 'Needs attention', last_sync_at: now - 60000 }),
      'Needs attention',
    ],
    [
      'paused after a sync',
      state({ phase: 'paused', status_line: 'Syncing paused', last_sync_at: now - 60000 }),
      'Syncing paused',
    ],
  ])('%s', (_name, s, text) => {
    expect(syncRowText(s, now)).toBe(text);
  });
});
