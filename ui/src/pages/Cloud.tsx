// Cloud: the hosted service's targets, storage profiles and snapshots, with sharing.
import { useState } from 'preact/hooks';
import { useQuery } from '@tanstack/react-query';
import { Link } from 'wouter-preact';
import { errorText } from '../api';
import { cloudApi, cloudKeys, useCloudList, useCloudSettings } from '../cloudApi';
import type { CloudSnapshot, CloudTargetRecord } from '../cloudApi';
import { ReadFailed, RestartHint } from '../components/cloud';
import { Badge, Button, Card, ConfirmDialog, Notice, PageHeader, Table } from '../components/ui';
import { formatDate, orDash } from '../format';
import { useRefresh } from '../queries';
import '../cloud.css';

export function Cloud() {
  const settings = useCloudSettings();
  const header = <PageHeader title="Cloud" description="Optional extension for team collaboration and snapshot sharing" />;
  if (settings.data && !settings.data.configured) {
    return (
      <div>
        {header}
        <Card title="Cloud Not Configured">
          <p>
            Pevrax works fully standalone. Pevrax Cloud optionally adds team collaboration, cross-device access and
            snapshot sharing.
          </p>
          <div class="actions">
            <Link href="/settings" class="btn btn-primary">
              Go to Settings
            </Link>
          </div>
        </Card>
      </div>
    );
  }
  if (!settings.data) return header;
  return (
    <div>
      {header}
      <StatusLine url={settings.data.url} />
      <TargetsCard />
      <ProfilesCard />
      <SnapshotsCard />
    </div>
  );
}

function StatusLine({ url }: { url: string }) {
  const status = useQuery({ queryKey: ['cloud', 'status'], queryFn: cloudApi.status });
  if (!status.data) return null;
  // Reached only while the settings say configured: the running proxy has not taken them yet.
  if (status.data.status === 'not_configured')
    return (
      <Notice>
        <span>
          Not connected yet. <RestartHint />
        </span>
      </Notice>
    );
  return status.data.connected ? (
    <Notice tone="success">
      Connected to cloud <code>{url}</code>
    </Notice>
  ) : (
    <Notice tone="error">{status.data.error || 'Unable to connect'}</Notice>
  );
}

function TargetsCard() {
  const refresh = useRefresh();
  const targets = useCloudList(cloudKeys.targets, cloudApi.targets, true);
  const [deleting, setDeleting] = useState<string | null>(null);
  return (
    <Card title="Cloud Targets">
      {targets.isError && <ReadFailed error={targets.error} what="the cloud targets" />}
      {!targets.isError && (
        <Table head={['ID', 'Name', 'DB Type', 'Description', 'Created', '']} label="Cloud targets">
          {targets.isPending &&
            [0, 1, 2].map((i) => (
              <tr key={i} class="placeholder-row">
                <td colSpan={6}>
                  <div class="placeholder" />
                </td>
              </tr>
            ))}
          {targets.data?.map((t) => (
            <tr key={t.id}>
              <td>
                <code>{t.id.slice(0, 8)}</code>
              </td>
              <td class="wrap">{t.name}</td>
              <td>{t.db_type}</td>
              <td class="wrap">{orDash(t.description)}</td>
              <td>{formatDate(t.created_at)}</td>
              <td>
                <Button variant="danger" onClick={() => setDeleting(t.id)} aria-label={`Delete cloud target ${t.name}`}>
                  Delete
                </Button>
              </td>
            </tr>
          ))}
        </Table>
      )}
      {targets.data && targets.data.length === 0 && <p class="muted">No cloud targets found.</p>}
      <ConfirmDialog
        open={deleting !== null}
        title="Delete Cloud Target"
        text="Are you sure you want to delete this cloud target? This action cannot be undone."
        onConfirm={async () => {
          await cloudApi.deleteTarget(deleting!);
          await refresh(cloudKeys.targets);
        }}
        onClose={() => setDeleting(null)}
      />
    </Card>
  );
}

function ProfilesCard() {
  const profiles = useCloudList(cloudKeys.profiles, cloudApi.profiles, true);
  if (!profiles.data || profiles.data.length === 0) return null;
  return (
    <Card title="Cloud Storage Profiles">
      <Table head={['Name', 'Provider', 'Bucket', 'Region', 'Created']} label="Cloud storage profiles">
        {profiles.data.map((p) => (
          <tr key={p.id}>
            <td class="wrap">{p.name}</td>
            <td>{p.provider}</td>
            <td class="wrap">{p.bucket}</td>
            <td>{orDash(p.region)}</td>
            <td>{formatDate(p.created_at)}</td>
          </tr>
        ))}
      </Table>
    </Card>
  );
}

function SnapshotsCard() {
  const refresh = useRefresh();
  const [tab, setTab] = useState<'all' | 'shared'>('all');
  const all = useCloudList(cloudKeys.snapshots, cloudApi.snapshots, tab === 'all');
  const shared = useCloudList(cloudKeys.shared, cloudApi.sharedSnapshots, tab === 'shared');
  const targets = useCloudList(cloudKeys.targets, cloudApi.targets, true);
  const [error, setError] = useState('');
  const list = tab === 'all' ? all : shared;

  const targetName = (s: CloudSnapshot) =>
    targets.data?.find((t: CloudTargetRecord) => t.id === s.target_id)?.name ?? s.target_id.slice(0, 8);
  const toggle = async (s: CloudSnapshot) => {
    setError('');
    try {
      if (s.shared) await cloudApi.unshare(s.id);
      else await cloudApi.share(s.id);
      await refresh(cloudKeys.snapshots, cloudKeys.shared);
    } catch (e) {
      setError(errorText(e));
    }
  };

  return (
    <Card title="Cloud Snapshots">
      <div class="tabs" role="tablist">
        <button role="tab" aria-selected={tab === 'all'} class={tab === 'all' ? 'tab active' : 'tab'} onClick={() => setTab('all')}>
          All Snapshots
        </button>
        <button
          role="tab"
          aria-selected={tab === 'shared'}
          class={tab === 'shared' ? 'tab active' : 'tab'}
          onClick={() => setTab('shared')}
        >
          Shared
        </button>
      </div>
      {error && <Notice tone="error">{error}</Notice>}
      {list.isError && <ReadFailed error={list.error} what="the cloud snapshots" />}
      {list.data && list.data.length === 0 && (
        <p class="muted">
          {tab === 'shared' ? (
            'No shared snapshots found.'
          ) : (
            <>
              There are no cloud snapshots yet. Push one with <code>pevrax push --cloud</code>.
            </>
          )}
        </p>
      )}
      {list.data && list.data.length > 0 && (
        <Table head={['ID', 'Target', 'Name', 'Type', 'Size', 'Sharing', 'Created']} label="Cloud snapshots">
          {list.data.map((s) => (
            <tr key={s.id}>
              <td>
                <code>{s.id.slice(0, 8)}</code>
              </td>
              <td class="wrap">{targetName(s)}</td>
              <td class="wrap">{s.name}</td>
              <td>
                <Badge>{s.snapshot_type}</Badge>
              </td>
              <td>{s.size_human || `${s.size} B`}</td>
              <td>
                <Button variant={s.shared ? 'primary' : 'secondary'} onClick={() => toggle(s)} aria-label={`${s.shared ? 'Unshare' : 'Share'} ${s.name}`}>
                  {s.shared ? 'Shared' : 'Private'}
                </Button>
              </td>
              <td>{formatDate(s.created_at)}</td>
            </tr>
          ))}
        </Table>
      )}
    </Card>
  );
}
