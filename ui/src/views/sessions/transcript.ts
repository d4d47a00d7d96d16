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
//   marksIn(text, word)          whether marking the word marks anything
//   rowMatches(row, word)        whether a row holds the word (a thinking
//                                step, which has no text, never does)
//   visibleRows(rows, options, previous?)
//                                the rows shown for a search word, the tool
//                                filter and the order; given the previous
//                                pass, a longer word only filters its rows
//   textChunks(text, lines)      a long text cut after every `lines` lines
//   chunksInView(tops, from, to) the chunks that reach into a band
//   chunksToRender(rendered, band, count)
//                                the chunks a long text keeps in the page
//   stripAnsi(text)              the text without terminal escape sequences
//   withoutAnsi(turns)           the turns with their texts so stripped
//   transcriptCounts(turns, rows)  prompts ("user" turns) and tool rows
//   turnTokens(turn)             the sum of a turn's four counts
//   tokenMix(turns)              the four counts summed over all turns
//   sessionMix(answer)           the token mix of the rows the header's
//                                figures count, or null when the answer
//                                can't tell it
//   figuresScope(session)        what the header's figures count, said in
//                                words when the session has sub-agents
//   lineCount(text)              lines of a tool result (an empty text is one)
//   wrappedLines(text, perLine, most?)  lines of a text wrapped at a width
//   rowHeight(row, width, open)  the height a row will likely take
//   wasCut(text)                 whether the native side cut the text at 20 KB
//   cutTurns(turns)              the indices of the turns whose text was cut

import type { SessionDetailAnswer, SessionItem, Turn, TurnTokens } from '../../bridge';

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

/** Whether `splitMatches` marks anything: a word is set and the text holds it. */
export function marksIn(text: string, word: string): boolean {
  return word !== '' && containsWord(text, word);
}

