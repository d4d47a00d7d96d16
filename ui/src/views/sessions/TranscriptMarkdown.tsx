// An assistant reply through the light formatter (markdown.ts), built as
// elements, never as markup; every text piece marks the search word.

import { Component, Fragment } from 'preact';
import { useMemo } from 'preact/hooks';
import { inlineFormat, parseMarkdown, type Block } from './markdown';
import { CopyButton } from './CopyButton';
import { Highlight } from './Highlight';
import { marksIn } from './transcript';

export function TranscriptMarkdown({ text, word }: { text: string; word: string }) {
  const blocks = useMemo(() => parseMarkdown(text).map((block) => ({ block, text: blockText(block) })), [text]);
  return (
    <div class="md">
      {blocks.map(({ block, text }, i) => (
        <KeptBlock key={i} block={block} text={text} word={word} />
      ))}
    </div>
  );
}

/** All the text of a block (its spans are parts of it). */
function blockText(block: Block): string {
  if (block.kind === 'bullets' || block.kind === 'numbers') return block.items.join('\n');
  if (block.kind === 'paragraph') return block.lines.join('\n');
  return block.text;
}

interface BlockProps {
  block: Block;
  /** The block's text, `blockText(block)`. */
  text: string;
  word: string;
}

/** A block rendered again on a new word only when the old or the new word
 *  occurs in it. */
class KeptBlock extends Component<BlockProps> {
  shouldComponentUpdate(next: BlockProps) {
    const { block, text, word } = this.props;
    if (next.block !== block) return true;
    return next.word !== word && (marksIn(text, word) || marksIn(text, next.word));
  }
  render({ block, word }: BlockProps) {
    return <MarkdownBlock block={block} word={word} />;
  }
}

function MarkdownBlock({ block, word }: { block: Block; word: string }) {
  switch (block.kind) {
    case 'code':
      return (
        <div class="md-code">
          <pre class="code">
            <Highlight text={block.text} word={word} />
          </pre>
          <CopyButton text={block.text} label="Copy code" />
        </div>
      );
    case 'heading':
      return (
        <p class="md-heading">
          <strong>
            <Inline text={block.text} word={word} />
          </strong>
        </p>
      );
    case 'bullets':
    case 'numbers': {
      const items = block.items.map((item, i) => (
        <li key={i}>
          <Inline text={item} word={word} />
        </li>
      ));
      return block.kind === 'bullets' ? <ul>{items}</ul> : <ol>{items}</ol>;
    }
    case 'paragraph':
      return (
        <p>
          {block.lines.map((line, i) => (
            <Fragment key={i}>
              {i > 0 && <br />}
              <Inline text={line} word={word} />
            </Fragment>
          ))}
        </p>
      );
  }
}

function Inline({ text, word }: { text: string; word: string }) {
  return (
    <>
      {inlineFormat(text).map((span, i) =>
        span.kind === 'code' ? (
          <code key={i} class="md-inline-code">
            <Highlight text={span.text} word={word} />
          </code>
        ) : span.kind === 'bold' ? (
          <strong key={i}>
            <Highlight text={span.text} word={word} />
          </strong>
        ) : (
          <Highlight key={i} text={span.text} word={word} />
        ),
      )}
    </>
  );
}
