// @vitest-environment jsdom
// The session detail's header and transcript over a stand-in backend: the
// figures and the token mix count the same rows and say which, and a
// thinking step is a compact row with its figures.
import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it } from 'vitest';
import { setBackendForTesting, type SessionDetailAnswer, type SubItem, type Turn, type TurnTokens } from '../../bridge';
import { formatInteger } from '../../format';
import { mount, settle, unmountAll } from '../../testing/render';
import { SessionDetail } from './SessionDetail';

afterEach(() => {
  unmountAll();
  setBackendForTesting(null);
});

const HOUR = 3_600_000;
const STARTED = Date.now() - 2 * HOUR;

const counts = (input: number, output: number, cache_read: number, cache_write: number): TurnTokens => ({
  input,
  output,
  cache_read,
  cache_write,
});

function item(id: string, tokens: number, cost_usd: number | null, usage?: TurnTokens): SubItem {
  return {
    id,
    tool: 'claude_code',
    title: `Session ${id}`,
    project: 'ambrel',
    model: 'claude-sonnet-4-5-20250929',
    started: STARTED,
    ended: STARTED + HOUR,
    requests: 12,
    tokens,
    cost_usd,
    git_branch: null,
    ...(usage ? { usage } : {}),
  };
}

function turn(kind: Turn['kind'], text: string, extra: Partial<Turn> = {}): Turn {
  return { at: STARTED, kind, text, model: null, tool_name: null, tokens: null, cost_usd: null, ...extra };
}

// The root's own steps: 1,000 input, 400 output, 20,000 cache read, 600 cache
// write; its two sub-agents add 2,500 input, 1,100 output, 30,000 cache read
// and 900 cache write.
const OWN = counts(1000, 400, 20000, 600);
const GROUP = counts(3500, 1500, 50000, 1500);
const STEPS: Turn[] = [
  turn('user', 'Fix the retry'),
  turn('thinking', '', { model: 'claude-opus-4-1-20250805', tokens: counts(600, 150, 8000, 600), cost_usd: 0.0312 }),
  turn('assistant', 'Looking at the retry.', { tokens: counts(300, 150, 8000, 0), cost_usd: 0.0091 }),
  turn('tool_call', 'grep retry', { tool_name: 'Grep', tokens: counts(100, 100, 4000, 0), cost_usd: 0.0027 }),
  turn('tool_result', 'src/a.cpp', { tool_name: 'Grep' }),
];
const SUBAGENTS = [item('sub-1', 1500, 0.4, counts(1000, 500, 10000, 0)), item('sub-2', 3000, 0.6)];

function answer(session: SubItem, subagents: SubItem[], truncated = false): SessionDetailAnswer {
  return { session: { ...session, subagents }, turns: STEPS, truncated };
}

async function show(detail: SessionDetailAnswer): Promise<HTMLElement> {
  setBackendForTesting({
    invoke: (command) =>
      command === 'session_detail' ? Promise.resolve(detail) : Promise.reject(`unexpected ${command}`),
    listen: () => Promise.resolve(1),
    unlisten: () => undefined,
  });
  const root = mount(
    <SessionDetail
      selection={{ tool: detail.session.tool, id: detail.session.id }}
      tick="1-0"
      narrow={false}
      onBack={() => undefined}
    />,
  );
  await settle();
  return root;
}

/** The legend's four counts, read from their full numbers. */
function legend(root: HTMLElement): TurnTokens | null {
  const items = [...root.querySelectorAll('.token-legend li')];
  if (items.length === 0) return null;
  const value = (label: string) => {
    const li = items.find((e) => e.textContent!.startsWith(label))!;
    return Number(li.querySelector('span[title]')!.getAttribute('title')!.replace(/,/g, ''));
  };
  return {
    input: value('Input'),
    output: value('Output'),
    cache_read: value('Cache read'),
    cache_write: value('Cache write'),
  };
}

const figure = (root: HTMLElement, name: string) =>
  [...root.querySelectorAll('.figures > div')]
    .find((d) => d.querySelector('dt')!.textContent === name)!
    .querySelector('dd')!;

