import { useState } from 'preact/hooks';
import { Link } from 'wouter-preact';
import { api } from '../api';
import { Button, ConfirmDialog, EmptyState, ErrorBox, ErrorText, LinkButton, Loading, PageHeader, StatusBadge, Table } from '../components/ui';
import { orDash } from '../format';
import { keys, useProfiles, useProfileStatuses, useRefresh } from '../queries';
import type { ProfileStatus, StorageProfile } from '../types';

export const profileConsequence =
  'Targets using this profile will no longer be able to push or pull snapshots.';

export function ProfileStatusBadge({ loading, status }: { loading: boolean; status?: ProfileStatus }) {
  if (loading) return <StatusBadge variant="loading" />;
  if (!status) return <StatusBadge variant="n_a" />;
  if (status.ok) return <StatusBadge variant="ok" />;
  return <ErrorText text={status.error || 'Error'} />;
}

export function ProfileList() {
  const profiles = useProfiles();
  const has = (profiles.data?.length ?? 0) > 0;
  const statuses = useProfileStatuses(has);
  const refresh = useRefresh();
  const [deleting, setDeleting] = useState<StorageProfile | null>(null);
  const add = (
    <LinkButton href="/storage-profiles/new" variant="primary">
      Add Profile
    </LinkButton>
  );
  return (
    <div>
      <PageHeader title="Storage Profiles" description="Cloud storage configurations for snapshot push/pull" actions={add} />
      {profiles.isPending && <Loading />}
      {profiles.isError && <ErrorBox>{profiles.error.message}</ErrorBox>}
      {profiles.data && !has && (
        <EmptyState
          title="No storage profiles configured"
          text="Add a cloud storage profile to enable push/pull operations."
          action={add}
        />
      )}
      {statuses.isError && <ErrorBox>{statuses.error.message}</ErrorBox>}
      {has && (
        <div class="card">
          <Table head={['Name', 'Provider', 'Bucket', 'Region', 'Access Key', 'Status', 'Actions']} label="Storage Profiles">
            {profiles.data!.map((p) => (
              <tr key={p.id}>
                <td class="wrap">
                  <Link href={`/storage-profiles/${p.id}`}>{p.name}</Link>
                </td>
                <td class="nowrap">{p.provider.toUpperCase()}</td>
                <td class="mono wrap">{orDash(p.bucket)}</td>
                <td class="nowrap">{orDash(p.region)}</td>
                <td class="mono nowrap">{orDash(p.access_key)}</td>
                <td class="wide">
                  <ProfileStatusBadge loading={statuses.isPending} status={statuses.data?.find((s) => s.profile_id === p.id)} />
                </td>
                <td class="row-actions">
                  <LinkButton href={`/storage-profiles/${p.id}`} variant="ghost" label={`View ${p.name}`}>
                    View
                  </LinkButton>
                  <LinkButton href={`/storage-profiles/${p.id}/edit`} variant="ghost" label={`Edit ${p.name}`}>
                    Edit
                  </LinkButton>
                  <Button variant="ghost" aria-label={`Delete ${p.name}`} onClick={() => setDeleting(p)}>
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
        title="Delete Storage Profile"
        text={`Are you sure you want to delete this storage profile? ${profileConsequence}`}
        onClose={() => setDeleting(null)}
        onConfirm={async () => {
          await api.deleteProfile(deleting!.id);
          await refresh(keys.profiles, keys.stats);
        }}
      />
    </div>
  );
}
