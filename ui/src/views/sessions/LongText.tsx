// A tool's input or output in its preformatted box (at most 320 px high,
// scrolling), with the search word marked where the box shows it. The text
// stands in blocks of CHUNK_LINES lines, so that marking one block lays out
// only that block again, not the whole text of 20 KB. The word is marked in
// the blocks the box shows: the first one while it has not scrolled (the
// block is taller than the box), and once it scrolls those within a box's
// height of what it shows.
//
//   LongText({text, word})

import { useMemo, useRef, useState } from 'preact/hooks';
import { Highlight } from './Highlight';
import { chunksInView, textChunks } from './transcript';

/** Lines per block: at the box's 17 px line height 20 lines are taller than
 *  the 320 px box, so an unscrolled box needs only the first block marked. */
export const CHUNK_LINES = 20;

export function LongText({ text, word }: { text: string; word: string }) {
  const chunks = useMemo(() => textChunks(text, CHUNK_LINES), [text]);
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
  return (
    <pre class="tool-pre" ref={box} onScroll={chunks.length > 1 ? onScroll : undefined}>
      {chunks.map((chunk, i) => (
        <span key={i} class="text-chunk">
          <Highlight text={chunk} word={i >= marked[0] && i < marked[1] ? word : ''} />
        </span>
      ))}
    </pre>
  );
}
