import { describe, expect, it } from 'vitest';
import base from './base.css?raw';
import components from './components.css?raw';
import controls from './controls.css?raw';
import fonts from './fonts.css?raw';
import index from './index.css?raw';
import tokens from './tokens.css?raw';
import configText from '../../app-config.json?raw';

/** The declarations of the first block after `selector`. */
function block(css: string, selector: string): Map<string, string> {
  const start = css.indexOf(`${selector} {`);
  expect(start, `${selector} is declared`).toBeGreaterThanOrEqual(0);
  const body = css.slice(css.indexOf('{', start) + 1, css.indexOf('}', start)).replace(/\/\*[\s\S]*?\*\//g, '');
  const declarations = new Map<string, string>();
  for (const match of body.matchAll(/([\w-]+)\s*:\s*([^;]+);/g)) {
    declarations.set(match[1], match[2].replace(/\s+/g, ' ').replace(/\( /g, '(').replace(/ \)/g, ')').trim());
  }
  return declarations;
}

/** The value with each light-dark(light, dark) replaced by the side's argument. */
function side(value: string, which: 0 | 1): string {
  const at = value.indexOf('light-dark(');
  if (at < 0) return value;
  const args: string[] = [];
  let depth = 0;
  let from = at + 'light-dark('.length;
  let i = from;
  for (; depth >= 0; i++) {
    const c = value[i];
    if (c === '(') depth++;
    else if (c === ')') depth--;
    if ((c === ',' && depth === 0) || depth < 0) {
      args.push(value.slice(from, i).trim());
      from = i + 1;
    }
  }
  expect(args, value).toHaveLength(2);
  return value.slice(0, at) + args[which] + side(value.slice(i), which);
}

const root = block(tokens, ':root');
const tokensOf = (which: 0 | 1) =>
  new Map([...root].filter(([name]) => name.startsWith('--')).map(([name, value]) => [name, side(value, which)]));
const light = tokensOf(0);
const dark = tokensOf(1);

const mix = (percent: number) => `color-mix(in srgb, var(--ink-primary) ${percent}%, var(--surface))`;

// token, light value, dark value
const TABLE: [string, string, string][] = [
  ['--page', '#f8fafb', '#161616'],
  ['--surface', '#ffffff', '#1c1c1c'],
  ['--surface-sunken', '#f1f3f5', '#1f1f1f'],
  ['--ink-primary', '#15191e', '#ededed'],
  ['--ink-secondary', '#3f464f', '#b8b8b8'],
  ['--ink-muted', '#626a74', '#9c9c9c'],
  ['--hairline', '#dfe3e8', '#282828'],
  ['--hairline-soft', '#eceff2', '#212121'],
  ['--border-strong', '#848c96', '#6b6b6b'],
  ['--on-brand', '#ffffff', '#161616'],
  ['--status-good', '#1f9a4d', '#3ccf7e'],
  ['--status-warning', '#b36b00', '#f0a030'],
  ['--status-critical', '#d93a3a', '#e5656d'],
  ['--status-good-text', '#187a3d', '#3ccf7e'],
  ['--status-warning-text', '#8f5600', '#f0a030'],
  ['--status-critical-text', '#c42f2f', '#e5656d'],
  ['--tool-claude-code', '#d66d4b', '#d97757'],
  ['--tool-codex', '#0e9d6d', '#10b981'],
  ['--tool-cursor', '#6b7280', '#8b919a'],
  ['--tool-copilot', '#3b82f6', '#3b82f6'],
  ['--tool-gemini-cli', '#4285f4', '#4285f4'],
  ['--tool-cline', '#0d94d1', '#0d94d1'],
  ['--tool-windsurf', '#119c8d', '#119c8d'],
  ['--tool-kiro', '#7c3aed', '#7c3aed'],
  ['--tool-other', '#8b8b8b', '#8b8b8b'],
  ['--tool-x1', '#3b6fd8', '#5b8def'],
  ['--tool-x2', '#b58300', '#c99a1a'],
  ['--tool-x3', '#c2477e', '#e06c9f'],
  ['--tool-x4', '#8a5cd6', '#a87ef0'],
  ['--chart-bar', '#3f464f', '#b8b8b8'],
  ['--tk-input', '#3b6fd8', '#5b8def'],
  ['--tk-output', '#15191e', '#ededed'],
  ['--tk-cache-read', '#c3cad3', '#4a4a4a'],
  ['--tk-cache-write', '#8a94a1', '#808080'],
  ['--logo-tile', '#15171c', '#1d2029'],
  ['--logo-scale', '#ffffff', '#f3f4f6'],
  ['--logo-index', '#e0483a', '#ff6a5a'],
  ['--skeleton-base', mix(9), mix(10)],
  ['--skeleton-sheen', mix(3), mix(18)],
  [
    '--shadow-overlay',
    '0 8px 24px -6px hsl(213 20% 12% / 0.14), 0 2px 6px hsl(213 20% 12% / 0.08), 0 12px 32px -8px transparent, 0 0 0 1px transparent',
    '0 8px 24px -6px transparent, 0 2px 6px transparent, 0 12px 32px -8px rgb(0 0 0 / 0.6), 0 0 0 1px rgb(255 255 255 / 0.06)',
  ],
];

const FIXED: [string, string][] = [
  ['--r-sm', '4px'],
  ['--r-md', '6px'],
  ['--s1', '4px'],
  ['--s2', '8px'],
  ['--s3', '12px'],
  ['--s4', '16px'],
  ['--s6', '24px'],
  ['--s8', '32px'],
  ['--ease', 'cubic-bezier(0.2, 0.8, 0.2, 1)'],
  ['--fast', '0.14s'],
];

describe('design tokens', () => {
  it.each(TABLE)('%s is %s light and %s dark', (token, lightValue, darkValue) => {
    expect(light.get(token)).toBe(lightValue);
    expect(dark.get(token)).toBe(darkValue);
  });

  it.each(FIXED)('%s is %s in both themes', (token, value) => {
    expect(root.get(token)).toBe(value);
  });

  it('starts the font stacks with the page fonts', () => {
    expect(light.get('--font')).toMatch(/^'IBM Plex Sans', .*sans-serif$/);
    expect(light.get('--mono')).toMatch(/^'IBM Plex Mono', .*monospace$/);
  });

  // The palette is written once; the two ways to select its dark side only
  // switch the root's color-scheme, which light-dark() follows.
  it('is light by default and dark by data-theme "dark" or, without data-theme, by the system', () => {
    expect(root.get('color-scheme')).toBe('light');
    expect(block(tokens, ":root[data-theme='dark']")).toEqual(new Map([['color-scheme', 'dark']]));
    expect(tokens).toMatch(/@media \(prefers-color-scheme: dark\) \{\s*:root:not\(\[data-theme\]\) \{/);
    expect(block(tokens, ':root:not([data-theme])')).toEqual(new Map([['color-scheme', 'dark']]));
    expect(tokens.match(/\{/g)).toHaveLength(4);
  });

  it('declares no token that the table does not name', () => {
    const named = new Set([...TABLE.map(([t]) => t), ...FIXED.map(([t]) => t), '--font', '--mono']);
    expect([...light.keys()].filter((t) => !named.has(t))).toEqual([]);
  });

  it('is what the other style sheets use, apart from their own local properties', () => {
    const local = new Set(['--mark', '--tone']);
    for (const css of [base, controls, components]) {
      for (const [, name] of css.matchAll(/var\((--[\w-]+)/g)) {
        expect(light.has(name) || local.has(name), `${name} is a token`).toBe(true);
      }
    }
  });

  it('gives the window the light page colour as its background', () => {
    const config = JSON.parse(configText) as { window: { background_color: string } };
    expect(config.window.background_color).toBe(light.get('--page'));
  });
});

describe('fonts', () => {
  const faces = [...fonts.matchAll(/@font-face \{([^}]*)\}/g)].map(([, body]) => body);

  it('declares the four faces with blocking display from the latin woff2 files', () => {
    const summary = faces.map((body) => ({
      family: /font-family: '([^']+)'/.exec(body)?.[1],
      weight: /font-weight: (\d+)/.exec(body)?.[1],
      style: /font-style: (\w+)/.exec(body)?.[1],
      display: /font-display: (\w+)/.exec(body)?.[1],
      src: [...body.matchAll(/url\('([^']+)'\)/g)].map(([, url]) => url),
    }));
    expect(summary).toEqual([
      {
        family: 'IBM Plex Sans',
        weight: '400',
        style: 'normal',
        display: 'block',
        src: ['@fontsource/ibm-plex-sans/files/ibm-plex-sans-latin-400-normal.woff2'],
      },
      {
        family: 'IBM Plex Sans',
        weight: '500',
        style: 'normal',
        display: 'block',
        src: ['@fontsource/ibm-plex-sans/files/ibm-plex-sans-latin-500-normal.woff2'],
      },
      {
        family: 'IBM Plex Sans',
        weight: '600',
        style: 'normal',
        display: 'block',
        src: ['@fontsource/ibm-plex-sans/files/ibm-plex-sans-latin-600-normal.woff2'],
      },
      {
        family: 'IBM Plex Mono',
        weight: '400',
        style: 'normal',
        display: 'block',
        src: ['@fontsource/ibm-plex-mono/files/ibm-plex-mono-latin-400-normal.woff2'],
      },
    ]);
  });

  it('is the only style sheet that loads files, and nothing comes from the network', () => {
    for (const css of [tokens, base, controls, components]) expect(css).not.toMatch(/url\(|@import/);
    expect([...index.matchAll(/@import '([^']+)'/g)].map(([, f]) => f)).toEqual([
      './fonts.css',
      './tokens.css',
      './base.css',
      './controls.css',
      './components.css',
    ]);
  });
});
