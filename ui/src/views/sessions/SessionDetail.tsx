// The right pane of the Sessions view while a session is chosen: its header
// with figures and token mix (both over the same rows: for a root with
// sub-agents, the group, which a caption says), a toolbar (search, tool
// rows, order) and the transcript from `session_detail`, refetched when the
// session or the refetch key changes. A refetch of the same session keeps its
// transcript on screen. A thinking step (a response without visible text)
// is a compact row with its figures.
// Only the transcript rows near the view are in the page (VirtualRows); the
// search steps through its matches with Enter and Shift+Enter.

import { Component, type ComponentChildren, type RefObject } from 'preact';
import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { ArrowLeft, Brain, ChevronDown, ChevronRight, ChevronUp, SquareTerminal } from 'lucide-preact';
import { statsApi, type SessionDetailAnswer, type Turn, type TurnTokens } from '../../bridge';
import { Banner, EmptyState, ToolMark } from '../../components';
import { clockTime, dayLabel, formatCount, formatDuration, formatInteger, formatMoney } from '../../format';
import { useNow } from '../../hooks/useNow';
import { useQuery } from '../../hooks/useQuery';
import { modelLabel, toolLabel } from '../../labels';
import { CopyButton } from './CopyButton';
import { Highlight } from './Highlight';
import type { Selection } from './list';
import { LongText } from './LongText';
import { SearchBox } from './SearchBox';
import { TranscriptMarkdown } from './TranscriptMarkdown';
import {
  containsWord,
  cutTurns,
  figuresScope,
  groupTurns,
  lineCount,
  rowHeight,
  searchWord,
  sessionMix,
  transcriptCounts,
  turnTokens,
  visibleRows,
  withoutAnsi,
  type RowPass,
  type TranscriptRow,
} from './transcript';
import { VirtualRows, type RowTarget } from './VirtualRows';

export interface SessionDetailProps {
  selection: Selection;
  tick: string;
  /** The one-pane layout: the header shows a back button. */
  narrow: boolean;
  onBack: () => void;
}

export function SessionDetail({ selection, tick, narrow, onBack }: SessionDetailProps) {
  const { tool, id } = selection;
  const detail = useQuery(() => statsApi.detail(tool, id) as Promise<SessionDetailAnswer>, [tool, id, tick]);
  const [search, setSearch] = useState('');
  const [showTools, setShowTools] = useState(true);
  const [expandAll, setExpandAll] = useState(false);
  const [newestFirst, setNewestFirst] = useState(false);
  const pane = useRef<HTMLDivElement>(null);

  // Another session: its transcript starts at the top, without a search.
  const shownKey = useRef(`${tool}/${id}`);
  useEffect(() => {
    if (shownKey.current === `${tool}/${id}`) return;
    shownKey.current = `${tool}/${id}`;
    setSearch('');
    if (pane.current) pane.current.scrollTop = 0;
  }, [tool, id]);

  const data = detail.data;
  const answer = data && data.session?.tool === tool && data.session?.id === id ? data : null;
  const back = narrow && (
    <button type="button" class="btn ghost sm back-btn" onClick={onBack}>
      <ArrowLeft size={14} aria-hidden="true" />
      Sessions
    </button>
  );

  if (!answer && detail.error !== null && !detail.loading) {
    return (
      <div class="session-detail" ref={pane}>
        {back}
        <Banner tone="bad" title="Couldn't open this session" body={detail.error} />
      </div>
    );
  }
  if (!answer) {
    return (
      <div class="session-detail" ref={pane} aria-busy="true">
        {back}
        <div class="detail-skeleton" role="status" aria-label="Loading session">
          <span class="skeleton sk-title" />
          <span class="skeleton sk-sub" />
          <span class="skeleton sk-figures" />
          {[0, 1, 2, 3].map((i) => (
            <span key={i} class="skeleton sk-turn" />
          ))}
        </div>
      </div>
    );
  }

  return (
    // Focusable, so that End, Home and the other scrolling keys reach it after a click in it.
    <div class="session-detail" ref={pane} tabIndex={-1}>
      <DetailHeader answer={answer} back={back} />
      <Transcript
        answer={answer}
        search={search}
        setSearch={setSearch}
        showTools={showTools}
        setShowTools={setShowTools}
        expandAll={expandAll}
        setExpandAll={setExpandAll}
        newestFirst={newestFirst}
        setNewestFirst={setNewestFirst}
        pane={pane}
      />
    </div>
  );
}