describe('the figures and the token mix', () => {
  // Tokens: input + output + cache write, over the same rows as the mix.
  const groupTokens = GROUP.input + GROUP.output + GROUP.cache_write;
  const ownTokens = OWN.input + OWN.output + OWN.cache_write;

  it.each<[string, SessionDetailAnswer, string | null, TurnTokens | null]>([
    [
      'a root with sub-agents: both count the group',
      answer(item('root', groupTokens, 1.5, GROUP), SUBAGENTS),
      'This session and its 2 subagents',
      GROUP,
    ],
    [
      'a root with one sub-agent',
      answer(item('root', groupTokens, 1.5, GROUP), SUBAGENTS.slice(0, 1)),
      'This session and its 1 subagent',
      GROUP,
    ],
    ['a session alone', answer(item('alone', ownTokens, 0.05, OWN), []), null, OWN],
    [
      'a session alone whose entry has no mix: its whole transcript stands for it',
      answer(item('alone', ownTokens, 0.05), []),
      null,
      OWN,
    ],
    [
      'a root with sub-agents whose entry has no mix: none (its steps are its own)',
      answer(item('root', groupTokens, 1.5), SUBAGENTS),
      'This session and its 2 subagents',
      null,
    ],
    ['a cut transcript without the entry’s mix: none', answer(item('alone', ownTokens, 0.05), [], true), null, null],
    ['a cut transcript with the entry’s mix', answer(item('alone', ownTokens, 0.05, OWN), [], true), null, OWN],
  ])('%s', async (_, detail, scope, mix) => {
    const root = await show(detail);
    expect(root.querySelector('.detail-title')!.textContent).toBe(detail.session.title);
    expect(root.querySelector('.figures-scope')?.textContent ?? null).toBe(scope);
    const tokens = figure(root, 'Tokens');
    expect(tokens.getAttribute('title')).toBe(`${formatInteger(detail.session.tokens)}: input, output and cache write`);
    expect(legend(root)).toEqual(mix);
    if (mix) {
      // The "Tokens" figure is the mix without its cache reads.
      expect(mix.input + mix.output + mix.cache_write).toBe(detail.session.tokens);
      const widths = [...root.querySelectorAll('.token-bar > span')].map((e) => (e as HTMLElement).style.width);
      const total = mix.input + mix.output + mix.cache_read + mix.cache_write;
      expect(widths.map(parseFloat)).toEqual(
        [mix.input, mix.output, mix.cache_read, mix.cache_write].map((n) => (n / total) * 100),
      );
    } else {
      expect(root.querySelector('.token-bar')).toBeNull();
    }
  });
});

describe('a thinking step', () => {
  const detail = answer(item('alone', 2000, 0.05, OWN), []);
  const rows = (root: HTMLElement) => [...root.querySelectorAll('.transcript .turn')];
  const kinds = (root: HTMLElement) => rows(root).map((r) => r.className.replace('turn ', ''));

  it('is a compact row labelled "Thinking" with its time, tokens and cost', async () => {
    const root = await show(detail);
    expect(kinds(root)).toEqual(['user', 'thinking', 'assistant', 'tool']);
    const thinking = root.querySelector('.turn.thinking')!;
    expect(thinking.querySelector('.turn-label')!.textContent).toBe('Thinking');
    // Its model, as the label of an assistant step would name it.
    expect(thinking.querySelector('.turn-label')!.getAttribute('title')).toBe('Claude Opus 4.1');
    expect(thinking.querySelector('.turn-text, .md, .copy-btn')).toBeNull();
    const meta = [...thinking.querySelectorAll('.turn-meta > span')].map((e) => e.textContent);
    expect(meta.slice(1)).toEqual(['9,350 tok', '$0.03']);
    expect(thinking.querySelector('.turn-meta span[title]')!.getAttribute('title')).toBe(
      'Input 600, output 150, cache read 8,000, cache write 600',
    );
  });

  it('stays while tool rows are hidden, and no search word finds it', async () => {
    const root = await show(detail);
    const button = (name: string) =>
      [...root.querySelectorAll('.detail-buttons button')].find((b) => b.textContent === name) as HTMLElement;
    act(() => button('Hide tools').click());
    expect(kinds(root)).toEqual(['user', 'thinking', 'assistant']);
    expect(root.querySelector('.detail-count')!.textContent).toBe('1 prompt · 1 tool call');
    const box = root.querySelector('input[type="search"]') as HTMLInputElement;
    for (const word of ['retry', 'thinking', 'opus']) {
      box.value = word;
      act(() => void box.dispatchEvent(new Event('input', { bubbles: true })));
      expect(kinds(root), word).not.toContain('thinking');
    }
  });
});
