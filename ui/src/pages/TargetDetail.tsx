import { useState } from 'preact/hooks';
import { Link, useLocation } from 'wouter-preact';
import { api } from '../api';
import { useAction } from '../hooks';
import {
  BackLink,
  Badge,
  Button,
  Card,
  ConfirmDialog,
  DetailRow,
  Details,
  ErrorBox,
  ErrorText,
  LinkButton,
  Loading,
  PageHeader,
  RemoteSyncBadge,
  StatusBadge,
  Table,
} from '../components/ui';
import { formatDate, formatDateTime, orDash } from '../format';
import {
  keys,
  useCloudConfig,
  useCloudTargets,
  useProfile,
  useRefresh,
  useSnapshots,
  useSnapshotStatuses,
  useTarget,
  useToolStatus,
} from '../queries';
import type { PageProps } from '../routes';
import type { Target, VerifyResult } from '../types';
import { AnalysisCard } from './Analysis';
import { EphemeralCard } from './Ephemeral';
import { schemaFiltered } from './TargetList';

export function TargetDetail({ params }: PageProps) {
  const target = useTarget(params.id);
  if (target.isPending) return <Loading />;
  if (!target.data) return <p>Target not found.</p>;
  return <TargetPage t={target.data} />;
}

function TargetPage({ t }: { t: Target }) {
  const [, navigate] = useLocation();
  const refresh = useRefresh();
  const [verify, setVerify] = useState<VerifyResult[] | null>(null);
  const [deleting, setDeleting] = useState(false);
  const build = useAction(async () => {
    await api.buildTarget(t.id);
    await refresh(keys.snapshots(t.id), keys.snapshotStatuses(t.id), keys.stats);
  });
  const verifyAction = useAction(async () => {
    setVerify(null);
    setVerify((await api.verifyTarget(t.id)) ?? []);
  });
  const analyze = useAction(() =>
    api.analyze(t.id).finally(() => refresh(keys.analyses(t.id), keys.queries(t.id))),
  );

  return (
    <div>
      <BackLink href="/targets">Back to Targets</BackLink>
      <PageHeader
        title={t.name}
        description={`${t.db_type} target`}
        actions={
          <>
            <Button variant="primary" onClick={() => build.run()} disabled={build.busy}>
              {build.busy ? 'Building...' : 'Build'}
            </Button>
            <Button onClick={() => verifyAction.run()} disabled={verifyAction.busy}>
              {verifyAction.busy ? 'Verifying...' : 'Verify'}
            </Button>
            <Button onClick={() => analyze.run()} disabled={analyze.busy}>
              {analyze.busy ? 'Analyzing...' : 'Analyze'}
            </Button>
            <LinkButton href={`/targets/${t.id}/edit`}>Edit</LinkButton>
            <Button variant="danger" onClick={() => setDeleting(true)}>
              Delete
            </Button>
          </>
        }
      />
      {build.error && <ErrorBox>Build failed: {build.error}</ErrorBox>}
      {verifyAction.error && <ErrorBox>Verification failed: {verifyAction.error}</ErrorBox>}
      {verify?.map((v) => (
        <div class={`alert ${v.status === 'ok' ? 'alert-success' : v.status === 'warning' ? 'alert-info' : 'alert-error'}`} role="status" key={v.label}>
          <span>
            {v.label}: <span class="mono">{v.url}</span>
          </span>
          {v.status === 'ok' ? (
            <StatusBadge variant="ok" />
          ) : v.status === 'warning' ? (
            <StatusBadge variant="warning">{v.message}</StatusBadge>
          ) : (
            <ErrorText text={v.message || v.error || 'Error'} />
          )}
        </div>
      ))}
      <div class="grid2">
        <Card title="Configuration">
          <Details>
            <DetailRow label="DB Type" value={t.db_type} />
            <DetailRow label="Source URL" value={orDash(t.src_url)} mono />
            <DetailRow label="Destination URL" value={orDash(t.dst_url)} mono />
            <DetailRow label="Sanitize Dest URL" value={orDash(t.sanitize_dst_url)} mono />
            <DetailRow label="Sanitize Query File" value={orDash(t.sanitize_query_file)} />
          </Details>
        </Card>
        <Card title="Settings">
          <Details>
            <DetailRow label="Storage Profile" value={<ProfileName id={t.storage_profile_id} />} />
            <DetailRow label="Sanitized Storage Profile" value={<ProfileName id={t.sanitized_storage_profile_id} />} />
            <DetailRow label="Dump Jobs" value={String(t.dump_jobs ?? '-')} />
            <DetailRow label="Restore Jobs" value={String(t.restore_jobs ?? '-')} />
            <DetailRow label="Read Only" value={t.read_only ? 'Yes' : 'No'} />
            <DetailRow label="Created" value={formatDateTime(t.created_at)} />
            <DetailRow label="Updated" value={formatDateTime(t.updated_at)} />
          </Details>
        </Card>
      </div>
      <CloudCard t={t} />
      {schemaFiltered(t) && (
        <Card title="Schema Filters">
          <div class="grid2">
            <div>
              <h3>Source (Dump)</h3>
              <Details>
                <DetailRow label="Include" value={joinOrDash(t.src_schema_include)} />
                <DetailRow label="Exclude" value={joinOrDash(t.src_schema_exclude)} />
              </Details>
            </div>
            <div>
              <h3>Destination (Restore)</h3>
              <Details>
                <DetailRow label="Include" value={joinOrDash(t.dst_schema_include)} />
                <DetailRow label="Exclude" value={joinOrDash(t.dst_schema_exclude)} />
              </Details>
            </div>
          </div>
        </Card>
      )}
      <ToolStatusCard id={t.id} />
      <AnalysisCard targetId={t.id} error={analyze.error} />
      <EphemeralCard t={t} />
      <SnapshotsCard id={t.id} />
      <ConfirmDialog
        open={deleting}
        title="Delete Target"
        text={`Are you sure you want to delete "${t.name}"? All associated snapshots will also be deleted.`}
        onClose={() => setDeleting(false)}
        onConfirm={async () => {
          await api.deleteTarget(t.id);
          await refresh(keys.targets, keys.stats);
          navigate('/targets');
        }}
      />
    </div>
  );
}

