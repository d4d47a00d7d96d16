// The overview section: greeting, upload notices, history import, the
// range's spend and headline figures, the usage chart, the tool cards, the
// plan limits and the top models and projects of the filtered range.
//
// The root carries the command filter of the figures it shows (data-filter,
// JSON) and is aria-busy while any of its statistics queries runs, so that a
// test can ask the native side the same question once the figures stand.

import { useMemo, useState } from 'preact/hooks';
import { ArrowRight } from 'lucide-preact';
import {
  callCommand,
  statsApi,
  type AppState,
  type LimitRow,
  type ModelRow,
  type OverviewAnswer,
  type ProjectRow,
} from '../../bridge';
import { ChartCard, type Measure } from './chart/UsageChart';
import { Banner } from '../../components';
import { rangeInText, rangeWindow, toFilter, type Filter } from '../../filters';
import { clockTime, formatCount, formatInteger, formatMoney } from '../../format';
import { useNow } from '../../hooks/useNow';
import { useAnswers } from '../../hooks/useAnswers';
import { useQuery } from '../../hooks/useQuery';
import { modelLabels } from '../../labels';
import { PlanLimitsCard } from './limits/PlanLimitsCard';
import type { ViewProps } from '../props';
import { greeting, longDate } from '../dates';
import { HeroPanel, HeroSkeleton } from './HeroPanel';
import { chartTools, noModelsText } from './logic';
import { MiniList, type MiniRow } from './parts';
import { ByToolSection } from './ToolCards';
import './overview.css';

const MINUTE_MS = 60_000;

export function OverviewView({ state, filters, setFilters, go, tick }: ViewProps) {
  const [measure, setMeasure] = useState<Measure>('cost');
  const [limitsRefresh, setLimitsRefresh] = useState(0);
  const now = useNow(60000);

  // One instant per refetch, so that the current and the previous windows meet.
  const { tool, project, range } = filters;
  const asked = useMemo(() => {
    const at = Date.now();
    const window = rangeWindow(range, at);
    const filter = toFilter({ tool, project, range }, at);
    const previous: Filter = { ...filter, from: window.prevFrom, to: window.prevTo };
    // Two questions with the same key ask for the same figures (a later instant of the same day).
    const key = JSON.stringify([tool, project, range, filter.from]);
    return { key, filter, previous, prevLabel: window.prevLabel, range };
    // eslint-disable-next-line react-hooks/exhaustive-deps -- a new tick asks again, at the clock's new instant
  }, [tick, tool, project, range]);

  // The four answers of one question show together: while a new question
  // loads, the last set stays whole, with the labels of its own range.
  const answers = useAnswers(
    asked,
    {
      current: (q) => statsApi.overview(q.filter) as Promise<OverviewAnswer>,
      previous: (q) => statsApi.overview(q.previous) as Promise<OverviewAnswer>,
      models: (q) => statsApi.models(q.filter) as Promise<ModelRow[]>,
      projects: (q) => statsApi.projects(q.filter) as Promise<ProjectRow[]>,
    },
    'current',
  );
  // Asked again for new rows (the tick) and for each reading the status line records.
  const limits = useQuery(() => statsApi.limits() as Promise<LimitRow[]>, [limitsRefresh, tick, state.limits_revision]);

  const set = answers.shown;
  const shown = set?.asked ?? asked;
  const current = set?.parts.current ?? { data: null, error: null };
  const models = set?.parts.models ?? { data: null, error: null };
  const projects = set?.parts.projects ?? { data: null, error: null };
  const answer = current.data;
  const prev = set?.parts.previous.data ?? null;
  const busy = answers.loading;
  // The figures on screen answer another question than the filter's.
  const stale = answers.stale && answer !== null;
  const failed = answer === null && current.error !== null;
  const tools = chartTools(answer, shown.filter.tool);

  const open = (tool: string, section: 'sessions' | 'models') => {
    setFilters({ ...filters, tool });
    go(section);
  };

  return (
    <div
      class={`screen overview${stale ? ' stale' : ''}`}
      aria-busy={busy}
      data-filter={answer ? JSON.stringify(shown.filter) : undefined}
    >
      <Greeting state={state} now={now} />
      <Notices state={state} now={now} />
      <HistoryImport state={state} />
      {failed ? (
        <Banner tone="bad" title="Couldn't read your local usage" body={current.error} />
      ) : answer ? (
        <HeroPanel
          answer={answer}
          previous={prev}
          range={shown.range}
          prevLabel={shown.prevLabel}
          stale={stale}
          loading={stale && answers.loading ? rangeInText(asked.range) : null}
        />
      ) : (
        <HeroSkeleton />
      )}
      {!failed && (
        <ChartCard answer={answer} range={shown.range} measure={measure} setMeasure={setMeasure} tools={tools} />
      )}
      {!failed && shown.filter.tool === null && (
        <ByToolSection
          answer={answer}
          previous={prev}
          models={models.data}
          limits={limits.error === null ? limits.data : null}
          state={state}
          prevLabel={shown.prevLabel}
          now={now}
          open={open}
        />
      )}
      <div class="overview-cards">
        <PlanLimitsCard
          rows={limits.data}
          error={limits.error}
          tool={shown.filter.tool}
          onRefresh={() => setLimitsRefresh((n) => n + 1)}
        />
        <TopModels rows={models.data} error={models.error} range={shown.range} go={go} />
        <TopProjects
          rows={projects.data}
          error={projects.error}
          choose={(project) => {
            setFilters({ ...filters, project });
            go('sessions');
          }}
          go={go}
        />
      </div>
      {answer && answer.unpriced_tokens > 0 && (
        <p class="footnote small muted">
          {formatCount(answer.unpriced_tokens)} tokens came from models without a known price, so they aren't in the
          cost.
        </p>
      )}
    </div>
  );
}

