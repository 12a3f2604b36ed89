import { useEffect, useRef, useState } from 'preact/hooks';
import { useLocation } from 'wouter-preact';
import { api, formErrorText } from '../api';
import { emptyDraft, type KVDraft, KeyValueInput, TagInput } from '../components/inputs';
import { BackLink, Button, Card, Field, FormError, Loading, Notice, PageHeader } from '../components/ui';
import { dbTypeChoices, isMySQLType, pendingEntry, toInt } from '../format';
import { useBackOr } from '../history';
import { keys, useProfiles, useRefresh, useTarget } from '../queries';
import type { PageProps } from '../routes';
import type { Target, TargetInput } from '../types';

const blank: TargetInput = {
  name: '',
  db_type: 'postgres',
  src_url: '',
  dst_url: '',
  sanitize_dst_url: '',
  sanitize_query_file: '',
  storage_profile_id: '',
  sanitized_storage_profile_id: '',
  dump_jobs: 4,
  restore_jobs: 4,
  read_only: false,
  src_schema_include: [],
  src_schema_exclude: [],
  dst_schema_include: [],
  dst_schema_exclude: [],
  table_include: [],
  table_exclude: [],
  row_filters: {},
  row_limits: {},
};

// The stored target as form values; the URL fields start empty (the server keeps a URL sent
// empty).
function fromTarget(t: Target): TargetInput {
  return {
    ...blank,
    name: t.name,
    db_type: t.db_type,
    sanitize_query_file: t.sanitize_query_file ?? '',
    storage_profile_id: t.storage_profile_id ?? '',
    sanitized_storage_profile_id: t.sanitized_storage_profile_id ?? '',
    dump_jobs: t.dump_jobs ?? 4,
    restore_jobs: t.restore_jobs ?? 4,
    read_only: !!t.read_only,
    src_schema_include: t.src_schema_include ?? [],
    src_schema_exclude: t.src_schema_exclude ?? [],
    dst_schema_include: t.dst_schema_include ?? [],
    dst_schema_exclude: t.dst_schema_exclude ?? [],
    table_include: t.table_include ?? [],
    table_exclude: t.table_exclude ?? [],
    row_filters: t.row_filters ?? {},
    row_limits: t.row_limits ?? {},
  };
}

export function TargetForm({ params }: PageProps) {
  const id = params.id;
  const editing = id !== undefined;
  const target = useTarget(id ?? '');
  if (editing && target.isPending) return <Loading />;
  if (editing && !target.data) return <p>Target not found.</p>;
  return <TargetFormBody id={id} stored={target.data} />;
}