function DetailHeader({ answer, back }: { answer: SessionDetailAnswer; back: ComponentChildren }) {
  const now = useNow(60000);
  const mix = useMemo(() => sessionMix(answer), [answer]);
  const { session } = answer;
  const scope = figuresScope(session);
  return (
    <header class="detail-head">
      {back}
      <h2 class="detail-title selectable">{session.title ?? 'Untitled session'}</h2>
      <div class="detail-sub">
        <ToolMark tool={session.tool} size="xs" />
        <span class="part">{toolLabel(session.tool)}</span>
        {session.model && (
          <span class="part" title={session.model}>
            {modelLabel(session.model)}
          </span>
        )}
        {session.project && <span class="part">{session.project}</span>}
        {session.git_branch && <code class="branch">{session.git_branch}</code>}
      </div>
      {scope && (
        <p
          class="figures-scope small muted"
          title="The figures and the token mix count this session and its subagents; the transcript below is this session's own."
        >
          {scope}
        </p>
      )}
      <dl class={`figures${scope ? ' scoped' : ''}`}>
        <div>
          <dt>Cost</dt>
          <dd>{formatMoney(session.cost_usd)}</dd>
        </div>
        <div>
          <dt>Duration</dt>
          <dd>{formatDuration(session.ended - session.started)}</dd>
        </div>
        <div>
          <dt>Requests</dt>
          <dd>{formatCount(session.requests)}</dd>
        </div>
        <div>
          <dt>Tokens</dt>
          <dd title={`${formatInteger(session.tokens)}: input, output and cache write`}>
            {formatCount(session.tokens)}
          </dd>
        </div>
        <div>
          <dt>Started</dt>
          <dd>
            {dayLabel(session.started, now)}, {clockTime(session.started)}
          </dd>
        </div>
      </dl>
      {mix && <TokenBar mix={mix} />}
    </header>
  );
}

const MIX_PARTS = [
  { key: 'input', label: 'Input' },
  { key: 'output', label: 'Output' },
  { key: 'cache_read', label: 'Cache read' },
  { key: 'cache_write', label: 'Cache write' },
] as const;

function TokenBar({ mix }: { mix: TurnTokens }) {
  const total = mix.input + mix.output + mix.cache_read + mix.cache_write;
  if (total <= 0) return null;
  return (
    <div class="token-mix">
      <div class="token-bar" aria-hidden="true">
        {MIX_PARTS.filter((p) => mix[p.key] > 0).map((p) => (
          // The width reaches the element through the CSSOM, which the page's policy allows.
          <span key={p.key} class={`tk-${p.key}`} style={{ width: `${(mix[p.key] / total) * 100}%` }} />
        ))}
      </div>
      <ul class="token-legend">
        {MIX_PARTS.map((p) => (
          <li key={p.key}>
            <span class={`swatch tk-${p.key}`} aria-hidden="true" />
            {p.label} <span title={formatInteger(mix[p.key])}>{formatCount(mix[p.key])}</span>
          </li>
        ))}
      </ul>
    </div>
  );
}

interface TranscriptProps {
  answer: SessionDetailAnswer;
  search: string;
  setSearch: (text: string) => void;
  showTools: boolean;
  setShowTools: (on: boolean) => void;
  expandAll: boolean;
  setExpandAll: (on: boolean) => void;
  newestFirst: boolean;
  setNewestFirst: (on: boolean) => void;
  /** The detail pane, which scrolls the transcript. */
  pane: RefObject<HTMLDivElement>;
}

