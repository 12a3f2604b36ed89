// The target page's analysis card: the latest analysis, its sensitive columns and the
// query viewer.
import { useEffect, useState } from 'preact/hooks';
import { api, errorText } from '../api';
import { Badge, type BadgeTone, Button, Card, ConfirmDialog, CopyButton, ErrorBox, Loading, StatusBadge, Table } from '../components/ui';
import { formatDateTime, queryLabel } from '../format';
import { keys, useAnalyses, useQueries, useRefresh } from '../queries';
import type { Analysis, ColumnAnalysis, SanitizeQuery } from '../types';

const categoryTone: Record<string, BadgeTone> = {
  pii: 'red',
  credential: 'orange',
  financial: 'yellow',
  health: 'green',
  contact: 'blue',
  location: 'purple',
  identifier: 'indigo',
};
const confidenceTone: Record<string, BadgeTone> = { high: 'strong', medium: 'outline', low: 'subdued' };

function analysisStatus(s: string) {
  if (s === 'completed') return <StatusBadge variant="ok">completed</StatusBadge>;
  if (s === 'failed') return <StatusBadge variant="failed">failed</StatusBadge>;
  if (s === 'running') return <StatusBadge variant="loading">running</StatusBadge>;
  return <StatusBadge variant="unknown">{s}</StatusBadge>;
}

export function ColumnTable({ columns }: { columns: Analysis['column_analysis'] }) {
  const list: ColumnAnalysis[] = Array.isArray(columns) ? columns.filter((c) => c.sensitive) : [];
  if (list.length === 0) return <p class="muted">No sensitive columns identified.</p>;
  return (
    <Table head={['Schema', 'Table', 'Column', 'Type', 'Category', 'Confidence', 'Reason']} label="Sensitive columns">
      {list.map((c, i) => (
        <tr key={i}>
          <td>{c.schema}</td>
          <td class="wrap">{c.table}</td>
          <td class="wrap">{c.column}</td>
          <td>{c.data_type}</td>
          <td>
            <Badge tone={categoryTone[c.category] ?? 'grey'}>{c.category}</Badge>
          </td>
          <td>
            <Badge tone={confidenceTone[c.confidence] ?? 'grey'}>{c.confidence}</Badge>
          </td>
          <td class="wrap">{c.reason}</td>
        </tr>
      ))}
    </Table>
  );
}

export function AnalysisCard({ targetId, error }: { targetId: string; error: string }) {
  const analyses = useAnalyses(targetId);
  const queries = useQueries(targetId);
  const latest = analyses.data?.[0];
  return (
    <Card title="Sanitization Analysis">
      {error && <ErrorBox>Analysis failed: {error}</ErrorBox>}
      {analyses.isPending && <Loading />}
      {analyses.data && !latest && (
        <p class="muted">
          No analysis has been run yet. The "Analyze" button identifies sensitive columns and generates a sanitization
          query.
        </p>
      )}
      {latest && (
        <>
          <h3>
            Latest Analysis (v{latest.version}) {analysisStatus(latest.status)}
          </h3>
          <p class="muted small">
            {latest.model} · {formatDateTime(latest.created_at)}
          </p>
          {latest.status === 'failed' && latest.error_message && <ErrorBox>{latest.error_message}</ErrorBox>}
          <ColumnTable columns={latest.column_analysis} />
        </>
      )}
      {queries.data && (
        <>
          <h3>Sanitization Queries</h3>
          <QueryViewer targetId={targetId} queries={queries.data} />
        </>
      )}
    </Card>
  );
}

