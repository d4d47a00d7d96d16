import { describe, expect, it } from 'vitest';
import type { Turn } from '../../bridge';
import {
  containsWord,
  cutTurns,
  groupTurns,
  rowHeight,
  wasCut,
  wrappedLines,
  lineCount,
  rowMatches,
  searchWord,
  splitMatches,
  stripAnsi,
  tokenMix,
  transcriptCounts,
  turnTokens,
  chunksInView,
  chunksToRender,
  textChunks,
  visibleRows,
  withoutAnsi,
  type RowOptions,
  type RowPass,
  type TranscriptRow,
} from './transcript';

function turn(kind: Turn['kind'], text = kind, extra: Partial<Turn> = {}): Turn {
  return { at: null, kind, text, model: null, tool_name: null, tokens: null, cost_usd: null, ...extra };
}

/** A row as kind letters: "u" a plain turn (its kind's first letter), "cr", "c-", "-r" tool rows. */
function shape(rows: TranscriptRow[]): string[] {
  return rows.map((r) =>
    r.kind === 'turn' ? `${r.turn.kind[0]}@${r.key}` : `${r.call ? 'c' : '-'}${r.result ? 'r' : '-'}@${r.key}`,
  );
}

describe('groupTurns', () => {
  it.each<[string, Turn['kind'][], string[]]>([
    [
      'a call directly followed by its result is one row',
      ['user', 'tool_call', 'tool_result', 'assistant'],
      ['u@0', 'cr@1', 'a@3'],
    ],
    ['two calls then two results', ['tool_call', 'tool_call', 'tool_result', 'tool_result'], ['c-@0', 'cr@1', '-r@3']],
    ['a call at the end', ['assistant', 'tool_call'], ['a@0', 'c-@1']],
    ['a result first', ['tool_result', 'tool_call', 'tool_result'], ['-r@0', 'cr@1']],
    ['a call followed by another kind', ['tool_call', 'system', 'tool_result'], ['c-@0', 's@1', '-r@2']],
    ['a thinking step is a plain row', ['thinking', 'tool_call', 'tool_result'], ['t@0', 'cr@1']],
    ['an unknown kind is a plain row', ['summary', 'user'], ['s@0', 'u@1']],
    ['no turns', [], []],
  ])('%s', (_, kinds, rows) => {
    expect(shape(groupTurns(kinds.map((k) => turn(k))))).toEqual(rows);
  });
});

describe('splitMatches', () => {
  const marked = (text: string, word: string) =>
    splitMatches(text, word)
      .map((p) => (p.match ? `[${p.text}]` : p.text))
      .join('');

  it.each([
    ['Retry the retry', 'retry', '[Retry] the [retry]'],
    ['no match here', 'zzz', 'no match here'],
    ['aaa', 'aa', '[aa]a'],
    ['a.b*c (d)', '.b*c (', 'a[.b*c (]d)'],
    ['path/to\\file', 'to\\f', 'path/[to\\f]ile'],
    ['anything', '', 'anything'],
    ['', 'x', ''],
    ['ÉCOLE école', 'école', '[ÉCOLE] [école]'],
  ])('%j with %j gives %j', (text, word, expected) => {
    expect(marked(text, word)).toBe(expected);
  });

  it('keeps every character of the text', () => {
    const text = 'Send_Batch and send_batch, SEND_BATCH!';
    expect(
      splitMatches(text, 'send_batch')
        .map((p) => p.text)
        .join(''),
    ).toBe(text);
    expect(splitMatches(text, 'send_batch').filter((p) => p.match)).toHaveLength(3);
  });
});

describe('the search word', () => {
  it('is the text trimmed and lower-cased', () => {
    expect(searchWord('  Send_Batch \n')).toBe('send_batch');
  });

  it('matches ignoring case, taken literally', () => {
    expect(containsWord('Run NPM test', 'npm t')).toBe(true);
    expect(containsWord('a+b', 'a+b')).toBe(true);
    expect(containsWord('aab', 'a+b')).toBe(false);
    expect(containsWord(null, 'x')).toBe(false);
    expect(containsWord(null, '')).toBe(true);
  });
});

