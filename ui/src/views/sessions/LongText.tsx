// A tool's input or output in its preformatted box (at most 320 px high,
// scrolling), with the search word marked where the box shows it. The text
// stands in blocks of CHUNK_LINES lines, so that marking one block lays out
// only that block again, not the whole text of 20 KB. The word is marked in
// the blocks the box shows: the first one while it has not scrolled (the
// block is taller than the box), and once it scrolls those within a box's
// height of what it shows; and always in the block of its first match,
// which the box scrolls to when a new word finds it below what it shows.
//
//   LongText({text, word})

import { useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { Highlight } from './Highlight';
import { chunksInView, containsWord, textChunks } from './transcript';

/** Lines per block: at the box's 17 px line height 20 lines are taller than
 *  the 320 px box, so an unscrolled box needs only the first block marked. */
export const CHUNK_LINES = 20;

export function LongText({ text, word }: { text: string; word: string }) {
  const chunks = useMemo(() => textChunks(text, CHUNK_LINES), [text]);
  // The block of the word's first match (-1: none).
  const found = useMemo(
    () => (word === '' ? -1 : chunks.findIndex((chunk) => containsWord(chunk, word))),
    [chunks, word],
  );
  const box = useRef<HTMLPreElement>(null);
  // The blocks [first, last) that mark the word.
  const [marked, setMarked] = useState<[number, number]>([0, 1]);
  const onScroll = () => {
    const el = box.current;
    if (!el || chunks.length === 1) return;
    const top = el.getBoundingClientRect().top;
    const blocks = Array.from(el.children);
    const tops = blocks.map((b) => b.getBoundingClientRect().top - top);
    tops.push(blocks[blocks.length - 1].getBoundingClientRect().bottom - top);
    const band = el.clientHeight;
    const next = chunksInView(tops, -band, 2 * band);
    if (next[0] !== marked[0] || next[1] !== marked[1]) setMarked(next);
  };
  // A new word whose first match is below what the box shows: the box
  // scrolls to it (it is marked, being in the block of the first match).
  const shownFor = useRef<string | null>(null);
  useLayoutEffect(() => {
    if (shownFor.current === word) return;
    shownFor.current = word;
    const el = box.current;
    if (!el || found < 0) return;
    const mark = el.children[found]?.querySelector('mark');
    if (!mark) return;
    const b = el.getBoundingClientRect();
    const r = mark.getBoundingClientRect();
    if (r.top >= b.top && r.bottom <= b.bottom) return;
    el.scrollTop += r.top - b.top - (el.clientHeight - r.height) / 2;
  }, [word, found]);
  return (
    <pre class="tool-pre" ref={box} onScroll={chunks.length > 1 ? onScroll : undefined}>
      {chunks.map((chunk, i) => (
        <span key={i} class="text-chunk">
          <Highlight text={chunk} word={(i >= marked[0] && i < marked[1]) || i === found ? word : ''} />
        </span>
      ))}
    </pre>
  );
}
