// The transcript of one session as the detail pane shows it: turns grouped
// into rows, the in-session search, the tool-row filter and the order.
// Pure functions over the answer of `session_detail`.
//
//   groupTurns(turns)            rows: a tool call with the result right after
//                                it is one row; every other turn is a row
//   searchWord(text)             the search box's word: trimmed, lower-cased
//   splitMatches(text, word)     the text cut at every match of the word,
//                                ignoring case (what `Highlight` marks)
//   containsWord(text, word)     whether the text holds the word, ignoring case
//   rowMatches(row, word)        whether a row holds the word
//   visibleRows(rows, options)   the rows shown for a search word, the tool
//                                filter and the order
//   stripAnsi(text)              the text without terminal escape sequences
//   withoutAnsi(turns)           the turns with their texts so stripped
//   transcriptCounts(turns, rows)  prompts ("user" turns) and tool rows
//   turnTokens(turn)             the sum of a turn's four counts
//   tokenMix(turns)              the four counts summed over all turns
//   lineCount(text)              lines of a tool result (an empty text is one)

import type { Turn, TurnTokens } from '../../bridge';

export type TranscriptRow =
  { kind: 'turn'; key: number; turn: Turn } | { kind: 'tool'; key: number; call: Turn | null; result: Turn | null };

export function groupTurns(turns: readonly Turn[]): TranscriptRow[] {
  const rows: TranscriptRow[] = [];
  for (let i = 0; i < turns.length; i++) {
    const turn = turns[i];
    if (turn.kind === 'tool_call') {
      const next = turns[i + 1];
      if (next?.kind === 'tool_result') {
        rows.push({ kind: 'tool', key: i, call: turn, result: next });
        i++;
      } else {
        rows.push({ kind: 'tool', key: i, call: turn, result: null });
      }
    } else if (turn.kind === 'tool_result') {
      rows.push({ kind: 'tool', key: i, call: null, result: turn });
    } else {
      rows.push({ kind: 'turn', key: i, turn });
    }
  }
  return rows;
}

export function searchWord(text: string): string {
  return text.trim().toLowerCase();
}

function literal(word: string, flags: string): RegExp {
  return new RegExp(word.replace(/[\\^$.*+?()[\]{}|]/g, '\\$&'), flags);
}

export interface Piece {
  text: string;
  match: boolean;
}

/** The text in pieces, the matches of `word` marked; no word gives the text whole. */
export function splitMatches(text: string, word: string): Piece[] {
  if (word === '' || text === '') return [{ text, match: false }];
  const pieces: Piece[] = [];
  let at = 0;
  for (const m of text.matchAll(literal(word, 'gi'))) {
    const start = m.index!;
    if (start > at) pieces.push({ text: text.slice(at, start), match: false });
    pieces.push({ text: m[0], match: true });
    at = start + m[0].length;
  }
  if (at < text.length || pieces.length === 0) pieces.push({ text: text.slice(at), match: false });
  return pieces;
}

export function containsWord(text: string | null | undefined, word: string): boolean {
  if (word === '') return true;
  return text != null && literal(word, 'i').test(text);
}

export function rowMatches(row: TranscriptRow, word: string): boolean {
  if (word === '') return true;
  if (row.kind === 'turn') return containsWord(row.turn.text, word);
  return (
    containsWord(row.call?.text, word) ||
    containsWord(row.call?.tool_name, word) ||
    containsWord(row.result?.text, word)
  );
}

export interface RowOptions {
  /** The search word (see `searchWord`); "" shows every row. */
  word: string;
  showTools: boolean;
  newestFirst: boolean;
}

export function visibleRows(
  rows: readonly TranscriptRow[],
  { word, showTools, newestFirst }: RowOptions,
): TranscriptRow[] {
  // One pattern for the whole pass (a pattern per text costs more than the test).
  const pattern = literal(word, 'i');
  const has = (text: string | null | undefined) => text != null && pattern.test(text);
  const matches = (row: TranscriptRow) =>
    word === '' ||
    (row.kind === 'turn'
      ? has(row.turn.text)
      : has(row.call?.text) || has(row.call?.tool_name) || has(row.result?.text));
  const shown = rows.filter((row) => (showTools || row.kind !== 'tool') && matches(row));
  return newestFirst ? shown.reverse() : shown;
}

// Terminal escape sequences: control sequences (colours, cursor moves),
// operating-system commands (window titles, links) ended by BEL or ST, the
// other escapes (ESC, intermediate bytes, a final byte: "ESC ( B", "ESC M");
// a lone ESC left over goes too.
const ANSI =
  /\u001b\[[0-?]*[ -/]*[@-~]|\u001b\][^\u0007\u001b]*(?:\u0007|\u001b\\)|\u001b[ -/]*[0-~]|\u009b[0-?]*[ -/]*[@-~]|\u001b/g;

/** The text without terminal escape sequences (tool output keeps the
 *  colours of the programs it ran; the transcript shows the plain text). */
export function stripAnsi(text: string): string {
  return text.includes('\u001b') || text.includes('\u009b') ? text.replace(ANSI, '') : text;
}

/** The turns with their texts stripped of terminal escape sequences; a turn
 *  without any stays the same object. */
export function withoutAnsi(turns: readonly Turn[]): Turn[] {
  return turns.map((turn) => {
    const text = stripAnsi(turn.text);
    return text === turn.text ? turn : { ...turn, text };
  });
}

export function transcriptCounts(turns: readonly Turn[], rows: readonly TranscriptRow[]) {
  return {
    prompts: turns.filter((t) => t.kind === 'user').length,
    tools: rows.filter((r) => r.kind === 'tool').length,
  };
}

export function turnTokens(turn: Turn): number {
  const t = turn.tokens;
  return t ? t.input + t.output + t.cache_read + t.cache_write : 0;
}

export function tokenMix(turns: readonly Turn[]): TurnTokens {
  const sum: TurnTokens = { input: 0, output: 0, cache_read: 0, cache_write: 0 };
  for (const { tokens } of turns) {
    if (!tokens) continue;
    sum.input += tokens.input;
    sum.output += tokens.output;
    sum.cache_read += tokens.cache_read;
    sum.cache_write += tokens.cache_write;
  }
  return sum;
}

/** Lines of a text; a final line break does not start another line. */
export function lineCount(text: string): number {
  const body = text.endsWith('\n') ? text.slice(0, -1) : text;
  return body.split('\n').length;
}
