import { useState } from 'preact/hooks';
import { Link, useLocation } from 'wouter-preact';
import { api, errorText } from '../api';
import {
  BackLink,
  Badge,
  Button,
  Card,
  ConfirmDialog,
  DetailRow,
  Details,
  ErrorBox,
  Loading,
  Notice,
  PageHeader,
  RemoteSyncBadge,
  StatusBadge,
} from '../components/ui';
import { formatDateTime, orDash, snapshotProfileId } from '../format';
import { keys, useProfile, useRefresh, useSnapshot, useSnapshotStatus, useTarget } from '../queries';
import type { PageProps } from '../routes';
import type { Snapshot } from '../types';

export function SnapshotDetail({ params }: PageProps) {
  const snap = useSnapshot(params.id);
  if (snap.isPending) return <Loading />;
  if (!snap.data) return <p>Snapshot not found.</p>;
  return <SnapshotPage s={snap.data} />;
}

function SnapshotPage({ s }: { s: Snapshot }) {
  const [, navigate] = useLocation();
  const refresh = useRefresh();
  const target = useTarget(s.target_id ?? '', !!s.target_id);
  const status = useSnapshotStatus(s.id, true);
  const [pushing, setPushing] = useState(false);
  const [pushResult, setPushResult] = useState<{ ok: boolean; text: string } | null>(null);
  const [deleting, setDeleting] = useState(false);
  // The profile this snapshot's transfers actually use.
  const profileId = target.data ? snapshotProfileId(s.snapshot_type, target.data) : '';
  const profile = useProfile(profileId, profileId !== '');
  const st = status.data;

  const push = async () => {
    setPushing(true);
    setPushResult(null);
    try {
      await api.pushSnapshot(s.id);
      setPushResult({ ok: true, text: 'Snapshot pushed to storage successfully.' });
      await refresh(keys.snapshotStatus(s.id), ...(s.target_id ? [keys.snapshotStatuses(s.target_id)] : []));
    } catch (e) {
      setPushResult({ ok: false, text: `Push failed: ${errorText(e)}` });
    } finally {
      setPushing(false);
    }
  };
  return (
    <div>
      {s.target_id ? <BackLink href={`/targets/${s.target_id}`}>Back to Target</BackLink> : <BackLink href="/">Back to Dashboard</BackLink>}
      <PageHeader
        title={
          <>
            {s.name} <Badge tone={s.snapshot_type === 'sanitized' ? 'green' : 'blue'}>{s.snapshot_type}</Badge>
          </>
        }
        actions={
          <>
            <Button variant="primary" onClick={push} disabled={pushing}>
              {pushing ? 'Pushing...' : 'Push to Storage'}
            </Button>
            <Button variant="danger" onClick={() => setDeleting(true)}>
              Delete
            </Button>
          </>
        }
      />
      {pushResult &&
        (pushResult.ok ? <Notice tone="success">{pushResult.text}</Notice> : <ErrorBox>{pushResult.text}</ErrorBox>)}
      <div class="grid2">
        <Card title="Snapshot Details">
          <Details>
            <DetailRow label="Name" value={s.name} />
            <DetailRow label="Type" value={s.snapshot_type} />
            <DetailRow label="Filename" value={s.filename} mono />
            <DetailRow label="Size" value={s.size_human} />
            <DetailRow label="Checksum" value={orDash(s.checksum)} mono />
            <DetailRow label="Created" value={formatDateTime(s.created_at)} />
            <DetailRow
              label="Local File"
              value={
                status.isPending ? (
                  <StatusBadge variant="loading" />
                ) : !st ? (
                  <StatusBadge variant="n_a" />
                ) : st.local_exists ? (
                  <StatusBadge variant="ok" />
                ) : (
                  <StatusBadge variant="failed" />
                )
              }
            />
            <DetailRow
              label="Cloud Storage"
              value={status.isPending ? <StatusBadge variant="loading" /> : <RemoteSyncBadge word={st?.remote_sync} error={st?.remote_error} />}
            />
            <DetailRow
              label="Target"
              value={s.target_id ? <Link href={`/targets/${s.target_id}`}>{target.data?.name ?? s.target_id}</Link> : '-'}
            />
          </Details>
        </Card>
        <Card title="Cloud Storage">
          {target.isPending && s.target_id ? (
            <Loading />
          ) : !profileId ? (
            <p class="muted">No cloud storage configured for this target.</p>
          ) : profile.isPending ? (
            <Loading />
          ) : !profile.data ? (
            <ErrorBox>{profile.error?.message ?? 'storage profile not found'}</ErrorBox>
          ) : (
            <Details>
              <DetailRow label="Profile" value={profile.data.name} href={`/storage-profiles/${profile.data.id}`} />
              <DetailRow label="Provider" value={profile.data.provider.toUpperCase()} />
              <DetailRow label="Bucket" value={orDash(profile.data.bucket)} mono />
              <DetailRow label="Region" value={orDash(profile.data.region)} />
              <DetailRow label="Prefix" value={orDash(profile.data.prefix)} mono />
            </Details>
          )}
        </Card>
      </div>
      <ConfirmDialog
        open={deleting}
        title="Delete Snapshot"
        text={`Are you sure you want to delete "${s.name}"? This action cannot be undone.`}
        onClose={() => setDeleting(false)}
        onConfirm={async () => {
          await api.deleteSnapshot(s.id);
          navigate(s.target_id ? `/targets/${s.target_id}` : '/');
          await refresh(keys.stats, ...(s.target_id ? [keys.snapshots(s.target_id), keys.snapshotStatuses(s.target_id)] : []));
        }}
      />
    </div>
  );
}