export function QueryViewer({ targetId, queries }: { targetId: string; queries: SanitizeQuery[] }) {
  const refresh = useRefresh();
  const initial = () => (queries.find((q) => q.is_active) ?? queries[0])?.id ?? '';
  const [selected, setSelected] = useState(initial);
  // An edit belongs to the query it was started on; choosing another query ends it, after
  // asking when it holds changes (`switchTo`).
  const [editing, setEditing] = useState<{ id: string; text: string } | null>(null);
  const [switchTo, setSwitchTo] = useState<string | null>(null);
  const [adding, setAdding] = useState(false);
  const [newText, setNewText] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  useEffect(() => {
    if (!queries.some((q) => q.id === selected)) setSelected(initial());
  }, [queries]);
  const q = queries.find((x) => x.id === selected);
  const choose = (id: string) => {
    if (id === selected) return;
    const edited = editing && queries.find((x) => x.id === editing.id);
    if (edited && editing.text !== edited.query_sql) {
      setSwitchTo(id);
      return;
    }
    setEditing(null);
    setSelected(id);
  };

  const act = async (f: () => Promise<unknown>) => {
    setBusy(true);
    setError('');
    try {
      await f();
      await refresh(keys.queries(targetId));
      return true;
    } catch (e) {
      setError(errorText(e));
      return false;
    } finally {
      setBusy(false);
    }
  };

  const newQuery = adding ? (
    <div class="field">
      <label for="new-query">New Query</label>
      <textarea id="new-query" class="mono" placeholder="Enter SQL query..." value={newText} onInput={(e) => setNewText(e.currentTarget.value)} />
      <div class="actions">
        <Button
          variant="primary"
          disabled={busy || newText.trim() === ''}
          onClick={() =>
            act(async () => {
              const made = await api.createQuery(targetId, newText);
              setSelected(made.id);
              setAdding(false);
              setNewText('');
            })
          }
        >
          Save
        </Button>
        <Button onClick={() => setAdding(false)}>Cancel</Button>
      </div>
    </div>
  ) : (
    <div>
      <Button onClick={() => setAdding(true)}>New Query</Button>
    </div>
  );

  if (queries.length === 0)
    return (
      <div class="query-viewer">
        <p class="muted">No sanitization queries.</p>
        {error && <ErrorBox>{error}</ErrorBox>}
        {newQuery}
      </div>
    );
  return (
    <div class="query-viewer">
      <div class="actions">
        <label class="sr-only" for="query-select">
          Sanitization query
        </label>
        <select id="query-select" value={selected} onChange={(e) => choose(e.currentTarget.value)}>
          {queries.map((x) => (
            <option key={x.id} value={x.id}>
              {queryLabel(x)}
            </option>
          ))}
        </select>
        {q &&
          (q.is_active ? (
            <Badge tone="green">Active</Badge>
          ) : (
            <Button disabled={busy} onClick={() => act(() => api.activateQuery(targetId, q.id))}>
              Activate
            </Button>
          ))}
        {q && <CopyButton text={q.query_sql} title="Copy query" />}
        {q && !editing && (
          <Button
            variant="ghost"
            onClick={() => setEditing({ id: q.id, text: q.query_sql })}
          >
            Edit
          </Button>
        )}
      </div>
      {error && <ErrorBox>{error}</ErrorBox>}
      {q &&
        (editing ? (
          <div class="field">
            <label for="edit-query">Query text</label>
            <textarea
              id="edit-query"
              class="mono"
              value={editing.text}
              onInput={(e) => setEditing({ ...editing, text: e.currentTarget.value })}
            />
            <div class="actions">
              <Button
                variant="primary"
                disabled={busy}
                onClick={async () => {
                  if (await act(() => api.editQuery(editing.id, editing.text))) setEditing(null);
                }}
              >
                Save
              </Button>
              <Button onClick={() => setEditing(null)}>Cancel</Button>
            </div>
          </div>
        ) : (
          <pre class="sql" aria-label="Query text">
            {q.query_sql}
          </pre>
        ))}
      {q && (
        <p class="muted small">
          Created: {formatDateTime(q.created_at)}
          {q.analysis_id ? ` | Analysis: ${q.analysis_id.slice(0, 8)}...` : ''}
        </p>
      )}
      {newQuery}
      <ConfirmDialog
        open={switchTo !== null}
        title="Discard Changes"
        text={`The edited text of ${q ? `v${q.version}` : 'this query'} is not saved. Discard it and show the other query?`}
        confirmLabel="Discard"
        onClose={() => setSwitchTo(null)}
        onConfirm={async () => {
          setEditing(null);
          if (switchTo) setSelected(switchTo);
        }}
      />
    </div>
  );
}
