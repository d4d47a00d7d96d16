import { describe, expect, it } from 'vitest';
import tokens from '../styles/tokens.css?raw';
import views from './views.css?raw';
import sessions from './sessions/sessions.css?raw';
import activity from './activity/activity.css?raw';
import settings from './settings/settings.css?raw';

// The views' style sheets name colours only through the design tokens.
describe("the views' style sheets", () => {
  const declared = new Set([...tokens.matchAll(/(--[\w-]+)\s*:/g)].map(([, name]) => name));

  it.each([
    ['sessions', sessions],
    ['activity', activity],
    ['settings', settings],
  ])('%s uses only design tokens and no literal colour', (_, css) => {
    for (const [, name] of css.matchAll(/var\((--[\w-]+)/g)) expect(declared.has(name), name).toBe(true);
    expect(css).not.toMatch(/#[0-9a-f]{3,8}\b|rgba?\(|hsla?\(|url\(/i);
  });

  it('views.css only gathers the three', () => {
    expect([...views.matchAll(/@import '([^']+)'/g)].map(([, f]) => f)).toEqual([
      './sessions/sessions.css',
      './activity/activity.css',
      './settings/settings.css',
    ]);
  });
});