describe('visible rows', () => {
  const turns = [
    turn('user', 'Fix the retry'),
    turn('assistant', 'Looking at it'),
    turn('tool_call', 'grep retry', { tool_name: 'Grep' }),
    turn('tool_result', 'src/a.cpp'),
    turn('tool_call', 'ls', { tool_name: 'Bash' }),
    turn('tool_result', 'README', { tool_name: 'Read' }),
    turn('system', 'Conversation compacted'),
  ];
  const rows = groupTurns(turns);

  it.each<[string, { word: string; showTools: boolean; newestFirst: boolean }, string[]]>([
    ['all, oldest first', { word: '', showTools: true, newestFirst: false }, ['u@0', 'a@1', 'cr@2', 'cr@4', 's@6']],
    ['newest first', { word: '', showTools: true, newestFirst: true }, ['s@6', 'cr@4', 'cr@2', 'a@1', 'u@0']],
    ['without tools', { word: '', showTools: false, newestFirst: false }, ['u@0', 'a@1', 's@6']],
    ['a word in a prompt and a call', { word: 'retry', showTools: true, newestFirst: false }, ['u@0', 'cr@2']],
    ['a tool name', { word: 'bash', showTools: true, newestFirst: false }, ['cr@4']],
    ['a result text', { word: 'readme', showTools: true, newestFirst: false }, ['cr@4']],
    ['a matching tool row while tools are hidden', { word: 'readme', showTools: false, newestFirst: false }, []],
  ])('%s', (_, options, expected) => {
    expect(shape(visibleRows(rows, options))).toEqual(expected);
  });

  // Typing on: each pass given the one before gives what a pass afresh gives.
  it.each<[string, RowOptions[]]>([
    [
      'a word typed on, letter by letter',
      ['', 'r', 're', 'ret', 'retr', 'retry'].map((word) => ({
        word,
        showTools: true,
        newestFirst: false,
      })),
    ],
    [
      'newest first, tools hidden on the way',
      [
        { word: 'e', showTools: true, newestFirst: true },
        { word: 'ea', showTools: true, newestFirst: true },
        { word: 'ea', showTools: false, newestFirst: true },
        { word: 'ead', showTools: false, newestFirst: true },
      ],
    ],
    [
      'a shorter word, another word, tools shown again, the order reversed',
      [
        { word: 'readme', showTools: false, newestFirst: false },
        { word: 'read', showTools: false, newestFirst: false },
        { word: 'retry', showTools: false, newestFirst: false },
        { word: 'retry', showTools: true, newestFirst: false },
        { word: 'r', showTools: true, newestFirst: false },
        { word: 'r', showTools: true, newestFirst: true },
        { word: '', showTools: true, newestFirst: true },
      ],
    ],
  ])('after the pass before it: %s', (_, steps) => {
    let previous: RowPass | null = null;
    for (const options of steps) {
      const shown = visibleRows(rows, options, previous);
      expect(shape(shown)).toEqual(shape(visibleRows(rows, options)));
      previous = { rows, options, shown };
    }
  });

  it('a pass over other rows starts afresh', () => {
    const options = { word: 'retry', showTools: true, newestFirst: false };
    const previous: RowPass = { rows: rows.slice(0, 1), options: { ...options, word: 'r' }, shown: rows.slice(0, 1) };
    expect(shape(visibleRows(rows, options, previous))).toEqual(['u@0', 'cr@2']);
  });

  it("a result's own tool name is not searched", () => {
    const lone = groupTurns([turn('tool_result', 'out', { tool_name: 'Read' })]);
    expect(rowMatches(lone[0], 'read')).toBe(false);
  });

  it('counts prompts and tool rows over the whole transcript', () => {
    expect(transcriptCounts(turns, rows)).toEqual({ prompts: 1, tools: 2 });
  });
});

