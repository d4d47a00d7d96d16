// @vitest-environment jsdom
// The texts that skip a render when the search word changes show what a
// fresh render shows, whatever words come one after the other; a long text
// marks the word in its first block until its box scrolls.
import { act } from 'preact/test-utils';
import { render, type ComponentChild } from 'preact';
import { afterEach, describe, expect, it } from 'vitest';
import { mount, unmountAll } from '../../testing/render';
import { Highlight } from './Highlight';
import { CHUNK_LINES, LongText } from './LongText';
import { TranscriptMarkdown } from './TranscriptMarkdown';

afterEach(unmountAll);

const REPLY = [
  '## Plan for the retry',
  '',
  'The upload **client** keeps `send_batch` as it is.',
  '',
  '1. Retry each batch',
  '2. Cap the backoff',
  '',
  '- the store',
  '- **the reader**',
  '',
  '```cpp',
  'for (int retry = 0; retry < 3; ++retry) send(batch);',
  '```',
  '',
  'Nothing else changes.',
].join('\n');

const WORDS = ['', 'r', 're', 'ret', 'retr', 'retry', 'x', 'batch', 'the', 'the r', '', 'send_', 'cap', 'zzz', ''];

describe('a text rendered again as the word changes', () => {
  it.each<[string, (word: string) => ComponentChild]>([
    ['plain text', (word) => <Highlight text="Retry the RETRY; or not" word={word} />],
    ['a formatted reply', (word) => <TranscriptMarkdown text={REPLY} word={word} />],
  ])('%s shows what a fresh render shows', (_, node) => {
    const kept = mount(node(''));
    for (const word of WORDS) {
      act(() => render(node(word), kept));
      const fresh = mount(node(word));
      expect(kept.innerHTML, word).toBe(fresh.innerHTML);
    }
  });
});

describe('a long text', () => {
  const lines = Array.from({ length: 2 * CHUNK_LINES + 5 }, (_, i) => `${i + 1}: retry the batch`);
  const text = `${lines.join('\n')}\n`;

  it('stands whole in blocks of lines and marks the word in the first block until it scrolls', () => {
    const host = mount(<LongText text={text} word="retry" />);
    const pre = host.querySelector('pre')!;
    expect(pre.textContent).toBe(text);
    const blocks = Array.from(pre.children);
    expect(blocks.map((b) => b.textContent!.split('\n').filter(Boolean).length)).toEqual([CHUNK_LINES, CHUNK_LINES, 5]);
    expect(blocks.map((b) => b.querySelectorAll('mark').length)).toEqual([CHUNK_LINES, 0, 0]);
    act(() => render(<LongText text={text} word="" />, host));
    expect(pre.querySelectorAll('mark').length).toBe(0);
    expect(pre.textContent).toBe(text);
  });
});
