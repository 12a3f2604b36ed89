// Ephemeral runs on the target page: the start dialog, step progress, debug suggestion and
// the run history.
import { Fragment } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { api, errorText } from '../api';
import { Badge, Button, Card, CopyButton, ErrorBox, Field, Loading, Modal, Notice, Spinner, StatusBadge, Table } from '../components/ui';
import { formatDateTime, isMySQLType, queryLabel, runDuration, stepDuration, stepLabel } from '../format';
import { keys, useQueries, useRefresh, useRuns, useSnapshots } from '../queries';
import type { DebugSuggestion, EphemeralRun, EphemeralStart, StepStatus, Target } from '../types';

const live = (s: string) => s === 'running' || s === 'pending';
const POLL_MS = 2000;

const stepIcon: Record<string, string> = { completed: '✓', failed: '✗', skipped: '»' };

export function StepProgress({ steps }: { steps: StepStatus[] | null }) {
  const list = steps ?? [];
  return (
    <ol class="steps" aria-label="Steps">
      {list.map((s, i) => {
        const d = stepDuration(s.started_at, s.ended_at);
        return (
          <li key={`${s.step}-${i}`} class={`step ${s.status}`} data-step={s.step} data-status={s.status}>
            {i < list.length - 1 && <span class="step-line" aria-hidden="true" />}
            <span class="step-icon" aria-hidden="true">
              {s.status === 'running' ? <Spinner /> : (stepIcon[s.status] ?? '')}
            </span>
            <div class="step-main">
              <span class="step-label">{stepLabel(s.step)}</span>
              <span class="sr-only"> ({s.status})</span>
              {s.detail && s.status !== 'failed' && <span class="muted small"> — {s.detail}</span>}
              {d && <span class="muted small step-duration"> {d}</span>}
              {s.error && <div class="step-error">{s.error}</div>}
            </div>
          </li>
        );
      })}
    </ol>
  );
}

export function DebugSuggestionView({ d, targetId }: { d: DebugSuggestion; targetId?: string }) {
  const refresh = useRefresh();
  const [applied, setApplied] = useState(false);
  const [error, setError] = useState('');
  return (
    <div class="debug">
      <h3>Debug Analysis</h3>
      {d.explanation && <p class="wrap-text">{d.explanation}</p>}
      {(d.suggestions?.length ?? 0) > 0 && (
        <ul>
          {d.suggestions!.map((s, i) => (
            <li key={i} class="wrap-text">
              {s}
            </li>
          ))}
        </ul>
      )}
      {d.fixed_query && (
        <>
          <h3>Suggested Fix</h3>
          <pre class="sql">{d.fixed_query}</pre>
          <div class="actions">
            {targetId && (
              <Button
                disabled={applied}
                onClick={async () => {
                  setError('');
                  try {
                    await api.createQuery(targetId, d.fixed_query!);
                    setApplied(true);
                    await refresh(keys.queries(targetId));
                  } catch (e) {
                    setError(errorText(e));
                  }
                }}
              >
                {applied ? 'Applied' : 'Apply Fix'}
              </Button>
            )}
            <CopyButton text={d.fixed_query} label="Copy" copiedLabel="Copied" title="Copy the suggested fix" />
          </div>
          {error && <ErrorBox>{error}</ErrorBox>}
        </>
      )}
    </div>
  );
}