describe('thinking steps', () => {
  // A response without visible text between a prompt and a tool call.
  const turns = [
    turn('user', 'Think about the retry'),
    turn('thinking', '', {
      model: 'claude-sonnet-4-5-20250929',
      tokens: { input: 5, output: 40, cache_read: 0, cache_write: 0 },
    }),
    turn('tool_call', 'grep retry', { tool_name: 'Grep' }),
    turn('tool_result', 'src/a.cpp'),
    // Should a step ever carry a text, it is still not searched: it is not shown.
    turn('thinking', 'retry'),
  ];
  const rows = groupTurns(turns);

  it.each<[string, RowOptions, string[]]>([
    ['shown in their place', { word: '', showTools: true, newestFirst: false }, ['u@0', 't@1', 'cr@2', 't@4']],
    ['kept while tool rows are hidden', { word: '', showTools: false, newestFirst: false }, ['u@0', 't@1', 't@4']],
    ['reversed with the rest', { word: '', showTools: false, newestFirst: true }, ['t@4', 't@1', 'u@0']],
    ['never matched by a word', { word: 'retry', showTools: true, newestFirst: false }, ['u@0', 'cr@2']],
    ['not matched by their label', { word: 'thinking', showTools: true, newestFirst: false }, []],
  ])('are %s', (_, options, expected) => {
    expect(shape(visibleRows(rows, options))).toEqual(expected);
    expect(rows.filter((r) => rowMatches(r, options.word) && (options.showTools || r.kind !== 'tool'))).toHaveLength(
      expected.length,
    );
  });

  it('count neither as prompts nor as tool calls, and their tokens count in the mix', () => {
    expect(transcriptCounts(turns, rows)).toEqual({ prompts: 1, tools: 1 });
    expect(tokenMix(turns)).toEqual({ input: 5, output: 40, cache_read: 0, cache_write: 0 });
  });
});

describe('token figures', () => {
  const tokens = (input: number, output: number, cache_read: number, cache_write: number) => ({
    input,
    output,
    cache_read,
    cache_write,
  });

  it("a turn's total is its four counts, 0 without counts", () => {
    expect(turnTokens(turn('assistant', 'x', { tokens: tokens(1, 2, 3, 4) }))).toBe(10);
    expect(turnTokens(turn('assistant'))).toBe(0);
  });

  it('the mix sums each count over all turns', () => {
    expect(
      tokenMix([
        turn('assistant', 'a', { tokens: tokens(1, 2, 3, 4) }),
        turn('user'),
        turn('tool_call', 'c', { tokens: tokens(10, 20, 30, 0) }),
      ]),
    ).toEqual(tokens(11, 22, 33, 4));
  });
});

describe('lineCount', () => {
  it.each([
    ['', 1],
    ['one', 1],
    ['one\n', 1],
    ['one\ntwo', 2],
    ['one\n\nthree\n', 3],
  ])('%j has %i lines', (text, n) => {
    expect(lineCount(text)).toBe(n);
  });
});