const joinOrDash = (l?: string[]) => (l && l.length > 0 ? l.join(', ') : '-');

export function ProfileName({ id }: { id?: string }) {
  const p = useProfile(id ?? '', !!id);
  if (!id) return <>None</>;
  if (p.isPending) return <>Loading...</>;
  if (!p.data) return <span class="mono">{id}</span>;
  return <Link href={`/storage-profiles/${id}`}>{p.data.name}</Link>;
}

function CloudCard({ t }: { t: Target }) {
  const cfg = useCloudConfig();
  const configured = cfg.data?.configured === true;
  const cloud = useCloudTargets(configured);
  const refresh = useRefresh();
  const create = useAction(async () => {
    await api.createCloudTarget(t.name, t.db_type);
    await refresh(keys.cloudTargets);
  });
  if (!configured) return null;
  const match = cloud.data?.find((c) => c.name === t.name);
  return (
    <Card title="Cloud">
      {cloud.isPending && <Loading />}
      {cloud.isError && <ErrorBox>{cloud.error.message}</ErrorBox>}
      {match ? (
        <>
          <p>Target exists in cloud</p>
          <Details>
            <DetailRow label="Cloud ID" value={match.id} mono />
            <DetailRow label="DB Type" value={match.db_type} />
            <DetailRow label="Created" value={formatDateTime(match.created_at)} />
            {match.description && <DetailRow label="Description" value={match.description} />}
          </Details>
        </>
      ) : (
        cloud.data && (
          <div class="actions">
            <span>Target not in cloud</span>
            <Button disabled={create.busy} onClick={() => create.run()}>
              Create in Cloud
            </Button>
          </div>
        )
      )}
      {create.error && <ErrorBox>{create.error}</ErrorBox>}
    </Card>
  );
}