function RunDialog({ t, open, onClose }: { t: Target; open: boolean; onClose: () => void }) {
  const snaps = useSnapshots(t.id);
  const queries = useQueries(t.id);
  const refresh = useRefresh();
  const [snapshotId, setSnapshotId] = useState('');
  const [queryId, setQueryId] = useState('');
  const [fast, setFast] = useState(false);
  const [image, setImage] = useState('');
  const [starting, setStarting] = useState(false);
  const [cancelling, setCancelling] = useState(false);
  const [error, setError] = useState('');
  const [run, setRun] = useState<EphemeralRun | null>(null);
  const afterRun = () => refresh(keys.runs(t.id), keys.snapshots(t.id), keys.snapshotStatuses(t.id), keys.stats);

  // Follows a live run by polling until it leaves running/pending.
  useEffect(() => {
    if (!run || !live(run.status)) return;
    const timer = window.setTimeout(async () => {
      try {
        const next = await api.ephemeralRun(run.id);
        setRun(next);
        if (!live(next.status)) await afterRun();
      } catch (e) {
        setError(errorText(e));
      }
    }, POLL_MS);
    return () => window.clearTimeout(timer);
  }, [run]);

  const start = async () => {
    setStarting(true);
    setError('');
    // The default names the newest original itself: the server's own default is the newest
    // snapshot of any type, which after one run is the sanitized copy.
    const body: EphemeralStart = { fast_mode: fast, snapshot_id: snapshotId || latestOriginal!.id };
    if (queryId) body.query_id = queryId;
    if (image.trim()) body.docker_image = image.trim();
    try {
      const r = await api.startEphemeral(t.id, body);
      setRun(r);
      if (!live(r.status)) await afterRun();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setStarting(false);
    }
  };
  const close = () => {
    setRun(null);
    setError('');
    onClose();
  };
  const active = queries.data?.find((q) => q.is_active);
  // The list comes newest first.
  const originals = (snaps.data ?? []).filter((s) => s.snapshot_type === 'original');
  const latestOriginal = originals[0];
  const locked = starting || (run !== null && live(run.status));
  return (
    <Modal open={open} title="Ephemeral Sanitization" onClose={close} locked={locked} wide>
      <p class="muted">Spin up a temporary Docker container, load a snapshot, sanitize it, and save the result.</p>
      {!run && (
        <>
          {latestOriginal ? (
            <Field label="Source Snapshot" id="eph-snapshot">
              <select id="eph-snapshot" value={snapshotId} onChange={(e) => setSnapshotId(e.currentTarget.value)} disabled={starting}>
                <option value="">Latest Original Snapshot</option>
                {originals.map((s) => (
                  <option key={s.id} value={s.id}>
                    {s.name} ({s.size_human})
                  </option>
                ))}
              </select>
            </Field>
          ) : (
            <div class="field">
              <span class="field-label">Source Snapshot</span>
              {snaps.isPending && <Loading />}
              {snaps.isError && <ErrorBox>{snaps.error.message}</ErrorBox>}
              {snaps.data && (
                <Notice>This target has no original snapshot to sanitize yet. Build one with the "Build" button first.</Notice>
              )}
            </div>
          )}
          <Field label="Sanitization Query" id="eph-query">
            <select id="eph-query" value={queryId} onChange={(e) => setQueryId(e.currentTarget.value)} disabled={starting}>
              <option value="">{active ? `Active Query (v${active.version})` : 'Active Query'}</option>
              {(queries.data ?? []).map((q) => (
                <option key={q.id} value={q.id}>
                  {queryLabel(q)}
                </option>
              ))}
            </select>
          </Field>
          <label class="check">
            <input type="checkbox" checked={fast} disabled={starting} onChange={(e) => setFast(e.currentTarget.checked)} />
            Fast mode (skip debug analysis on failure)
          </label>
          <Field label="Docker Image Override (optional)" id="eph-image">
            <input id="eph-image" value={image} placeholder="postgres:16" disabled={starting} onInput={(e) => setImage(e.currentTarget.value)} />
          </Field>
        </>
      )}
      {error && <ErrorBox>{error}</ErrorBox>}
      {run && (
        <div class="run">
          <div class="actions">
            <RunStatus run={run} />
          </div>
          <StepProgress steps={run.steps} />
          {run.debug_suggestion && <DebugSuggestionView d={run.debug_suggestion} targetId={t.id} />}
          {run.status === 'completed' && <Notice tone="success">Sanitization completed successfully!</Notice>}
          {run.status === 'failed' && !run.debug_suggestion && run.error_message && <ErrorBox>{run.error_message}</ErrorBox>}
        </div>
      )}
      <div class="actions end">
        {!run && (
          <>
            <Button onClick={close} disabled={starting}>
              Cancel
            </Button>
            <Button variant="primary" onClick={start} disabled={starting || !latestOriginal}>
              {starting && <Spinner />} Start Sanitization
            </Button>
          </>
        )}
        {run && live(run.status) && (
          <Button
            variant="danger"
            disabled={cancelling}
            onClick={async () => {
              setCancelling(true);
              try {
                setRun(await api.cancelRun(run.id));
                await afterRun();
              } catch (e) {
                setError(errorText(e));
              } finally {
                setCancelling(false);
              }
            }}
          >
            {cancelling ? 'Cancelling...' : 'Cancel Run'}
          </Button>
        )}
        {run && !live(run.status) && <Button onClick={close}>Close</Button>}
      </div>
    </Modal>
  );
}