describe('text chunks', () => {
  it.each<[string, number, string[]]>([
    ['', 2, ['']],
    ['one', 2, ['one']],
    ['a\nb', 2, ['a\nb']],
    ['a\nb\n', 2, ['a\nb\n']],
    ['a\nb\nc', 2, ['a\nb\n', 'c']],
    ['a\nb\nc\nd\n', 2, ['a\nb\n', 'c\nd\n']],
    ['a\nb\nc\nd\ne', 2, ['a\nb\n', 'c\nd\n', 'e']],
    ['\n\n\n', 1, ['\n', '\n', '\n']],
    ['a\n\nb', 1, ['a\n', '\n', 'b']],
  ])('%j in pieces of %i lines', (text, lines, chunks) => {
    expect(textChunks(text, lines)).toEqual(chunks);
    expect(chunks.join('')).toBe(text);
  });

  it('every piece of a long text holds its lines, the text whole when joined', () => {
    const text = Array.from({ length: 105 }, (_, i) => `line ${i}`).join('\n');
    const chunks = textChunks(text, 40);
    expect(chunks.map(lineCount)).toEqual([40, 40, 25]);
    expect(chunks.join('')).toBe(text);
  });

  // Chunks of 100 px: tops 0, 100, ... and the last one's bottom.
  it.each<[number, number, number, [number, number]]>([
    [4, -320, 640, [0, 4]],
    [10, -320, 640, [0, 7]],
    [10, 380, 1340, [3, 10]],
    [10, 400, 500, [4, 5]],
    [10, 399, 401, [3, 5]],
    [10, 2000, 3000, [9, 10]],
    [1, -320, 640, [0, 1]],
  ])('%i chunks in the band [%i, %i) are %j', (n, from, to, expected) => {
    const tops = Array.from({ length: n + 1 }, (_, i) => i * 100);
    expect(chunksInView(tops, from, to)).toEqual(expected);
  });

  // The chunks a long text keeps: the band joins those it has when the two
  // meet or touch; a band far from them takes their place.
  it.each<[[number, number], [number, number], number, [number, number]]>([
    [[0, 2], [0, 2], 15, [0, 2]],
    [[0, 2], [1, 4], 15, [0, 4]],
    [[0, 2], [2, 5], 15, [0, 5]],
    [[5, 8], [3, 5], 15, [3, 8]],
    [[0, 2], [7, 10], 15, [7, 10]],
    [[7, 10], [0, 3], 15, [0, 3]],
    [[0, 2], [14, 16], 15, [14, 15]],
    [[0, 3], [0, 1], 3, [0, 3]],
  ])('with %j in the page, the band %j of %i chunks keeps %j', (rendered, band, count, expected) => {
    expect(chunksToRender(rendered, band, count)).toEqual(expected);
  });
});

describe('terminal escape sequences', () => {
  const ESC = '\u001b';
  it.each([
    ['colours and reset', `${ESC}[32m[ OK ]${ESC}[0m test_sync`, '[ OK ] test_sync'],
    ['bold red with several parameters', `${ESC}[1;31mFAIL${ESC}[39;49m`, 'FAIL'],
    ['256 and true colour', `${ESC}[38;5;208ma${ESC}[48;2;10;20;30mb${ESC}[m`, 'ab'],
    ['cursor moves and line erase', `50%${ESC}[2K${ESC}[1G100%${ESC}[?25h`, '50%100%'],
    ['a window title ended by BEL', `${ESC}]0;build${String.fromCharCode(7)}done`, 'done'],
    ['a link ended by ST', `${ESC}]8;;https://x.test${ESC}\\here${ESC}]8;;${ESC}\\`, 'here'],
    ['character set and single escapes', `a${ESC}(Bb${ESC}Mc${ESC}7`, 'abc'],
    ['the 8-bit control sequence introducer', `\u009b31mred\u009b0m`, 'red'],
    ['a lone escape at the end', `cut${ESC}`, 'cut'],
    ['the introducer of an unfinished sequence', `${ESC}[31`, '31'],
    ['text without escapes, brackets included', 'arr[0] = x; m[1;2]', 'arr[0] = x; m[1;2]'],
  ])('strips %s', (_, text, plain) => {
    expect(stripAnsi(text)).toBe(plain);
  });

  it('strips every turn once and keeps the turns that have none', () => {
    const clean = turn('user', 'plain');
    const coloured = turn('tool_result', `${ESC}[31merror${ESC}[0m: 1 failed`, { tool_name: 'Bash' });
    const out = withoutAnsi([clean, coloured]);
    expect(out[0]).toBe(clean);
    expect(out[1]).toEqual({ ...coloured, text: 'error: 1 failed' });
    expect(coloured.text).toContain(ESC);
  });
});

