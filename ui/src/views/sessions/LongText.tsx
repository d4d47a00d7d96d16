// A tool's input or output in its preformatted box (at most 320 px high,
// scrolling), with the search word marked where the box shows it. The text
// stands in blocks of CHUNK_LINES lines, and only the blocks near what the
// box shows are in the page: the others are gaps of their reckoned height,
// so that opening a box of 20 KB lays out two blocks, not the whole text,
// while its scroll bar stands for the whole text. As the box scrolls, the
// blocks it reaches come in (those it had stay, so a selection made by
// dragging keeps its start), and the box keeps what it showed in place when
// a block above it comes in with another height than reckoned.
// The word is marked in the blocks the box shows: the first one while it
// has not scrolled (the block is taller than the box), and once it scrolls
// those within a box's height of what it shows; and always in the block of
// its first match, which is in the page and which the box scrolls to when a
// new word finds it below what it shows. "Copy output" copies the text from
// the data, whole.
//
//   LongText({text, word})

import { useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { Highlight } from './Highlight';
import { chunksInView, chunksToRender, containsWord, textChunks, wrappedLines } from './transcript';

/** Lines per block: at the box's 17 px line height 20 lines are taller than
 *  the 320 px box, so an unscrolled box needs only the first block marked. */
export const CHUNK_LINES = 20;
/** The blocks a box opens with: two of 20 lines reach a box's height below
 *  what it shows. */
export const FIRST_BLOCKS = 2;

// The box's text as sessions.css sets it.
const MONO_LINE = 17;
const MONO_CHAR = 6.9;
/** Characters of a line before the box is measured. */
const GUESSED_LINE = 100;

/** The blocks in the page when a box opens, or a new word's first match
 *  lies in block `found` of `count`. */
function blocksAround(found: number, count: number): [number, number] {
  if (found < FIRST_BLOCKS) return [0, Math.min(count, FIRST_BLOCKS)];
  return [found - 1, Math.min(count, found + 2)];
}

export function LongText({ text, word }: { text: string; word: string }) {
  const chunks = useMemo(() => textChunks(text, CHUNK_LINES), [text]);
  const count = chunks.length;
  // The block of the word's first match (-1: none).
  const found = useMemo(
    () => (word === '' ? -1 : chunks.findIndex((chunk) => containsWord(chunk, word))),
    [chunks, word],
  );
  const box = useRef<HTMLPreElement>(null);
  // The blocks [first, last) that mark the word.
  const [marked, setMarked] = useState<[number, number]>([0, 1]);
  // Characters of a line in the box, for the gaps' heights.
  const [perLine, setPerLine] = useState(GUESSED_LINE);
  // A block's final line break ends its last line (it starts no other).
  const heights = useMemo(
    () => chunks.map((c) => wrappedLines(c.endsWith('\n') ? c.slice(0, -1) : c, perLine) * MONO_LINE),
    [chunks, perLine],
  );
  const [, redraw] = useState(0);
  // The blocks [first, last) in the page, decided while rendering so that a
  // new word's first match is in the page in the word's own render.
  const inPage = useRef<{ chunks: string[]; word: string; blocks: [number, number] } | null>(null);
  if (inPage.current === null || inPage.current.chunks !== chunks)
    inPage.current = { chunks, word, blocks: blocksAround(found, count) };
  else if (inPage.current.word !== word) {
    const [first, last] = inPage.current.blocks;
    inPage.current = {
      chunks,
      word,
      blocks: found >= 0 && (found < first || found >= last) ? blocksAround(found, count) : [first, last],
    };
  }
  const [from, to] = inPage.current.blocks;
  // The block that stays in place when blocks come in, and where it was
  // (index -1: the scroll position to keep).
  const anchor = useRef<{ index: number; top: number } | null>(null);

  const onScroll = () => {
    const el = box.current;
    const page = inPage.current;
    if (!el || !page) return;
    const [first, last] = page.blocks;
    const gapAbove = first > 0 ? 1 : 0;
    const top = el.getBoundingClientRect().top;
    const kids = el.children;
    // Each block's top (the gaps' blocks as reckoned) and the last one's bottom.
    const tops = new Array<number>(count + 1);
    for (let i = first; i < last; i++) tops[i] = kids[gapAbove + i - first].getBoundingClientRect().top - top;
    const lastBox = kids[gapAbove + last - 1 - first].getBoundingClientRect();
    tops[last] = lastBox.bottom - top;
    for (let i = first - 1; i >= 0; i--) tops[i] = tops[i + 1] - heights[i];
    for (let i = last + 1; i <= count; i++) tops[i] = tops[i - 1] + heights[i - 1];
    const band = el.clientHeight;
    const near = chunksInView(tops, -band, 2 * band);
    if (near[0] !== marked[0] || near[1] !== marked[1]) setMarked(near);
    const next = chunksToRender(page.blocks, near, count);
    const chars = Math.max(1, Math.floor(lastBox.width / MONO_CHAR));
    if (next[0] === first && next[1] === last && chars === perLine) return;
    // The first block in the page that the box shows stays where it is.
    let keep = first;
    while (keep < last - 1 && tops[keep + 1] <= 0) keep++;
    // Blocks that take the place of others (the box was taken far away)
    // keep its scroll position, which the engine may have clamped while the
    // blocks changed.
    anchor.current =
      next[0] <= keep && keep < next[1] ? { index: keep, top: tops[keep] } : { index: -1, top: el.scrollTop };
    page.blocks = next;
    if (chars !== perLine) setPerLine(chars);
    redraw((n) => n + 1);
  };
  useLayoutEffect(() => {
    const kept = anchor.current;
    const el = box.current;
    anchor.current = null;
    if (!kept || !el) return;
    if (kept.index < 0) {
      if (el.scrollTop !== kept.top) el.scrollTop = kept.top;
      return;
    }
    const block = el.children[(from > 0 ? 1 : 0) + kept.index - from];
    if (!block) return;
    const shift = block.getBoundingClientRect().top - el.getBoundingClientRect().top - kept.top;
    if (shift !== 0) el.scrollTop += shift;
  });

  // A new text in a box scrolled down (the same row, refetched): the blocks
  // it shows come in.
  const textFor = useRef(chunks);
  useLayoutEffect(() => {
    if (textFor.current === chunks) return;
    textFor.current = chunks;
    if (box.current && box.current.scrollTop > 0) onScroll();
  });

  // A new word whose first match is below what the box shows: the box
  // scrolls to it (it is marked, being in the block of the first match).
  const shownFor = useRef<string | null>(null);
  useLayoutEffect(() => {
    if (shownFor.current === word) return;
    shownFor.current = word;
    const el = box.current;
    if (!el || found < 0) return;
    const mark = el.children[(from > 0 ? 1 : 0) + found - from]?.querySelector('mark');
    if (!mark) return;
    const b = el.getBoundingClientRect();
    const r = mark.getBoundingClientRect();
    if (r.top >= b.top && r.bottom <= b.bottom) return;
    el.scrollTop += r.top - b.top - (el.clientHeight - r.height) / 2;
  }, [word, found, from]);

  const gap = (a: number, b: number) => {
    let height = 0;
    for (let i = a; i < b; i++) height += heights[i];
    return height;
  };
  // A gap is a new element whenever the blocks change: one kept with a new
  // height was seen laid out at its old one (Chromium), which clamped the
  // box's scroll position.
  return (
    <pre class="tool-pre" ref={box} onScroll={count > 1 ? onScroll : undefined}>
      {from > 0 && <span key={`above-${from}`} class="text-gap" style={{ height: `${gap(0, from)}px` }} />}
      {chunks.slice(from, to).map((chunk, k) => {
        const i = from + k;
        return (
          <span key={i} class="text-chunk">
            <Highlight text={chunk} word={(i >= marked[0] && i < marked[1]) || i === found ? word : ''} />
          </span>
        );
      })}
      {to < count && <span key={`below-${to}`} class="text-gap" style={{ height: `${gap(to, count)}px` }} />}
    </pre>
  );
}