function Greeting({ state, now }: { state: AppState; now: number }) {
  const first = state.account?.name?.trim().split(/\s+/)[0];
  return (
    <div class="greeting">
      <h1>
        {greeting(now)}
        {first ? `, ${first}` : ''}
      </h1>
      <span class="muted">
        {longDate(now)}, {clockTime(now)}
      </span>
    </div>
  );
}

function Notices({ state, now }: { state: AppState; now: number }) {
  if (state.phase === 'offline') {
    const minutes =
      state.next_retry_at !== null && state.next_retry_at !== undefined
        ? Math.max(1, Math.ceil((state.next_retry_at - now) / MINUTE_MS))
        : null;
    const body = `${state.error ? `${state.error} ` : ''}Your usage is kept on this computer${
      minutes !== null ? ` and retried in ${minutes} min` : ''
    }.`;
    return <Banner tone="warn" title="Can't reach Quorvel" body={body} action={<RetryNow />} />;
  }
  if (state.phase === 'attention') {
    return <Banner tone="bad" title="Upload needs attention" body={state.error} action={<RetryNow />} />;
  }
  if (state.phase === 'paused') {
    return (
      <Banner
        tone="info"
        title="Syncing is paused"
        body="Usage is still recorded on this computer and uploads when you resume."
        action={
          <button
            type="button"
            class="btn outline sm"
            onClick={() => void callCommand('set_paused', { paused: false }).catch(() => undefined)}
          >
            Resume
          </button>
        }
      />
    );
  }
  return null;
}

function RetryNow() {
  return (
    <button type="button" class="btn outline sm" onClick={() => void callCommand('sync_now').catch(() => undefined)}>
      Retry now
    </button>
  );
}

function HistoryImport({ state }: { state: AppState }) {
  const { backfill_done: done, backfill_total: total } = state;
  if (!(total > 0 && done < total)) return null;
  const percent = Math.round((done / total) * 100);
  return (
    <div class="history-import">
      <div class="history-import-line">
        <span>Importing your history</span>
        <span class="muted">
          {formatInteger(done)} of {formatInteger(total)} files
        </span>
      </div>
      <div
        class="progress"
        role="progressbar"
        aria-label="History import"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={percent}
      >
        <span style={{ width: `${percent}%` }} />
      </div>
    </div>
  );
}

function CardHead({ id, title, link, onLink }: { id: string; title: string; link: string; onLink: () => void }) {
  return (
    <div class="card-head">
      <h2 id={id}>{title}</h2>
      <button type="button" class="link-arrow" onClick={onLink}>
        {link} <ArrowRight size={12} aria-hidden="true" />
      </button>
    </div>
  );
}

function TopModels({
  rows,
  error,
  range,
  go,
}: {
  rows: ModelRow[] | null;
  error: string | null;
  range: ViewProps['filters']['range'];
  go: ViewProps['go'];
}) {
  const five = rows?.slice(0, 5) ?? null;
  const names = modelLabels(five ?? []);
  const mini: MiniRow[] | null =
    five === null
      ? null
      : five.map((r, i) => ({
          key: `${r.tool}\u0000${r.model}`,
          label: names[i].label,
          detail: names[i].raw ?? undefined,
          title: r.model,
          tool: r.tool,
          share: r.share ?? 0,
          value: r.cost_usd === null ? `${formatCount(r.tokens)} tok` : formatMoney(r.cost_usd),
        }));
  return (
    <section class="panel card top-models" aria-labelledby="top-models-h">
      <CardHead id="top-models-h" title="Top models" link="All models" onLink={() => go('models')} />
      <MiniList
        rows={error !== null && rows === null ? null : mini}
        failed={error !== null && rows === null}
        empty={error !== null ? "Couldn't read model usage." : noModelsText(range)}
        onChoose={() => go('models')}
      />
    </section>
  );
}

function TopProjects({
  rows,
  error,
  choose,
  go,
}: {
  rows: ProjectRow[] | null;
  error: string | null;
  choose: (project: string) => void;
  go: ViewProps['go'];
}) {
  const five = rows?.slice(0, 5) ?? null;
  const largest = Math.max(0, ...(five ?? []).map((r) => r.cost_usd ?? 0));
  const mini: MiniRow[] | null =
    five === null
      ? null
      : five.map((r) => ({
          key: r.project,
          label: r.project,
          title: `${r.project}: ${r.sessions} sessions`,
          share: largest > 0 ? (r.cost_usd ?? 0) / largest : 0,
          value: formatMoney(r.cost_usd, `${formatCount(r.tokens)} tok`),
        }));
  return (
    <section class="panel card top-projects" aria-labelledby="top-projects-h">
      <CardHead id="top-projects-h" title="Top projects" link="All projects" onLink={() => go('projects')} />
      <MiniList
        rows={error !== null && rows === null ? null : mini}
        failed={error !== null && rows === null}
        empty={error !== null ? "Couldn't read project usage." : 'No projects in this range.'}
        onChoose={(row) => choose(row.key)}
      />
    </section>
  );
}