describe('row heights reckoned from the text', () => {
  it('wraps lines at the width and stops counting at the most asked for', () => {
    const cases: [string, number, number, number][] = [
      ['', 10, Infinity, 1],
      ['short', 10, Infinity, 1],
      ['a'.repeat(25), 10, Infinity, 3],
      ['a\n\nb', 10, Infinity, 3],
      [`${'a'.repeat(10)}\n${'b'.repeat(11)}`, 10, Infinity, 3],
      ['x\n'.repeat(1000), 80, 20, 20],
    ];
    for (const [text, perLine, most, lines] of cases) expect(wrappedLines(text, perLine, most), text).toBe(lines);
  });

  const tool = (result: string): TranscriptRow => ({
    kind: 'tool',
    key: 0,
    call: turn('tool_call', 'npm test'),
    result: turn('tool_result', result),
  });
  const plain = (t: Turn): TranscriptRow => ({ kind: 'turn', key: 0, turn: t });

  it('grows with the text, and an open tool row with its output up to its box', () => {
    const w = 700;
    const short = rowHeight(plain(turn('user', 'Fix it.')), w, false);
    const long = rowHeight(plain(turn('user', 'word '.repeat(400))), w, false);
    expect(long).toBeGreaterThan(short * 4);
    // Narrower, the same text takes more lines.
    expect(rowHeight(plain(turn('user', 'word '.repeat(400))), 400, false)).toBeGreaterThan(long);
    // A closed tool row is its summary line, whatever its output.
    const lines = (n: number) => Array.from({ length: n }, (_, i) => `line ${i}`).join('\n');
    expect(rowHeight(tool(lines(300)), w, false)).toBe(rowHeight(tool('ok'), w, false));
    // Open, it shows up to a box of 320 px for the output.
    const open5 = rowHeight(tool(lines(5)), w, true);
    const open300 = rowHeight(tool(lines(300)), w, true);
    expect(open5).toBeGreaterThan(rowHeight(tool('ok'), w, false));
    expect(open300).toBeGreaterThan(open5);
    expect(open300).toBe(rowHeight(tool(lines(3000)), w, true));
  });

  it('reckons a reply by its blocks, and a code block up to its box', () => {
    const w = 800;
    const one = rowHeight(plain(turn('assistant', 'Done.')), w, false);
    const three = rowHeight(plain(turn('assistant', 'One.\n\nTwo.\n\nThree.')), w, false);
    expect(three).toBeGreaterThan(one + 40);
    const code = (n: number) => `Here:\n\n\`\`\`ts\n${'x();\n'.repeat(n)}\`\`\``;
    expect(rowHeight(plain(turn('assistant', code(40))), w, false)).toBeGreaterThan(
      rowHeight(plain(turn('assistant', code(2))), w, false),
    );
    expect(rowHeight(plain(turn('assistant', code(40))), w, false)).toBe(
      rowHeight(plain(turn('assistant', code(400))), w, false),
    );
  });

  it('gives a row at least the height of its meta column', () => {
    const figures = { at: 1, tokens: { input: 1, output: 1, cache_read: 0, cache_write: 0 }, cost_usd: 0.01 };
    expect(rowHeight(plain(turn('thinking', '', figures)), 700, false)).toBeGreaterThan(
      rowHeight(plain(turn('thinking', '')), 700, false),
    );
  });
});

describe('texts cut at 20 KB', () => {
  it('tells a text the native side cut from one that only ends in an ellipsis', () => {
    const cases: [string, string, boolean][] = [
      ['cut ASCII', `${'a'.repeat(20480)}…`, true],
      ['cut before a two-byte character', `${'é'.repeat(10239)}a…`, true],
      ['short, with an ellipsis', 'Wait…', false],
      ['long, without one', 'a'.repeat(20480), false],
      ['longer than a cut can be', `${'a'.repeat(20490)}…`, false],
    ];
    for (const [what, text, cut] of cases) expect(wasCut(text), what).toBe(cut);
    expect([...cutTurns([turn('user', 'hi'), turn('tool_result', `${'a'.repeat(20480)}…`)])]).toEqual([1]);
  });
});
