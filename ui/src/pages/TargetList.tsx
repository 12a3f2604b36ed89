import { useState } from 'preact/hooks';
import { Link } from 'wouter-preact';
import { api } from '../api';
import { Badge, Button, ConfirmDialog, EmptyState, LinkButton, Loading, ErrorBox, PageHeader, Table } from '../components/ui';
import { orDash } from '../format';
import { keys, useRefresh, useTargets } from '../queries';
import type { Target } from '../types';

export const schemaFiltered = (t: Target) =>
  [t.src_schema_include, t.src_schema_exclude, t.dst_schema_include, t.dst_schema_exclude].some(
    (l) => (l?.length ?? 0) > 0,
  );

export function TargetList() {
  const targets = useTargets();
  const refresh = useRefresh();
  const [deleting, setDeleting] = useState<Target | null>(null);
  const add = (
    <LinkButton href="/targets/new" variant="primary">
      Add Target
    </LinkButton>
  );
  return (
    <div>
      <PageHeader title="Targets" description="Database targets for snapshotting and sanitizing" actions={add} />
      {targets.isPending && <Loading />}
      {targets.isError && <ErrorBox>{targets.error.message}</ErrorBox>}
      {targets.data && targets.data.length === 0 && (
        <EmptyState title="No targets configured" text="Add a database target to start snapshotting." action={add} />
      )}
      {targets.data && targets.data.length > 0 && (
        <div class="card">
          <Table
            label="Targets"
            head={['Name', 'DB Type', 'Source URL', 'Destination URL', 'Schemas', 'Read Only', 'Actions']}
          >
            {targets.data.map((t) => (
              <tr key={t.id}>
                <td class="wrap">
                  <Link href={`/targets/${t.id}`}>{t.name}</Link>
                </td>
                <td>{t.db_type}</td>
                <td class="mono wrap">{orDash(t.src_url)}</td>
                <td class="mono wrap">{orDash(t.dst_url)}</td>
                <td>{schemaFiltered(t) ? <Badge tone="blue">Filtered</Badge> : '-'}</td>
                <td>{t.read_only ? 'Yes' : 'No'}</td>
                <td class="row-actions">
                  <LinkButton href={`/targets/${t.id}`} variant="ghost" label={`View ${t.name}`}>
                    View
                  </LinkButton>
                  <Button variant="ghost" aria-label={`Delete ${t.name}`} onClick={() => setDeleting(t)}>
                    Delete
                  </Button>
                </td>
              </tr>
            ))}
          </Table>
        </div>
      )}
      <ConfirmDialog
        open={deleting !== null}
        title="Delete Target"
        text="Are you sure you want to delete this target? All associated snapshots will also be deleted. This action cannot be undone."
        onClose={() => setDeleting(null)}
        onConfirm={async () => {
          await api.deleteTarget(deleting!.id);
          await refresh(keys.targets, keys.stats);
        }}
      />
    </div>
  );
}