function TargetFormBody(props: { id?: string; stored?: Target }) {
  const { id, stored } = props;
  const editing = id !== undefined;
  const [, navigate] = useLocation();
  const refresh = useRefresh();
  const profiles = useProfiles();
  const [form, setForm] = useState<TargetInput>(stored ? fromTarget(stored) : blank);
  // Job counts as typed; what holds no number is sent as 1.
  const [jobs, setJobs] = useState({ dump: String(form.dump_jobs), restore: String(form.restore_jobs) });
  // The row filter and row limit typed but not yet added.
  const [drafts, setDrafts] = useState<Record<'row_filters' | 'row_limits', KVDraft>>({
    row_filters: emptyDraft,
    row_limits: emptyDraft,
  });
  const [error, setError] = useState('');
  const [saving, setSaving] = useState(false);
  const cancel = useBackOr(editing ? `/targets/${id}` : '/targets');
  // Another target's values when the page moves to its form. Not at mount, where the state
  // took them already: the effect runs after the first paint, and would undo what was typed.
  const shown = useRef(stored?.id);
  useEffect(() => {
    if (!stored || stored.id === shown.current) return;
    shown.current = stored.id;
    setForm(fromTarget(stored));
  }, [stored?.id]);
  const set = <K extends keyof TargetInput>(k: K, v: TargetInput[K]) => setForm((f) => ({ ...f, [k]: v }));
  const text = (k: keyof TargetInput, label: string, placeholder: string, required = false) => (
    <Field label={label} id={`t-${k}`}>
      <input
        id={`t-${k}`}
        value={form[k] as string}
        required={required}
        placeholder={placeholder}
        onInput={(e) => set(k, e.currentTarget.value as never)}
      />
    </Field>
  );
  const submit = async (e: Event) => {
    e.preventDefault();
    setError('');
    // An entry still in its fields is saved with the rest; a value without its table is not.
    const filter = pendingEntry(drafts.row_filters.key, drafts.row_filters.value, false);
    const limit = pendingEntry(drafts.row_limits.key, drafts.row_limits.value, true);
    if (filter.missingKey || limit.missingKey) {
      const [what, draft] = filter.missingKey ? ['row filter', drafts.row_filters] : ['row limit', drafts.row_limits];
      setError(`The ${what} "${draft.value.trim()}" has no table: enter the table, or clear the value.`);
      return;
    }
    const row_filters = filter.entry ? { ...form.row_filters, [filter.entry[0]]: String(filter.entry[1]) } : form.row_filters;
    const row_limits = limit.entry ? { ...form.row_limits, [limit.entry[0]]: Number(limit.entry[1]) } : form.row_limits;
    if (filter.entry || limit.entry) {
      setForm((f) => ({ ...f, row_filters, row_limits }));
      setDrafts({ row_filters: emptyDraft, row_limits: emptyDraft });
    }
    setSaving(true);
    const body: TargetInput = {
      ...form,
      row_filters,
      row_limits,
      dump_jobs: toInt(jobs.dump, 1),
      restore_jobs: toInt(jobs.restore, 1),
    };
    try {
      const saved = editing ? await api.updateTarget(id, body) : await api.createTarget(body);
      await refresh(keys.targets, ...(editing ? [keys.target(id)] : []));
      navigate(`/targets/${saved?.id ?? id}`);
    } catch (err) {
      setError(formErrorText(err));
    } finally {
      setSaving(false);
    }
  };
  const profileChoice = (k: 'storage_profile_id' | 'sanitized_storage_profile_id', label: string) => (
    <Field label={label} id={`t-${k}`}>
      <select id={`t-${k}`} value={form[k]} onChange={(e) => set(k, e.currentTarget.value)}>
        <option value="">None</option>
        {(profiles.data ?? []).map((p) => (
          <option key={p.id} value={p.id}>
            {p.name}
          </option>
        ))}
      </select>
    </Field>
  );
  const tags = (k: keyof TargetInput, label: string, placeholder: string) => (
    <Field label={label} id={`t-${k}`}>
      <TagInput id={`t-${k}`} value={form[k] as string[]} onChange={(v) => set(k, v as never)} placeholder={placeholder} />
    </Field>
  );
  const example = isMySQLType(form.db_type) ? 'mysql://user:pass@localhost:3306/' : 'postgres://user:pass@localhost:5432/';
  // Editing shows the stored (masked) URL as placeholder; only creating requires the source.
  const url = (k: 'src_url' | 'dst_url' | 'sanitize_dst_url', label: string, db: string) => (
    <Field label={label} id={`t-${k}`}>
      <input
        id={`t-${k}`}
        value={form[k]}
        required={k === 'src_url' && !editing}
        placeholder={editing && stored?.[k] ? stored[k] : example + db}
        onInput={(e) => set(k, e.currentTarget.value)}
      />
    </Field>
  );
  return (
    <div>
      <BackLink href={editing ? `/targets/${id}` : '/targets'}>{editing ? 'Back to Target' : 'Back to Targets'}</BackLink>
      <PageHeader title={editing ? 'Edit Target' : 'New Target'} />
      {editing && (
        <Notice>
          URL fields show the current masked value as a placeholder. Leave empty to keep existing values, or enter a new
          URL to update.
        </Notice>
      )}
      <FormError text={error} />
      <form class="form" onSubmit={submit} aria-label={editing ? 'Edit Target' : 'New Target'}>
        <Card title="Target">
          <div class="grid2">
            {text('name', 'Name *', 'production-db', true)}
            <Field label="Database Type *" id="t-db_type">
              <select id="t-db_type" value={form.db_type} onChange={(e) => set('db_type', e.currentTarget.value)}>
                {dbTypeChoices(stored?.db_type).map((c) => (
                  <option key={c.value} value={c.value}>
                    {c.label}
                  </option>
                ))}
              </select>
            </Field>
          </div>
          {url('src_url', 'Source URL', 'app')}
          {url('dst_url', 'Destination URL', 'app_copy')}
          {url('sanitize_dst_url', 'Sanitize Destination URL', 'app_sanitized')}
          {text('sanitize_query_file', 'Sanitize Query File', '/path/to/sanitize.sql')}
        </Card>
        <Card title="Schema Filters">
          <p class="hint">Type schema names or glob patterns and press Enter or comma to add (e.g., public, tenant_*)</p>
          <div class="grid2">
            {tags('src_schema_include', 'Source Schema Include (dump)', 'public')}
            {tags('src_schema_exclude', 'Source Schema Exclude (dump)', 'audit')}
            {tags('dst_schema_include', 'Destination Schema Include (restore)', 'public')}
            {tags('dst_schema_exclude', 'Destination Schema Exclude (restore)', 'audit')}
          </div>
        </Card>
        <Card title="Relational Subsetting">
          <p class="hint">
            Defaults of the <code>pevrax subset</code> command: include and exclude scope the tables, row filters add a
            per-table WHERE, row limits cap a root table's selection; tables are matched by name or by schema.table.
          </p>
          <div class="grid2">
            {tags('table_include', 'Table Include', 'public.orders')}
            {tags('table_exclude', 'Table Exclude', 'audit_log')}
          </div>
          <Field label="Row Filters (table → WHERE)" id="t-row_filters">
            <KeyValueInput
              id="t-row_filters"
              value={form.row_filters}
              onChange={(v) => set('row_filters', v)}
              draft={drafts.row_filters}
              onDraft={(d) => setDrafts((all) => ({ ...all, row_filters: d }))}
              keyPlaceholder="orders"
              valuePlaceholder="created_at > now() - interval '30 days'"
            />
          </Field>
          <Field label="Row Limits (root table → LIMIT)" id="t-row_limits">
            <KeyValueInput
              id="t-row_limits"
              numeric
              value={form.row_limits}
              onChange={(v) => set('row_limits', v)}
              draft={drafts.row_limits}
              onDraft={(d) => setDrafts((all) => ({ ...all, row_limits: d }))}
              keyPlaceholder="users"
              valuePlaceholder="1000"
            />
          </Field>
        </Card>
        <Card title="Storage and Jobs">
          <div class="grid2">
            {profileChoice('storage_profile_id', 'Storage Profile')}
            {profileChoice('sanitized_storage_profile_id', 'Sanitized Storage Profile')}
            <Field label="Dump Jobs" id="t-dump_jobs">
              <input id="t-dump_jobs" type="number" min={1} value={jobs.dump} onInput={(e) => setJobs((j) => ({ ...j, dump: e.currentTarget.value }))} />
            </Field>
            <Field label="Restore Jobs" id="t-restore_jobs">
              <input
                id="t-restore_jobs"
                type="number"
                min={1}
                value={jobs.restore}
                onInput={(e) => setJobs((j) => ({ ...j, restore: e.currentTarget.value }))}
              />
            </Field>
          </div>
          <label class="check">
            <input type="checkbox" checked={form.read_only} onChange={(e) => set('read_only', e.currentTarget.checked)} />
            Read Only (prevents load/sanitize operations)
          </label>
        </Card>
        <div class="actions">
          <Button type="submit" variant="primary" disabled={saving}>
            {saving ? 'Saving...' : editing ? 'Update Target' : 'Create Target'}
          </Button>
          <Button onClick={cancel}>Cancel</Button>
        </div>
      </form>
    </div>
  );
}
