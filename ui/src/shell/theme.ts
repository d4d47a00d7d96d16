import { useEffect } from 'preact/hooks';

export const THEME_KEY = 'theme';

/**
 * Sets the last used theme on the document root before anything renders, so
 * that the first paint already has it. Only "light" and "dark" are applied.
 */
export function applyStoredTheme(root: HTMLElement = document.documentElement): void {
  let stored: string | null;
  try {
    stored = localStorage.getItem(THEME_KEY);
  } catch {
    return;
  }
  if (stored === 'light' || stored === 'dark') root.setAttribute('data-theme', stored);
}

/** Applies a theme of the state: "system" leaves it to the style sheet. */
export function applyTheme(theme: string, root: HTMLElement = document.documentElement): void {
  if (theme === 'system') root.removeAttribute('data-theme');
  else root.setAttribute('data-theme', theme);
  try {
    localStorage.setItem(THEME_KEY, theme);
  } catch {
    // Best effort: the next start falls back to the system theme.
  }
}

/** Follows the state's theme whenever it changes. */
export function useThemeSync(theme: string | undefined): void {
  useEffect(() => {
    if (theme !== undefined) applyTheme(theme);
  }, [theme]);
}