function Transcript(props: TranscriptProps) {
  const { answer, search, showTools, expandAll, newestFirst, pane } = props;
  const turns = useMemo(() => withoutAnsi(answer.turns), [answer.turns]);
  // Texts cut at 20 KB by the native side (read before the escape sequences go).
  const cut = useMemo(() => cutTurns(answer.turns), [answer.turns]);
  // The answer says whether turns were left out; without that key, a cut
  // text accounts for the flag when there is one.
  const leftOut = answer.turns_left_out ?? (answer.truncated && cut.size === 0);
  const rows = useMemo(() => groupTurns(turns), [turns]);
  const counts = useMemo(() => transcriptCounts(turns, rows), [turns, rows]);
  const word = searchWord(search);
  // Typing on filters only the rows that the shorter word left.
  const lastPass = useRef<RowPass | null>(null);
  const shown = useMemo(() => {
    const options = { word, showTools, newestFirst };
    const pass = { rows, options, shown: visibleRows(rows, options, lastPass.current) };
    lastPass.current = pass;
    return pass.shown;
  }, [rows, word, showTools, newestFirst]);
  const sessionModel = answer.session.model;

  // The match that Enter (next) and Shift+Enter (previous) move through. A
  // new word starts again at its first match; each word as typed is a turn
  // of its own (counted while rendering, so that a press right after typing
  // steps from the new word's first match, and a word typed again starts
  // afresh).
  const wordTurn = useRef({ word, turn: 0 });
  if (wordTurn.current.word !== word) wordTurn.current = { word, turn: wordTurn.current.turn + 1 };
  const turn = wordTurn.current.turn;
  const [current, setCurrent] = useState({ turn, index: 0 });
  const currentIndex = current.turn === turn ? current.index : 0;
  // The step a key press starts from, ahead of the render (presses can come
  // faster than renders).
  const stepFrom = useRef({ turn, index: 0 });
  const [target, setTarget] = useState<RowTarget | null>(null);
  const list = useRef<HTMLDivElement>(null);
  const lastTurn = useRef(turn);
  useEffect(() => {
    if (lastTurn.current === turn) return;
    lastTurn.current = turn;
    // A press already stepped through this word's matches: its match is in view.
    if (stepFrom.current.turn === turn) return;
    const el = pane.current;
    const own = list.current;
    if (!el || !own || word === '') return;
    // The first match in view and marked: back to the first row when the
    // transcript's start is scrolled away, and a match deep in its text
    // brought into view.
    if (own.getBoundingClientRect().top < el.getBoundingClientRect().top) setTarget({ index: 0, reveal: 'mark' });
    else setTarget({ index: 0, reveal: 'mark', revealOnly: true });
  }, [turn, word, pane]);

  // End shows the transcript's last row (the key's own scroll would end at
  // the estimated end, short of it while the last rows are not measured).
  const lastIndex = shown.length - 1;
  useEffect(() => {
    const el = pane.current;
    if (!el) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'End' || e.defaultPrevented || e.altKey || e.shiftKey || e.metaKey) return;
      const t = e.target as HTMLElement | null;
      if (t && (t.isContentEditable || ['INPUT', 'TEXTAREA', 'SELECT'].includes(t.tagName))) return;
      if (lastIndex < 0) return;
      e.preventDefault();
      setTarget({ index: lastIndex, end: true });
    };
    el.addEventListener('keydown', onKey);
    return () => el.removeEventListener('keydown', onKey);
  }, [pane, lastIndex]);

  // The height of a row not yet measured, from its text. While searching,
  // a tool row is reckoned open when it has an output (where the word is
  // most often found); its key says whether a word is set.
  const searching = word !== '';
  const estimate = useCallback(
    (row: TranscriptRow, width: number) =>
      rowHeight(row, width, row.kind === 'tool' && (expandAll || (searching && row.result !== null))),
    [expandAll, searching],
  );
  const step = (by: number) => {
    if (word === '' || shown.length === 0) return;
    const from = stepFrom.current.turn === turn ? stepFrom.current.index : 0;
    const next = (from + by + shown.length) % shown.length;
    stepFrom.current = { turn, index: next };
    setCurrent({ turn, index: next });
    setTarget({ index: next, reveal: 'mark' });
  };

  const count =
    word !== ''
      ? `${shown.length} ${shown.length === 1 ? 'match' : 'matches'}`
      : `${counts.prompts} ${counts.prompts === 1 ? 'prompt' : 'prompts'} · ${counts.tools} ${
          counts.tools === 1 ? 'tool call' : 'tool calls'
        }`;

  return (
    <>
      <div class="detail-toolbar">
        <SearchBox
          value={search}
          onChange={props.setSearch}
          placeholder="Search this session"
          label="Search this session"
          onKeyDown={(e) => {
            if (e.key !== 'Enter') return;
            e.preventDefault();
            step(e.shiftKey ? -1 : 1);
          }}
        />
        {word !== '' && shown.length > 1 && (
          <div class="match-steps">
            <button
              type="button"
              class="icon-btn"
              aria-label="Previous match"
              title="Previous match (Shift+Enter)"
              onClick={() => step(-1)}
            >
              <ChevronUp size={14} aria-hidden="true" />
            </button>
            <button
              type="button"
              class="icon-btn"
              aria-label="Next match"
              title="Next match (Enter)"
              onClick={() => step(1)}
            >
              <ChevronDown size={14} aria-hidden="true" />
            </button>
          </div>
        )}
        <span class="detail-count small muted">{count}</span>
        <div class="detail-buttons">
          <button
            type="button"
            class="btn outline sm"
            aria-pressed={showTools}
            onClick={() => props.setShowTools(!showTools)}
          >
            {showTools ? 'Hide tools' : 'Show tools'}
          </button>
          <button
            type="button"
            class="btn outline sm"
            aria-pressed={expandAll}
            disabled={!showTools}
            onClick={() => props.setExpandAll(!expandAll)}
          >
            {expandAll ? 'Collapse all' : 'Expand all'}
          </button>
          <button
            type="button"
            class="btn outline sm"
            title={newestFirst ? 'Showing newest first' : 'Showing oldest first'}
            onClick={() => props.setNewestFirst(!newestFirst)}
          >
            {newestFirst ? 'Newest' : 'Oldest'}
          </button>
        </div>
      </div>
      <div class="transcript selectable" ref={list}>
        {leftOut && newestFirst && <p class="transcript-note">This session is long, so only part of it is shown.</p>}
        {shown.length === 0 ? (
          // Showing tool calls is a way out only while they are hidden.
          <EmptyState title="Nothing matches" body={showTools ? undefined : 'Try another word, or show tool calls.'} />
        ) : (
          <VirtualRows
            items={shown}
            scroller={pane}
            estimate={estimate}
            target={target}
            // Switching "Expand all" rebuilds the tool rows; while searching,
            // tool rows open by themselves, so they are measured apart.
            keyOf={(row) => (row.kind === 'tool' ? `${row.key}-${expandAll}-${word !== ''}` : String(row.key))}
            rowClass={(_, i) => (word !== '' && i === currentIndex ? 'current-match' : '')}
            render={(row) => (
              <KeptRow row={row} word={word} expandAll={expandAll} sessionModel={sessionModel} cut={cut} />
            )}
          />
        )}
        {leftOut && !newestFirst && (
          <p class="transcript-note">This session is long, so the rest of it isn't shown here.</p>
        )}
      </div>
    </>
  );
}

