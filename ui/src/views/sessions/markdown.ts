// The light formatter of assistant replies: fenced code, headings, bulleted
// and numbered lists, paragraphs, inline code and bold. It only reads the
// text into blocks and spans; the transcript view turns them into elements,
// so log text never becomes markup.
//
//   parseMarkdown(text)   the text's blocks, in order
//   inlineFormat(text)    the spans of one heading, item or paragraph line
//
// Fences: the text is split at every "```", the pieces at odd positions are
// code (an unclosed fence makes the rest code). A code piece loses a first
// line that is only a language tag (letters, digits, "_", "+", "#", ".",
// "-", or nothing) and one trailing line break.
// Prose, line by line: a blank line ends the current block; "# " to
// "###### " starts a heading; "- ", "* " or "• " (after optional white
// space) is a bullet item; digits followed by "." or ")" and a blank is a
// numbered item; anything else is a paragraph line. A line of another kind
// than the current block ends that block first.

export type Block =
  | { kind: 'code'; text: string }
  | { kind: 'heading'; text: string }
  | { kind: 'bullets'; items: string[] }
  | { kind: 'numbers'; items: string[] }
  | { kind: 'paragraph'; lines: string[] };

export type Inline = { kind: 'text' | 'code' | 'bold'; text: string };

const FENCE = '```';
const LANGUAGE_TAG = /^[A-Za-z0-9_+#.-]*$/;
const HEADING = /^#{1,6}[ \t]+(.*)$/;
const BULLET = /^\s*[-*•][ \t]+(.*)$/;
const NUMBERED = /^\s*\d+[.)][ \t]+(.*)$/;
const SPAN = /`([^`\n]+)`|\*\*([^\n]+?)\*\*/g;

export function parseMarkdown(text: string): Block[] {
  const blocks: Block[] = [];
  text.split(FENCE).forEach((piece, index) => {
    if (index % 2 === 1) blocks.push({ kind: 'code', text: codeText(piece) });
    else readProse(piece, blocks);
  });
  return blocks;
}

function codeText(piece: string): string {
  let code = piece;
  const firstBreak = code.indexOf('\n');
  const firstLine = firstBreak === -1 ? code : code.slice(0, firstBreak);
  if (LANGUAGE_TAG.test(firstLine)) code = firstBreak === -1 ? '' : code.slice(firstBreak + 1);
  if (code.endsWith('\r\n')) return code.slice(0, -2);
  if (code.endsWith('\n')) return code.slice(0, -1);
  return code;
}

type OpenBlock = Extract<Block, { kind: 'bullets' | 'numbers' | 'paragraph' }>;

function readProse(prose: string, blocks: Block[]): void {
  // The block that the next line of its kind continues.
  const last: { block: OpenBlock | null } = { block: null };
  const start = (block: OpenBlock) => {
    blocks.push(block);
    last.block = block;
  };
  for (const line of prose.split(/\r?\n/)) {
    const open = last.block;
    if (line.trim() === '') {
      last.block = null;
      continue;
    }
    const heading = HEADING.exec(line);
    if (heading) {
      blocks.push({ kind: 'heading', text: heading[1] });
      last.block = null;
      continue;
    }
    const bullet = BULLET.exec(line);
    const numbered = bullet ? null : NUMBERED.exec(line);
    if (bullet) {
      if (open?.kind === 'bullets') open.items.push(bullet[1]);
      else start({ kind: 'bullets', items: [bullet[1]] });
    } else if (numbered) {
      if (open?.kind === 'numbers') open.items.push(numbered[1]);
      else start({ kind: 'numbers', items: [numbered[1]] });
    } else if (open?.kind === 'paragraph') {
      open.lines.push(line);
    } else {
      start({ kind: 'paragraph', lines: [line] });
    }
  }
}

/** Inline code between single backticks and bold between "**", each on one
 *  line and at least one character long; the rest is plain text. */
export function inlineFormat(text: string): Inline[] {
  const spans: Inline[] = [];
  let at = 0;
  for (const match of text.matchAll(SPAN)) {
    const start = match.index!;
    if (start > at) spans.push({ kind: 'text', text: text.slice(at, start) });
    spans.push(match[1] !== undefined ? { kind: 'code', text: match[1] } : { kind: 'bold', text: match[2] });
    at = start + match[0].length;
  }
  if (at < text.length) spans.push({ kind: 'text', text: text.slice(at) });
  return spans;
}
