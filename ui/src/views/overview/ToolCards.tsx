// The overview's by-tool section: one card per assistant tool found, with
// its spend and change, a sparkline, four figures, its top model, its plan
// limits and links to its sessions and models.

import { ArrowRight } from 'lucide-preact';
import type { AppState, LimitRow, ModelRow, OverviewAnswer, OverviewToolRow } from '../../bridge';
import { ToolMark } from '../../components';
import { formatCount, formatInteger, formatMoney, formatShare, relativeTime } from '../../format';
import { DETECT_ONLY_TOOLS, modelLabel, planLabel, toolLabel, toolNote, WITH_CACHE_READS } from '../../labels';
import { LimitWindows } from './limits/PlanLimitsCard';
import { asOfText } from './limits/texts';
import { fullDateTime } from '../dates';
import { byToolList, lastActiveText, toolBucketCosts, topModelShare } from './logic';
import { DeltaBadge, Sparkline } from './parts';

export interface ByToolSectionProps {
  answer: OverviewAnswer | null;
  previous: OverviewAnswer | null;
  models: ModelRow[] | null;
  limits: LimitRow[] | null;
  state: AppState;
  prevLabel: string;
  now: number;
  /** Sets the tool filter and opens a section. */
  open: (tool: string, section: 'sessions' | 'models') => void;
}

export function ByToolSection({ answer, previous, models, limits, state, prevLabel, now, open }: ByToolSectionProps) {
  const tools = byToolList(answer, state);
  if (answer && tools.length < 2) return null;
  return (
    <section class="by-tool" aria-labelledby="by-tool-h">
      <div class="section-title">
        <h2 id="by-tool-h">By tool</h2>
        {answer && <span class="muted">{tools.length} on this computer</span>}
      </div>
      <div class="tool-cards">
        {answer
          ? tools.map((tool) => {
              const row = answer.by_tool.find((r) => r.tool === tool) ?? null;
              const previousRow = previous?.by_tool.find((r) => r.tool === tool);
              return (
                <ToolCard
                  key={tool}
                  tool={tool}
                  row={row}
                  costs={toolBucketCosts(answer, tool)}
                  previousCost={previous ? (previousRow?.cost_usd ?? 0) : null}
                  models={models?.filter((m) => m.tool === tool) ?? []}
                  limit={limits?.find((l) => l.tool === tool && l.status === 'ok' && l.windows.length > 0) ?? null}
                  lastActive={answer.tools_last_active?.[tool] ?? null}
                  prevLabel={prevLabel}
                  now={now}
                  open={open}
                />
              );
            })
          : [0, 1, 2].map((i) => (
              <div class="panel tool-card" key={i} aria-busy="true">
                <span class="skeleton tool-card-skeleton-head" />
                <span class="skeleton tool-card-skeleton-body" />
              </div>
            ))}
      </div>
    </section>
  );
}

export interface ToolCardProps {
  tool: string;
  row: OverviewToolRow | null;
  /** The tool's cost in each bucket. */
  costs: number[];
  /** The previous period's cost, or null without a previous answer. */
  previousCost: number | null;
  /** The models rows of this tool, highest share first. */
  models: ModelRow[];
  limit: LimitRow | null;
  lastActive: number | null;
  prevLabel: string;
  now: number;
  open: (tool: string, section: 'sessions' | 'models') => void;
}

export function ToolCard({
  tool,
  row,
  costs,
  previousCost,
  models,
  limit,
  lastActive,
  prevLabel,
  now,
  open,
}: ToolCardProps) {
  const detectOnly = (DETECT_ONLY_TOOLS as readonly string[]).includes(tool) && row === null;
  const label = toolLabel(tool);
  return (
    <article class="panel tool-card" data-tool={tool} aria-label={label}>
      <header class="tool-card-head">
        <ToolMark tool={tool} size="sm" />
        <h3>{label}</h3>
        {row && lastActive !== null && (
          <span class="tool-card-active small muted" title={fullDateTime(lastActive)}>
            {relativeTime(lastActive, now)}
          </span>
        )}
      </header>
      {detectOnly ? (
        <p class="small secondary">
          Detected. This tool doesn't keep usage on this computer, so there are no numbers to show.
        </p>
      ) : row ? (
        <ToolFigures
          row={row}
          costs={costs}
          previousCost={previousCost}
          models={models}
          prevLabel={prevLabel}
          tool={tool}
        />
      ) : (
        <p class="small secondary">
          No activity in this range.{lastActive !== null ? lastActiveText(lastActive, now) : ''}
        </p>
      )}
      {limit && (
        <div class="tool-card-limits">
          <div class="tool-card-limits-head">
            <span class="small muted">Plan limits</span>
            {limit.plan && <span class="chip">{planLabel(limit.plan)}</span>}
            {limit.as_of !== null && limit.as_of !== undefined && (
              <span class="limit-as-of small muted" title={fullDateTime(limit.as_of)}>
                {asOfText(limit.as_of, now)}
              </span>
            )}
          </div>
          <LimitWindows row={limit} now={now} />
        </div>
      )}
      {tool === 'copilot' && <p class="small muted">{toolNote(tool)}</p>}
      {!detectOnly && (
        <footer class="tool-card-links">
          <button type="button" class="link-arrow" onClick={() => open(tool, 'sessions')}>
            Sessions <ArrowRight size={12} aria-hidden="true" />
          </button>
          <button type="button" class="link-arrow" onClick={() => open(tool, 'models')}>
            Models <ArrowRight size={12} aria-hidden="true" />
          </button>
        </footer>
      )}
    </article>
  );
}

function ToolFigures({
  tool,
  row,
  costs,
  previousCost,
  models,
  prevLabel,
}: {
  tool: string;
  row: OverviewToolRow;
  costs: number[];
  previousCost: number | null;
  models: ModelRow[];
  prevLabel: string;
}) {
  const tokens = row.tokens + row.cache_read;
  const top = models[0];
  return (
    <>
      <div class="tool-card-spend">
        <span class="tool-card-amount">{formatMoney(row.cost_usd)}</span>
        <DeltaBadge current={row.cost_usd ?? 0} previous={previousCost} prevLabel={prevLabel} />
      </div>
      <Sparkline values={costs} tool={tool} />
      <dl class="tool-card-figures">
        <div>
          <dt>Sessions</dt>
          <dd>{formatCount(row.sessions)}</dd>
        </div>
        <div>
          <dt>Requests</dt>
          <dd>{formatCount(row.requests)}</dd>
        </div>
        <div title={`${formatInteger(tokens)} tokens, ${formatInteger(row.cache_read)} read from cache`}>
          <dt>
            Tokens <span class="figure-counts">{WITH_CACHE_READS}</span>
          </dt>
          <dd>
            {formatCount(tokens)}
            {tokens > 0 && <span class="muted"> · {formatShare(row.cache_read / tokens)} cache</span>}
          </dd>
        </div>
        <div>
          <dt>Active hours</dt>
          <dd>{formatCount(row.active_hours)}</dd>
        </div>
      </dl>
      {top && (
        <div class="tool-card-model small">
          <span class="muted">Top model</span>
          <span class="tool-card-model-name" title={top.model}>
            {modelLabel(top.model)}
          </span>
          <span class="muted">{formatShare(topModelShare(top, row))}</span>
        </div>
      )}
    </>
  );
}
