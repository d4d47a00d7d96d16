import { describe, expect, it } from 'vitest';
import tokens from '../styles/tokens.css?raw';
import html from '../../index.html?raw';

const sheets = import.meta.glob<string>('./**/*.css', { query: '?raw', import: 'default', eager: true });
const modules = import.meta.glob<string>(['./**/*.{ts,tsx}', '!./**/*.test.{ts,tsx}'], {
  query: '?raw',
  import: 'default',
  eager: true,
});

// Each view's style sheet lies beside the view and is imported by a module of
// its own folder, so that the sheet comes and goes with the view.
describe("the views' style sheets", () => {
  const declared = new Set([...tokens.matchAll(/(--[\w-]+)\s*:/g)].map(([, name]) => name));
  const names = Object.keys(sheets).sort();

  it('are found, and each lies in the folder of a view', () => {
    // The checks below run once per sheet: none found would pass them all.
    expect(names.length).toBeGreaterThan(0);
    const views = Object.keys(modules).filter((path) => path.endsWith('.tsx'));
    for (const sheet of names) {
      const folder = sheet.slice(0, sheet.lastIndexOf('/') + 1);
      const beside = views.filter((path) => path.startsWith(folder) && !path.slice(folder.length).includes('/'));
      expect(beside.length, `a view beside ${sheet}`).toBeGreaterThan(0);
    }
  });

  it.each(names)('%s is imported by a module beside it, and the page links none', (sheet) => {
    const folder = sheet.slice(0, sheet.lastIndexOf('/') + 1);
    const file = sheet.slice(folder.length);
    const importers = Object.entries(modules)
      .filter(([, text]) => text.includes(`import './${file}';`))
      .map(([path]) => path);
    expect(importers.length, `${sheet} is imported`).toBeGreaterThan(0);
    for (const path of importers) expect(path.startsWith(folder), `${path} is beside ${sheet}`).toBe(true);
    expect(html).not.toContain(sheet.slice(2));
  });

  it.each(names)('%s uses only design tokens and no literal colour', (sheet) => {
    const css = sheets[sheet];
    for (const [, name] of css.matchAll(/var\((--[\w-]+)/g)) expect(declared.has(name), name).toBe(true);
    expect(css).not.toMatch(/#[0-9a-f]{3,8}\b|rgba?\(|hsla?\(|url\(|@import/i);
  });
});
