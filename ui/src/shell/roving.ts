/**
 * Arrow-key movement in a row of buttons where only the current one is in the
 * tab order: the index to select for a key, wrapping around, or null for keys
 * that do not move.
 */
export function arrowTarget(key: string, index: number, count: number): number | null {
  if (count <= 0) return null;
  if (key === 'ArrowRight') return (index + 1) % count;
  if (key === 'ArrowLeft') return (index - 1 + count) % count;
  return null;
}

/** Focuses the button at `index` among the container's items of the role. */
export function focusItem(container: HTMLElement | null, role: string, index: number): void {
  const items = container?.querySelectorAll<HTMLElement>(`[role="${role}"]`);
  items?.[index]?.focus();
}
