import { describe, expect, it } from 'vitest';
import { inlineFormat, parseMarkdown, type Block } from './markdown';

describe('parseMarkdown', () => {
  it.each<[string, string, Block[]]>([
    ['plain lines form one paragraph', 'one\ntwo', [{ kind: 'paragraph', lines: ['one', 'two'] }]],
    [
      'a blank line ends a block',
      'one\n\n  \ntwo',
      [
        { kind: 'paragraph', lines: ['one'] },
        { kind: 'paragraph', lines: ['two'] },
      ],
    ],
    [
      'headings of one to six #',
      '# A\n###### F\n####### G\n#nospace',
      [
        { kind: 'heading', text: 'A' },
        { kind: 'heading', text: 'F' },
        { kind: 'paragraph', lines: ['####### G', '#nospace'] },
      ],
    ],
    [
      'a heading is a block of its own',
      'text\n## Head\nmore',
      [
        { kind: 'paragraph', lines: ['text'] },
        { kind: 'heading', text: 'Head' },
        { kind: 'paragraph', lines: ['more'] },
      ],
    ],
    ['bullets of -, * and •, indented or not', '- a\n  * b\n• c', [{ kind: 'bullets', items: ['a', 'b', 'c'] }]],
    [
      'numbered items with . or ), numbers not kept',
      '1. a\n2) b\n  10. c',
      [{ kind: 'numbers', items: ['a', 'b', 'c'] }],
    ],
    [
      'a line of another kind ends the block',
      'intro\n- a\n1. b\nafter',
      [
        { kind: 'paragraph', lines: ['intro'] },
        { kind: 'bullets', items: ['a'] },
        { kind: 'numbers', items: ['b'] },
        { kind: 'paragraph', lines: ['after'] },
      ],
    ],
    [
      'markers without a blank are text',
      '-a\n**bold** start\n1.5 litres',
      [{ kind: 'paragraph', lines: ['-a', '**bold** start', '1.5 litres'] }],
    ],
    [
      'a fence with a tag drops the tag line and one trailing break',
      'see\n```diff\n-a\n+b\n```\ndone',
      [
        { kind: 'paragraph', lines: ['see'] },
        { kind: 'code', text: '-a\n+b' },
        { kind: 'paragraph', lines: ['done'] },
      ],
    ],
    [
      'tags of letters, digits, _ + # . -',
      '```c++\nx\n```\n```objective-c\ny\n```\n```c#\nz\n```',
      [
        { kind: 'code', text: 'x' },
        { kind: 'code', text: 'y' },
        { kind: 'code', text: 'z' },
      ],
    ],
    ['an empty tag line is dropped too', '```\ncode\n```', [{ kind: 'code', text: 'code' }]],
    [
      'a first line with a blank or other characters stays as code',
      '```let x = 1;\ny\n```\n```ts x\nz\n```',
      [
        { kind: 'code', text: 'let x = 1;\ny' },
        { kind: 'code', text: 'ts x\nz' },
      ],
    ],
    [
      'an unclosed fence makes the rest code',
      'text\n```py\nprint(1)\n\n# not a heading',
      [
        { kind: 'paragraph', lines: ['text'] },
        { kind: 'code', text: 'print(1)\n\n# not a heading' },
      ],
    ],
    ['only one trailing line break goes', '```\na\n\n\n```', [{ kind: 'code', text: 'a\n\n' }]],
    [
      'Windows line breaks',
      'a\r\nb\r\n\r\n- c',
      [
        { kind: 'paragraph', lines: ['a', 'b'] },
        { kind: 'bullets', items: ['c'] },
      ],
    ],
    ['nothing', '', []],
  ])('%s', (_, text, blocks) => {
    expect(parseMarkdown(text)).toEqual(blocks);
  });
});

describe('inlineFormat', () => {
  it.each([
    ['plain', [{ kind: 'text', text: 'plain' }]],
    [
      'run `npm test` now',
      [
        { kind: 'text', text: 'run ' },
        { kind: 'code', text: 'npm test' },
        { kind: 'text', text: ' now' },
      ],
    ],
    [
      '**bold** and **more**',
      [
        { kind: 'bold', text: 'bold' },
        { kind: 'text', text: ' and ' },
        { kind: 'bold', text: 'more' },
      ],
    ],
    ['empty `` and **** stay text', [{ kind: 'text', text: 'empty `` and **** stay text' }]],
    [
      '`a**b**` is code',
      [
        { kind: 'code', text: 'a**b**' },
        { kind: 'text', text: ' is code' },
      ],
    ],
    ['<b>markup</b> is text', [{ kind: 'text', text: '<b>markup</b> is text' }]],
    ['unclosed `tick and **star', [{ kind: 'text', text: 'unclosed `tick and **star' }]],
  ])('%j', (text, spans) => {
    expect(inlineFormat(text)).toEqual(spans);
  });
});
