// The Activity section: the last upload with "Sync now", the tools found on
// this computer, the content-capture status, and the most recent sessions by
// day. It ignores the page's filter. `recent_sessions` is asked on entering
// and whenever a sync finishes or the history import advances; answers apply
// in the order they arrive.

import { useEffect, useState } from 'preact/hooks';
import { RefreshCw } from 'lucide-preact';
import { callCommand, errorText, type AppState, type RecentSession, type ToolRow } from '../../bridge';
import { Banner, ToolMark } from '../../components';
import { clockTime, formatCount, formatInteger, relativeTime } from '../../format';
import { useNow } from '../../hooks/useNow';
import { captureLabel, DETECT_ONLY_TOOLS, modelLabel, toolLabel, toolNote, WITHOUT_CACHE_READS } from '../../labels';
import { activityTime, groupByDay } from './recent';
import './activity.css';

export function ActivityView({ state }: { state: AppState }) {
  const [rows, setRows] = useState<RecentSession[] | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    callCommand<RecentSession[]>('recent_sessions').then(
      (answer) => {
        if (!live) return;
        setRows(Array.isArray(answer) ? answer : []);
        setError(null);
      },
      (e) => live && setError(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [state.last_sync_at, state.backfill_done]);

  return (
    <div class="screen activity">
      <ActivityHead state={state} />
      <ActivityBody rows={rows} error={error} />
    </div>
  );
}

/** A tool panel's figures: "Today 1.2M tokens, 3 sessions" and "7 days 8.4M". */
export function toolFigures(row: ToolRow): [string, string] {
  const sessions = `${row.sessions_today} ${row.sessions_today === 1 ? 'session' : 'sessions'}`;
  return [`Today ${formatCount(row.tokens_today)} tokens, ${sessions}`, `7 days ${formatCount(row.tokens_7d)}`];
}

function ActivityHead({ state }: { state: AppState }) {
  const now = useNow(30000);
  const found = state.tools.filter((t) => t.detected);
  const missing = state.tools.filter((t) => !t.detected);
  const busy = state.phase === 'syncing' || state.phase === 'paused';
  return (
    <>
      <div class="activity-head">
        <div class="activity-title">
          <h1>Activity</h1>
          <span class="muted">
            {state.last_sync_at === null
              ? 'Nothing uploaded yet'
              : `Last upload ${relativeTime(state.last_sync_at, now)}`}
          </span>
        </div>
        <button
          type="button"
          class="btn outline sm"
          disabled={busy}
          onClick={() => void callCommand('sync_now').catch(() => undefined)}
        >
          <RefreshCw size={14} aria-hidden="true" class={state.phase === 'syncing' ? 'spin' : undefined} />
          Sync now
        </button>
      </div>
      <section aria-labelledby="tools-h" class="activity-tools">
        <h2 id="tools-h">Tools on this computer</h2>
        <div class="tool-panels">
          {found.map((row) => (
            <ToolPanel key={row.tool} row={row} />
          ))}
        </div>
        {missing.length > 0 && (
          <p class="small muted">Also supported, not found here: {missing.map((t) => toolLabel(t.tool)).join(', ')}.</p>
        )}
        <p class="capture-line">
          Content capture:{' '}
          <strong>{captureLabel(state.content_capture, state.content_capture_received === true).label}</strong>
        </p>
      </section>
    </>
  );
}

function ToolPanel({ row }: { row: ToolRow }) {
  const detectOnly = (DETECT_ONLY_TOOLS as readonly string[]).includes(row.tool);
  const note = toolNote(row.tool);
  return (
    <div class="panel tool-panel">
      <div class="tool-panel-head">
        <ToolMark tool={row.tool} size="sm" />
        <span class="tool-panel-name">{toolLabel(row.tool)}</span>
        <span class={`tool-panel-status small${row.errors > 0 ? ' warn' : ''}`}>
          {row.errors > 0 ? `${row.errors} files skipped` : 'Found'}
        </span>
      </div>
      {detectOnly ? (
        <p class="small muted">{note}</p>
      ) : (
        <p class="small secondary" title={`Tokens: input, output and cache writes, ${WITHOUT_CACHE_READS}`}>
          {toolFigures(row)[0]}
          <br />
          {toolFigures(row)[1]}
          {note && <span class="tool-panel-note muted"> {note}</span>}
        </p>
      )}
    </div>
  );
}

function ActivityBody({ rows, error }: { rows: RecentSession[] | null; error: string | null }) {
  const now = useNow(30000);
  if (error !== null) return <Banner tone="bad" title="Couldn't read local sessions" body={error} />;
  if (rows === null) {
    return (
      <div class="recent-skeletons" role="status" aria-label="Loading recent sessions">
        {Array.from({ length: 6 }, (_, i) => (
          <span key={i} class="skeleton recent-skeleton" />
        ))}
      </div>
    );
  }
  if (rows.length === 0) {
    return <p class="muted">Sessions show up here after a supported AI coding tool runs on this computer.</p>;
  }
  return (
    <section aria-labelledby="recent-h" class="recent">
      <h2 id="recent-h">Recent activity</h2>
      {groupByDay(rows, now).map((group, g) => (
        <section key={g} class="recent-day" aria-label={group.day}>
          <h3 class="small muted">{group.day}</h3>
          <ul class="recent-list">
            {group.rows.map((row, i) => (
              <RecentItem key={i} row={row} />
            ))}
          </ul>
        </section>
      ))}
    </section>
  );
}

function RecentItem({ row }: { row: RecentSession }) {
  const at = activityTime(row);
  return (
    <li class="recent-item">
      <div class="recent-line">
        <span class="recent-project" title={row.project}>
          {row.project}
        </span>
        <span class="recent-tokens" title={`${formatInteger(row.tokens)} tokens`}>
          {formatCount(row.tokens)}
        </span>
      </div>
      <div class="recent-line">
        <span class="recent-model small secondary" title={row.model}>
          {toolLabel(row.tool)} · {modelLabel(row.model)}
        </span>
        <span class="small muted">{at === null ? '' : clockTime(at)}</span>
      </div>
    </li>
  );
}
