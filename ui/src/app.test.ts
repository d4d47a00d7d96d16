import { describe, expect, it } from 'vitest';
import { chooseScreen } from './app';
import type { AppState, Phase } from './bridge';

const state = (phase: Phase) => ({ phase }) as AppState;

describe('chooseScreen', () => {
  it.each([
    [null, true, 'failed'],
    [state('idle'), true, 'failed'],
    [null, false, 'placeholder'],
    [state('logged_out'), false, 'welcome'],
    [state('needs_consent'), false, 'consent'],
    [state('paused'), false, 'main'],
    [state('syncing'), false, 'main'],
    [state('idle'), false, 'main'],
    [state('offline'), false, 'main'],
    [state('attention'), false, 'main'],
  ] as const)('%o, failed %s: %s', (s, failed, screen) => {
    expect(chooseScreen(s, failed)).toBe(screen);
  });
});
