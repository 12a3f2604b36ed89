import { useState } from 'preact/hooks';
import { Link, useLocation } from 'wouter-preact';
import { api, errorText } from '../api';
import {
  BackLink,
  Button,
  Card,
  ConfirmDialog,
  DetailRow,
  Details,
  ErrorBox,
  LinkButton,
  Loading,
  Notice,
  PageHeader,
  Table,
} from '../components/ui';
import { formatDate, formatDateTime, orDash } from '../format';
import { keys, useProfile, useRefresh, useTargets } from '../queries';
import type { PageProps } from '../routes';
import type { StorageProfile } from '../types';
import { profileConsequence } from './ProfileList';

export function ProfileDetail({ params }: PageProps) {
  const p = useProfile(params.id);
  if (p.isPending) return <Loading />;
  if (!p.data) return <p>Storage profile not found.</p>;
  return <ProfilePage p={p.data} />;
}

function ProfilePage({ p }: { p: StorageProfile }) {
  const [, navigate] = useLocation();
  const refresh = useRefresh();
  const targets = useTargets();
  const [verifying, setVerifying] = useState(false);
  const [result, setResult] = useState<{ ok: boolean; text: string } | null>(null);
  const [deleting, setDeleting] = useState(false);
  const users = (targets.data ?? []).filter((t) => t.storage_profile_id === p.id);
  const verify = async () => {
    setVerifying(true);
    setResult(null);
    try {
      const st = await api.verifyProfile(p.id);
      setResult(st.ok ? { ok: true, text: 'Storage connection verified successfully.' } : { ok: false, text: `Connection failed: ${st.error ?? ''}` });
    } catch (e) {
      setResult({ ok: false, text: `Connection failed: ${errorText(e)}` });
    } finally {
      setVerifying(false);
    }
  };
  return (
    <div>
      <BackLink href="/storage-profiles">Back to Storage Profiles</BackLink>
      <PageHeader
        title={p.name}
        description={p.provider.toUpperCase()}
        actions={
          <>
            <Button variant="primary" onClick={verify} disabled={verifying}>
              {verifying ? 'Verifying...' : 'Verify Connection'}
            </Button>
            <LinkButton href={`/storage-profiles/${p.id}/edit`}>Edit</LinkButton>
            <Button variant="danger" onClick={() => setDeleting(true)}>
              Delete
            </Button>
          </>
        }
      />
      {result && (result.ok ? <Notice tone="success">{result.text}</Notice> : <ErrorBox>{result.text}</ErrorBox>)}
      <div class="grid2">
        <Card title="Configuration">
          <Details>
            <DetailRow label="Provider" value={p.provider.toUpperCase()} />
            <DetailRow label="Bucket" value={orDash(p.bucket)} mono />
            <DetailRow label="Region" value={orDash(p.region)} />
            <DetailRow label="Prefix" value={orDash(p.prefix)} mono />
            <DetailRow label="Endpoint" value={orDash(p.endpoint)} mono />
            <DetailRow label="AWS CLI Profile" value={orDash(p.awscli_profile)} />
          </Details>
        </Card>
        <Card title="Credentials">
          <Details>
            <DetailRow label="Access Key" value={orDash(p.access_key)} mono />
            <DetailRow label="Secret Key" value={orDash(p.secret_key)} mono />
            <DetailRow label="Account ID" value={orDash(p.account_id)} />
            <DetailRow label="Created" value={formatDateTime(p.created_at)} />
            <DetailRow label="Updated" value={formatDateTime(p.updated_at)} />
          </Details>
        </Card>
      </div>
      <Card title="Associated Targets">
        {targets.isPending && <Loading />}
        {targets.isError && <ErrorBox>{targets.error.message}</ErrorBox>}
        {targets.data && users.length === 0 && <p class="muted">No targets use this storage profile.</p>}
        {users.length > 0 && (
          <Table head={['Name', 'DB Type', 'Created']} label="Associated Targets">
            {users.map((t) => (
              <tr key={t.id}>
                <td class="wrap">
                  <Link href={`/targets/${t.id}`}>{t.name}</Link>
                </td>
                <td>{t.db_type}</td>
                <td>{formatDate(t.created_at)}</td>
              </tr>
            ))}
          </Table>
        )}
      </Card>
      <ConfirmDialog
        open={deleting}
        title="Delete Storage Profile"
        text={`Are you sure you want to delete "${p.name}"? ${profileConsequence}`}
        onClose={() => setDeleting(false)}
        onConfirm={async () => {
          await api.deleteProfile(p.id);
          await refresh(keys.profiles, keys.stats);
          navigate('/storage-profiles');
        }}
      />
    </div>
  );
}