export function rowMatches(row: TranscriptRow, word: string): boolean {
  if (word === '') return true;
  if (row.kind === 'turn') return row.turn.kind !== 'thinking' && containsWord(row.turn.text, word);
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

/** One pass of `visibleRows`: what it was given and what it gave. */
export interface RowPass {
  rows: readonly TranscriptRow[];
  options: RowOptions;
  shown: TranscriptRow[];
}

/** The rows shown. Given the previous pass over the same rows with the same
 *  tool filter and order, a word that contains the previous word (typing on)
 *  only tests the rows that pass showed: a row holding the longer word holds
 *  every part of it. */
export function visibleRows(
  rows: readonly TranscriptRow[],
  options: RowOptions,
  previous?: RowPass | null,
): TranscriptRow[] {
  const { word, showTools, newestFirst } = options;
  // One pattern for the whole pass (a pattern per text costs more than the test).
  const pattern = literal(word, 'i');
  const has = (text: string | null | undefined) => text != null && pattern.test(text);
  const matches = (row: TranscriptRow) =>
    word === '' ||
    (row.kind === 'turn'
      ? row.turn.kind !== 'thinking' && has(row.turn.text)
      : has(row.call?.text) || has(row.call?.tool_name) || has(row.result?.text));
  if (
    previous &&
    previous.rows === rows &&
    previous.options.showTools === showTools &&
    previous.options.newestFirst === newestFirst &&
    word.includes(previous.options.word)
  ) {
    return word === previous.options.word ? previous.shown : previous.shown.filter(matches);
  }
  const shown = rows.filter((row) => (showTools || row.kind !== 'tool') && matches(row));
  return newestFirst ? shown.reverse() : shown;
}

/** The text cut after every `lines` lines: each piece but the last ends with
 *  its line break, so the pieces joined give the text back. A text of no
 *  more lines is one piece. */
export function textChunks(text: string, lines: number): string[] {
  const chunks: string[] = [];
  let start = 0;
  let at = 0;
  let count = 0;
  for (;;) {
    const end = text.indexOf('\n', at);
    if (end < 0 || end === text.length - 1) break;
    at = end + 1;
    if (++count === lines) {
      chunks.push(text.slice(start, at));
      start = at;
      count = 0;
    }
  }
  chunks.push(text.slice(start));
  return chunks;
}

/** The chunks [first, last) that reach into the band [from, to), given each
 *  chunk's top and, last, the bottom of the final one (ascending). */
export function chunksInView(tops: readonly number[], from: number, to: number): [number, number] {
  const n = tops.length - 1;
  let first = 0;
  while (first < n - 1 && tops[first + 1] <= from) first++;
  let last = first;
  while (last < n && tops[last] < to) last++;
  return [first, Math.max(last, first + 1)];
}

/** The chunks [first, last) of `count` that a long text keeps in the page
 *  once the chunks `band` reach into what its box shows: the ones it has
 *  with the band added when the two meet (so a selection started in a chunk
 *  keeps it while the box scrolls on), else the band alone (the box was
 *  taken far away, as by its scroll bar). */
export function chunksToRender(
  rendered: readonly [number, number],
  band: readonly [number, number],
  count: number,
): [number, number] {
  const first = Math.max(0, Math.min(band[0], count - 1));
  const last = Math.min(count, Math.max(band[1], first + 1));
  if (last < rendered[0] || first > rendered[1]) return [first, last];
  return [Math.min(first, rendered[0]), Math.max(last, rendered[1])];
}

// Terminal escape sequences: control sequences (colours, cursor moves),
// operating-system commands (window titles, links) ended by BEL or ST, the
// other escapes (ESC, intermediate bytes, a final byte: "ESC ( B", "ESC M");
// a lone ESC left over goes too.
const ANSI =
  // eslint-disable-next-line no-control-regex -- escape sequences are control characters; matching them is the point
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

/** The token mix of the rows that the header's figures count: the session
 *  entry's own `usage` (for a root, that of its group, as its figures).
 *  Without it, the steps' sum, which is the session's own usage, stands for
 *  it only when the session has no sub-agents and its transcript is whole;
 *  otherwise null (no mix of other rows beside the figures). */
export function sessionMix(answer: SessionDetailAnswer): TurnTokens | null {
  const { session } = answer;
  if (session.usage) return session.usage;
  if (session.subagents.length === 0 && !answer.truncated) return tokenMix(answer.turns);
  return null;
}

/** What the figures and the token mix count, for a session with sub-agents
 *  ("This session and its 2 subagents"); null for one without, whose
 *  figures are plainly its own. */
export function figuresScope(session: SessionItem): string | null {
  const n = session.subagents.length;
  if (n === 0) return null;
  return `This session and its ${n} ${n === 1 ? 'subagent' : 'subagents'}`;
}

/** Lines of a text; a final line break does not start another line. */
export function lineCount(text: string): number {
  // Counted in place: the texts are tool outputs of tens of kilobytes,
  // counted again whenever their row renders.
  const end = text.endsWith('\n') ? text.length - 1 : text.length;
  let count = 1;
  for (let at = text.indexOf('\n'); at >= 0 && at < end; at = text.indexOf('\n', at + 1)) count++;
  return count;
}

// The transcript's layout, as sessions.css sets it, for `rowHeight`.
const ROW_GAP = 12; // a row's padding-top
const META_WIDTH = 84 + 12; // the meta column and the gap before it
const SANS_CHAR = 6.6; // the average advance of the 13 px sans text
const MONO_CHAR = 6.9; // the advance of the 11.5 px monospaced text
const TEXT_LINE = 20;
const MONO_LINE = 17;
const LABEL = 24; // a turn's label line
const TOOL_SUMMARY = 32; // a tool row's summary line with its border
const TOOL_BOX = 320; // the most a tool text's box shows
const CODE_BOX = 220; // the most a reply's code block shows
/** The longest text that cut at 20 KB can be, in bytes: the cut keeps at most
 *  20,480 bytes and appends "…". */
const CUT_BYTES = 20480;

/** Lines of `text` wrapped at `perLine` characters, counting up to `most`. */
export function wrappedLines(text: string, perLine: number, most = Infinity): number {
  const width = Math.max(1, Math.floor(perLine));
  let lines = 0;
  let at = 0;
  for (;;) {
    const end = text.indexOf('\n', at);
    const length = (end < 0 ? text.length : end) - at;
    lines += Math.max(1, Math.ceil(length / width));
    if (end < 0 || lines >= most) return Math.min(lines, most);
    at = end + 1;
  }
}

/** The height of the meta column (time, tokens, cost). */
function metaHeight(turn: Turn | null): number {
  if (!turn) return 0;
  const lines = (turn.at !== null ? 1 : 0) + (turnTokens(turn) > 0 ? 1 : 0) + (turn.cost_usd !== null ? 1 : 0);
  return lines === 0 ? 0 : 3 + lines * 18;
}

/** The height of a reply through the light formatter, from its lines. */
function replyHeight(text: string, perLine: number): number {
  let height = 0;
  let blocks = 0;
  let inBlock = false;
  let code = -1; // lines of the open code block, or -1 outside one
  const chars = perLine / SANS_CHAR;
  for (let at = 0; at <= text.length;) {
    let end = text.indexOf('\n', at);
    if (end < 0) end = text.length;
    let start = at;
    while (start < end && (text[start] === ' ' || text[start] === '\t')) start++;
    at = end + 1;
    if (text.startsWith('```', start)) {
      if (code >= 0) {
        height += Math.min(16 + Math.max(1, code) * MONO_LINE, CODE_BOX);
        code = -1;
      } else {
        blocks++;
        code = 0;
      }
      inBlock = false;
    } else if (code >= 0) {
      code++;
    } else if (start === end) {
      inBlock = false;
    } else {
      if (!inBlock || text[start] === '#') blocks++;
      inBlock = true;
      height += Math.max(1, Math.ceil((end - start) / chars)) * TEXT_LINE;
    }
  }
  if (code >= 0) height += Math.min(16 + Math.max(1, code) * MONO_LINE, CODE_BOX);
  return height + Math.max(0, blocks - 1) * 8;
}

/** The height of a tool's text box with its head line. */
function toolTextHeight(text: string, width: number): number {
  const perLine = (width - 2 - 16 - 16) / MONO_CHAR;
  const most = Math.ceil(TOOL_BOX / MONO_LINE);
  // A text that fills the box even without line breaks is not read through.
  const lines = text.length >= most * perLine ? most : wrappedLines(text, perLine, most);
  return LABEL + Math.min(16 + lines * MONO_LINE, TOOL_BOX);
}

/** The height a row will likely take in a list `width` pixels wide (its
 *  padding included), from its kind and its text; `open` tells whether a
 *  tool row shows its input and output. An estimate for the rows not yet
 *  measured, so that the list's height stands for the whole transcript. */
export function rowHeight(row: TranscriptRow, width: number, open: boolean): number {
  const main = Math.max(120, width - META_WIDTH);
  if (row.kind === 'tool') {
    let body = TOOL_SUMMARY;
    if (open) {
      const parts = [row.call, row.result].filter((t): t is Turn => t !== null);
      body += parts.reduce((sum, t) => sum + toolTextHeight(t.text, main - 16), 0) + 8 * parts.length;
    }
    return ROW_GAP + Math.max(body, metaHeight(row.call));
  }
  const { turn } = row;
  switch (turn.kind) {
    case 'system':
      return ROW_GAP + 4 + wrappedLines(turn.text, (width * 0.8 - 20) / 6.2) * 18;
    case 'thinking':
      return ROW_GAP + Math.max(LABEL, metaHeight(turn));
    case 'user':
      return (
        ROW_GAP + Math.max(18 + LABEL + wrappedLines(turn.text, (main - 26) / SANS_CHAR) * TEXT_LINE, metaHeight(turn))
      );
    default:
      return ROW_GAP + Math.max(LABEL + replyHeight(turn.text, main), metaHeight(turn));
  }
}

/** Whether the native side cut this text: it keeps at most 20,480 bytes of
 *  a text (less when that would split a character) and appends "…". */
export function wasCut(text: string): boolean {
  if (!text.endsWith('…') || text.length * 3 < CUT_BYTES) return false;
  const bytes = new TextEncoder().encode(text).length;
  return bytes >= CUT_BYTES && bytes <= CUT_BYTES + 3;
}

/** The indices of the turns whose text the native side cut. */
export function cutTurns(turns: readonly Turn[]): Set<number> {
  const cut = new Set<number>();
  turns.forEach((turn, i) => {
    if (wasCut(turn.text)) cut.add(i);
  });
  return cut;
}