interface RowProps {
  row: TranscriptRow;
  word: string;
  expandAll: boolean;
  sessionModel: string | null;
  /** The indices of the turns whose text was cut at 20 KB. */
  cut: ReadonlySet<number>;
}

/** A row rendered again only when what it shows changed (not when the list
 *  around it scrolls or measures). */
class KeptRow extends Component<RowProps> {
  shouldComponentUpdate(next: RowProps) {
    const p = this.props;
    return (
      next.row !== p.row ||
      next.word !== p.word ||
      next.expandAll !== p.expandAll ||
      next.sessionModel !== p.sessionModel ||
      next.cut !== p.cut
    );
  }
  render() {
    return <TranscriptRowView {...this.props} />;
  }
}

function TranscriptRowView({ row, word, expandAll, sessionModel, cut }: RowProps) {
  if (row.kind === 'tool') {
    const callCut = row.call !== null && cut.has(row.key);
    const resultCut = row.result !== null && cut.has(row.call ? row.key + 1 : row.key);
    return (
      <ToolCallRow
        call={row.call}
        result={row.result}
        word={word}
        expandAll={expandAll}
        callCut={callCut}
        resultCut={resultCut}
      />
    );
  }
  const { turn } = row;
  const cutNote = cut.has(row.key) && <p class="cut-note small muted">Text cut at 20 KB</p>;
  if (turn.kind === 'system') {
    return (
      <div class="turn system">
        <span class="system-pill">
          <Highlight text={turn.text} word={word} />
        </span>
      </div>
    );
  }
  if (turn.kind === 'user') {
    return (
      <div class="turn user">
        <div class="turn-main bubble">
          <div class="turn-label">
            You
            <CopyButton text={turn.text} label="Copy prompt" />
          </div>
          <div class="turn-text">
            <Highlight text={turn.text} word={word} />
          </div>
          {cutNote}
        </div>
        <TurnMeta turn={turn} />
      </div>
    );
  }
  if (turn.kind === 'thinking') {
    // A response without visible text: a compact step with the figures of
    // an assistant step, and nothing to copy or search.
    return (
      <div class="turn thinking">
        <div class="turn-main">
          <div class="turn-label" title={modelLabel(turn.model ?? sessionModel)}>
            <Brain size={14} class="thinking-icon" aria-hidden="true" />
            Thinking
          </div>
        </div>
        <TurnMeta turn={turn} />
      </div>
    );
  }
  return (
    <div class="turn assistant">
      <div class="turn-main">
        <div class="turn-label">
          {modelLabel(turn.model ?? sessionModel)}
          <CopyButton text={turn.text} label="Copy reply" />
        </div>
        <TranscriptMarkdown text={turn.text} word={word} />
        {cutNote}
      </div>
      <TurnMeta turn={turn} />
    </div>
  );
}

