// Text with every occurrence of the search word marked, ignoring case. The
// word is taken literally; an empty word gives the text unchanged. A new
// word renders the text again only when the old or the new word occurs in
// it (typing on in the search box leaves most texts as they are).

import { Component } from 'preact';
import { marksIn, splitMatches } from './transcript';

interface HighlightProps {
  text: string;
  word: string;
}

export class Highlight extends Component<HighlightProps> {
  shouldComponentUpdate(next: HighlightProps) {
    const { text, word } = this.props;
    if (next.text !== text) return true;
    return next.word !== word && (marksIn(text, word) || marksIn(text, next.word));
  }
  render({ text, word }: HighlightProps) {
    const pieces = splitMatches(text, word);
    if (pieces.length === 1 && !pieces[0].match) return <>{text}</>;
    return <>{pieces.map((piece, i) => (piece.match ? <mark key={i}>{piece.text}</mark> : piece.text))}</>;
  }
}