function ToolStatusCard({ id }: { id: string }) {
  const ts = useToolStatus(id);
  const d = ts.data;
  return (
    <Card title="Database Tools & Compatibility">
      {ts.isPending && <Loading>Checking tool versions...</Loading>}
      {ts.isError && <p class="muted">Unable to check tool status.</p>}
      {d && (
        <>
          <h3>Local Tools</h3>
          <div class="actions">
            {(d.tools ?? []).map((tool) => (
              <span key={tool.name} class="actions">
                <code>{tool.name}</code>
                {tool.found ? <Badge tone="green">v{tool.version}</Badge> : <StatusBadge variant="failed">Not Found</StatusBadge>}
              </span>
            ))}
          </div>
          {(d.compatibility?.length ?? 0) > 0 && (
            <>
              <h3>Database Compatibility</h3>
              <Table head={['URL', 'Server', 'Status', 'Detail']} label="Database Compatibility">
                {d.compatibility!.map((c) => {
                  const server = d.servers?.find((s) => s.label === c.url_label);
                  return (
                    <tr key={`${c.tool}-${c.url_label}`}>
                      <td class="nowrap">{c.url_label}</td>
                      <td class="wide">
                        {!server ? '-' : server.ok ? `v${server.version}` : <ErrorText text={server.error || 'Error'} />}
                      </td>
                      <td>
                        {c.status === 'compatible' ? (
                          <StatusBadge variant="compatible" />
                        ) : c.status === 'incompatible' ? (
                          <StatusBadge variant="incompatible">Incompatible ({c.tool})</StatusBadge>
                        ) : c.status === 'n/a' ? (
                          <StatusBadge variant="n_a" />
                        ) : (
                          <StatusBadge variant="unknown" />
                        )}
                      </td>
                      <td class="wrap">{c.detail}</td>
                    </tr>
                  );
                })}
              </Table>
            </>
          )}
        </>
      )}
    </Card>
  );
}

function SnapshotsCard({ id }: { id: string }) {
  const snaps = useSnapshots(id);
  const has = (snaps.data?.length ?? 0) > 0;
  const statuses = useSnapshotStatuses(id, has);
  const refresh = useRefresh();
  const [deleting, setDeleting] = useState<string | null>(null);
  const statusOf = (sid: string) => statuses.data?.find((s) => s.snapshot_id === sid);
  return (
    <Card title="Snapshots">
      {snaps.isPending && <Loading />}
      {snaps.isError && <ErrorBox>{snaps.error.message}</ErrorBox>}
      {snaps.data && !has && <p class="muted">No snapshots for this target.</p>}
      {has && (
        <Table head={['Name', 'Type', 'Size', 'Local', 'Storage', 'Checksum', 'Created', 'Actions']} label="Snapshots">
          {snaps.data!.map((s) => {
            const st = statusOf(s.id);
            return (
              <tr key={s.id}>
                <td class="wrap">
                  <Link href={`/snapshots/${s.id}`}>{s.name}</Link>
                </td>
                <td>{s.snapshot_type}</td>
                <td class="nowrap">{s.size_human}</td>
                <td>
                  {statuses.isPending ? (
                    <StatusBadge variant="loading" />
                  ) : !st ? (
                    <StatusBadge variant="n_a" />
                  ) : st.local_exists ? (
                    <StatusBadge variant="ok" />
                  ) : (
                    <StatusBadge variant="failed" />
                  )}
                </td>
                <td>{statuses.isPending ? <StatusBadge variant="loading" /> : <RemoteSyncBadge word={st?.remote_sync} error={st?.remote_error} />}</td>
                <td class="mono wrap">{orDash(s.checksum)}</td>
                <td>{formatDate(s.created_at)}</td>
                <td class="row-actions">
                  <LinkButton href={`/snapshots/${s.id}`} variant="ghost" label={`View ${s.name}`}>
                    View
                  </LinkButton>
                  <Button variant="ghost" aria-label={`Delete ${s.name}`} onClick={() => setDeleting(s.id)}>
                    Delete
                  </Button>
                </td>
              </tr>
            );
          })}
        </Table>
      )}
      <ConfirmDialog
        open={deleting !== null}
        title="Delete Snapshot"
        text="Are you sure you want to delete this snapshot? This action cannot be undone."
        onClose={() => setDeleting(null)}
        onConfirm={async () => {
          await api.deleteSnapshot(deleting!);
          await refresh(keys.snapshots(id), keys.snapshotStatuses(id), keys.stats, keys.allSnapshots);
        }}
      />
    </Card>
  );
}