function RunStatus({ run }: { run: EphemeralRun }) {
  const v =
    run.status === 'completed' ? 'ok' : run.status === 'failed' ? 'failed' : live(run.status) ? 'loading' : 'n_a';
  return (
    <>
      <StatusBadge variant={v}>{run.status}</StatusBadge>
      {run.fast_mode && <Badge tone="outline">fast</Badge>}
    </>
  );
}

function RunHistory({ t }: { t: Target }) {
  const runs = useRuns(t.id);
  const refresh = useRefresh();
  const [open, setOpen] = useState<string | null>(null);
  const [error, setError] = useState('');
  // The run being retried: its request answers only when the new run has ended.
  const [retrying, setRetrying] = useState<string | null>(null);
  const act = async (f: () => Promise<unknown>, ...entries: readonly (readonly unknown[])[]) => {
    setError('');
    try {
      await f();
    } catch (e) {
      setError(errorText(e));
    }
    await refresh(...entries);
  };
  const retry = async (id: string) => {
    setRetrying(id);
    try {
      await act(() => api.retryRun(id), keys.runs(t.id), keys.snapshots(t.id), keys.snapshotStatuses(t.id), keys.stats);
    } finally {
      setRetrying(null);
    }
  };
  if (runs.isError) return <ErrorBox>{runs.error.message}</ErrorBox>;
  if (!runs.data) return null;
  if (runs.data.length === 0) return <p class="muted">No ephemeral sanitization runs yet.</p>;
  return (
    <>
      {error && <ErrorBox>{error}</ErrorBox>}
      <Table head={['', 'Status', 'Docker Image', 'Duration', 'Created', 'Actions']} label="Ephemeral runs">
        {runs.data.map((r) => (
          <Fragment key={r.id}>
            <tr class="clickable" onClick={() => setOpen(open === r.id ? null : r.id)}>
              <td>
                <button
                  type="button"
                  class="btn btn-ghost"
                  aria-expanded={open === r.id}
                  aria-label={open === r.id ? 'Hide run' : 'Show run'}
                  onClick={(e) => {
                    e.stopPropagation();
                    setOpen(open === r.id ? null : r.id);
                  }}
                >
                  {open === r.id ? '▾' : '▸'}
                </button>
              </td>
              <td>
                <RunStatus run={r} />
              </td>
              <td class="mono wrap">{r.docker_image || '-'}</td>
              <td>{runDuration(r.created_at, r.updated_at)}</td>
              <td>{formatDateTime(r.created_at)}</td>
              <td class="row-actions" onClick={(e) => e.stopPropagation()}>
                {r.status === 'failed' && (
                  <Button variant="ghost" disabled={retrying !== null} onClick={() => retry(r.id)}>
                    {retrying === r.id ? (
                      <>
                        <Spinner /> Retrying...
                      </>
                    ) : (
                      'Retry'
                    )}
                  </Button>
                )}
                <Button variant="ghost" aria-label="Delete run" onClick={() => act(() => api.deleteRun(r.id), keys.runs(t.id))}>
                  Delete
                </Button>
              </td>
            </tr>
            {open === r.id && (
              <tr>
                <td colSpan={6}>
                  <StepProgress steps={r.steps} />
                  {r.debug_suggestion ? (
                    <DebugSuggestionView d={r.debug_suggestion} targetId={t.id} />
                  ) : (
                    r.error_message && <ErrorBox>{r.error_message}</ErrorBox>
                  )}
                </td>
              </tr>
            )}
          </Fragment>
        ))}
      </Table>
    </>
  );
}

export function EphemeralCard({ t }: { t: Target }) {
  const [open, setOpen] = useState(false);
  const mysql = isMySQLType(t.db_type);
  return (
    <Card
      title="Ephemeral Sanitization"
      actions={
        // The container is a PostgreSQL one: the server refuses other engines' targets.
        !mysql && (
          <Button variant="primary" onClick={() => setOpen(true)}>
            Run Sanitization
          </Button>
        )
      }
    >
      {mysql && <p class="muted">Ephemeral runs support only PostgreSQL targets.</p>}
      <RunHistory t={t} />
      {!mysql && <RunDialog t={t} open={open} onClose={() => setOpen(false)} />}
    </Card>
  );
}