function TurnMeta({ turn }: { turn: Turn | null }) {
  if (!turn) return <div class="turn-meta" />;
  const total = turnTokens(turn);
  const t = turn.tokens;
  return (
    <div class="turn-meta small muted">
      {turn.at !== null && <span>{clockTime(turn.at)}</span>}
      {total > 0 && t && (
        <span
          title={`Input ${formatInteger(t.input)}, output ${formatInteger(t.output)}, cache read ${formatInteger(
            t.cache_read,
          )}, cache write ${formatInteger(t.cache_write)}`}
        >
          {formatCount(total)} tok
        </span>
      )}
      {turn.cost_usd !== null && <span>{formatMoney(turn.cost_usd)}</span>}
    </div>
  );
}

function ToolCallRow({
  call,
  result,
  word,
  expandAll,
  callCut,
  resultCut,
}: {
  call: Turn | null;
  result: Turn | null;
  word: string;
  expandAll: boolean;
  callCut: boolean;
  resultCut: boolean;
}) {
  const startsOpen = expandAll || (word !== '' && result !== null && containsWord(result.text, word));
  // A choice by hand holds until the default changes (decided while
  // rendering, so a new search word opens the row in the same pass).
  const defaults = useRef({ startsOpen, changes: 0 });
  if (defaults.current.startsOpen !== startsOpen)
    defaults.current = { startsOpen, changes: defaults.current.changes + 1 };
  const [byHand, setByHand] = useState<{ changes: number; open: boolean } | null>(null);
  const open = byHand !== null && byHand.changes === defaults.current.changes ? byHand.open : startsOpen;
  const setOpen = (next: boolean) => setByHand({ changes: defaults.current.changes, open: next });

  const name = call?.tool_name ?? result?.tool_name ?? 'Tool';
  const firstLine = call ? call.text.split('\n', 1)[0] : '';
  const lines = result ? lineCount(result.text) : 0;
  return (
    <div class={`turn tool${open ? ' open' : ''}`}>
      <div class="turn-main">
        <button type="button" class="tool-summary" aria-expanded={open} onClick={() => setOpen(!open)}>
          <ChevronRight size={14} class="chevron" aria-hidden="true" />
          <SquareTerminal size={14} class="tool-icon" aria-hidden="true" />
          <span class="tool-name">
            <Highlight text={name} word={word} />
          </span>
          <span class="tool-first">
            <Highlight text={firstLine} word={word} />
          </span>
          {result && (
            <span class="tool-lines">{`${lines} ${lines === 1 ? 'line' : 'lines'}${resultCut ? ', cut' : ''}`}</span>
          )}
        </button>
        {open && (
          <div class="tool-body">
            {call && <ToolText title="Input" copyLabel="Copy input" text={call.text} word={word} cut={callCut} />}
            {result && (
              <ToolText title="Output" copyLabel="Copy output" text={result.text} word={word} cut={resultCut} />
            )}
          </div>
        )}
      </div>
      <TurnMeta turn={call} />
    </div>
  );
}

function ToolText({
  title,
  copyLabel,
  text,
  word,
  cut,
}: {
  title: string;
  copyLabel: string;
  text: string;
  word: string;
  /** Whether the native side cut the text at 20 KB. */
  cut: boolean;
}) {
  return (
    <div class="tool-text">
      <div class="tool-text-head">
        <span class="small muted">{cut ? `${title} cut at 20 KB` : title}</span>
        <CopyButton text={text} label={copyLabel} />
      </div>
      <LongText text={text} word={word} />
    </div>
  );
}
