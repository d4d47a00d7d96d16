// Text with every occurrence of the search word marked, ignoring case. The
// word is taken literally; an empty word gives the text unchanged.

import { splitMatches } from './transcript';

export function Highlight({ text, word }: { text: string; word: string }) {
  const pieces = splitMatches(text, word);
  if (pieces.length === 1 && !pieces[0].match) return <>{text}</>;
  return <>{pieces.map((piece, i) => (piece.match ? <mark key={i}>{piece.text}</mark> : piece.text))}</>;
}
