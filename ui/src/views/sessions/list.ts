// The session list's rules, as pure functions.
//
//   SESSIONS_PAGE_SIZE            items asked for per page request (40)
//   sessionKey(item)              "tool/id", unique in the list
//   appendPage(loaded, page)      the loaded items followed by the page's new
//                                 ones: an item already loaded is not added
//                                 again (sessions committed between two page
//                                 requests shift the pages)
//   dayHeaders(items, now)        the day header above each item in the
//                                 "recent" sort, or null where none stands
//   subagentToggleText(subs)      "2 subagents · $0.31"
//   nextRoot(items, selection, step)  the root that Down (1) or Up (-1) chooses
//   countText(total)              "1 session" / "1,204 sessions"

import type { SessionItem, SubItem } from '../../bridge';
import { dayLabel, formatInteger, formatMoney } from '../../format';

export const SESSIONS_PAGE_SIZE = 40;

export interface Selection {
  tool: string;
  id: string;
}

export function sessionKey(item: Selection): string {
  return `${item.tool}/${item.id}`;
}

export function appendPage(loaded: readonly SessionItem[], page: readonly SessionItem[]): SessionItem[] {
  const seen = new Set(loaded.map(sessionKey));
  const merged = [...loaded];
  for (const item of page) {
    const key = sessionKey(item);
    if (seen.has(key)) continue;
    seen.add(key);
    merged.push(item);
  }
  return merged;
}

export function dayHeaders(items: readonly SessionItem[], now: number): (string | null)[] {
  let last: string | null = null;
  return items.map((item) => {
    const label = dayLabel(item.started, now);
    if (label === last) return null;
    last = label;
    return label;
  });
}

export function subagentToggleText(subagents: readonly SubItem[]): string {
  const n = subagents.length;
  const text = `${n} ${n === 1 ? 'subagent' : 'subagents'}`;
  const priced = subagents.filter((s) => s.cost_usd !== null);
  if (priced.length === 0) return text;
  return `${text} · ${formatMoney(priced.reduce((sum, s) => sum + (s.cost_usd ?? 0), 0))}`;
}

/** The root item chosen by Down (step 1) or Up (step -1): the next or
 *  previous root, stopping at the ends; the first root when the selection is
 *  not a loaded root (a chosen sub-agent counts as nothing chosen). */
export function nextRoot(items: readonly SessionItem[], selection: Selection | null, step: 1 | -1): number | null {
  if (items.length === 0) return null;
  const at = selection ? items.findIndex((i) => i.tool === selection.tool && i.id === selection.id) : -1;
  if (at === -1) return 0;
  return Math.min(items.length - 1, Math.max(0, at + step));
}

export function countText(total: number): string {
  return `${formatInteger(total)} ${total === 1 ? 'session' : 'sessions'}`;
}
