// @vitest-environment jsdom
// The texts that skip a render when the search word changes show what a
// fresh render shows, whatever words come one after the other; a long text
// keeps only its blocks near what its box shows in the page, and marks the
// word in its first block until its box scrolls.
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
  const numbered = (count: number) =>
    `${Array.from({ length: count }, (_, i) => `${i + 1}: ${i + 1 === 301 ? 'flaky_retry' : 'retry'} the batch`).join('\n')}\n`;
  /** The blocks in the page, as the numbers of their first and last lines, and the gaps. */
  const shape = (pre: Element) =>
    Array.from(pre.children).map((e) => {
      if (e.classList.contains('text-gap')) return 'gap';
      const lines = e.textContent!.split('\n').filter(Boolean);
      return `${lines[0].split(':')[0]}-${lines[lines.length - 1].split(':')[0]}`;
    });

  it('opens with its first blocks in the page and the word marked in the first', () => {
    const text = numbered(2 * CHUNK_LINES + 5);
    const host = mount(<LongText text={text} word="retry" />);
    const pre = host.querySelector('pre')!;
    expect(shape(pre)).toEqual(['1-20', '21-40', 'gap']);
    expect(Array.from(pre.children).map((b) => b.querySelectorAll('mark').length)).toEqual([CHUNK_LINES, 0, 0]);
    act(() => render(<LongText text={text} word="" />, host));
    expect(pre.querySelectorAll('mark').length).toBe(0);
    expect(shape(pre)).toEqual(['1-20', '21-40', 'gap']);
  });

  it('is whole in the page when it has no more than two blocks', () => {
    const text = numbered(2 * CHUNK_LINES);
    const host = mount(<LongText text={text} word="" />);
    expect(host.querySelector('pre')!.textContent).toBe(text);
  });

  it('brings the block of a match deep in it into the page, marked, and no block far from it', () => {
    const text = numbered(330);
    const host = mount(<LongText text={text} word="" />);
    const pre = host.querySelector('pre')!;
    expect(shape(pre)).toEqual(['1-20', '21-40', 'gap']);
    act(() => render(<LongText text={text} word="flaky_retry" />, host));
    expect(shape(pre)).toEqual(['gap', '281-300', '301-320', '321-330']);
    expect(pre.querySelectorAll('mark').length).toBe(1);
    expect(pre.querySelector('mark')!.parentElement!.textContent).toContain('301: flaky_retry the batch');
    // The gap above stands for the lines it leaves out (at least a line of 17 px each).
    expect(parseFloat((pre.children[0] as HTMLElement).style.height)).toBeGreaterThanOrEqual(280 * 17);
    // A word found in the blocks in the page leaves them as they are.
    act(() => render(<LongText text={text} word="320:" />, host));
    expect(shape(pre)).toEqual(['gap', '281-300', '301-320', '321-330']);
    act(() => render(<LongText text={text} word="2: retry" />, host));
    expect(shape(pre)).toEqual(['1-20', '21-40', 'gap']);
  });
});
