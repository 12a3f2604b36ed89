import { useState } from 'preact/hooks';
import { useLocation } from 'wouter-preact';
import { api, formErrorText } from '../api';
import { BackLink, Button, Card, Field, FormError, Loading, Notice, PageHeader } from '../components/ui';
import { useBackOr } from '../history';
import { keys, useProfile, useRefresh } from '../queries';
import type { PageProps } from '../routes';
import type { ProfileInput, StorageProfile } from '../types';

// Every provider the API accepts.
export const providers = [
  { value: 's3', label: 'Amazon S3' },
  { value: 'r2', label: 'Cloudflare R2' },
  { value: 'filesystem', label: 'Local filesystem' },
];

const blank: ProfileInput = {
  name: '',
  provider: 's3',
  awscli_profile: '',
  access_key: '',
  secret_key: '',
  region: '',
  account_id: '',
  endpoint: '',
  bucket: '',
  prefix: '',
};

export function ProfileForm({ params }: PageProps) {
  const id = params.id;
  const p = useProfile(id ?? '', id !== undefined);
  if (id !== undefined && p.isPending) return <Loading />;
  if (id !== undefined && !p.data) return <p>Storage profile not found.</p>;
  return <ProfileFormBody id={id} stored={p.data} />;
}

function ProfileFormBody({ id, stored }: { id?: string; stored?: StorageProfile }) {
  const editing = id !== undefined;
  const [, navigate] = useLocation();
  const refresh = useRefresh();
  // The key fields start empty when editing: the server keeps stored keys sent empty.
  const [form, setForm] = useState<ProfileInput>(
    stored ? { ...blank, ...pick(stored), access_key: '', secret_key: '' } : blank,
  );
  const [error, setError] = useState('');
  const [saving, setSaving] = useState(false);
  const cancel = useBackOr('/storage-profiles');
  const set = (k: keyof ProfileInput, v: string) => setForm((f) => ({ ...f, [k]: v }));
  // A stored provider this form does not know stays selectable and selected.
  const choices = providers.some((c) => c.value === form.provider)
    ? providers
    : [...providers, { value: form.provider, label: `${form.provider} (stored)` }];
  const input = (k: keyof ProfileInput, label: string, placeholder: string, type = 'text') => (
    <Field label={label} id={`p-${k}`}>
      <input
        id={`p-${k}`}
        type={type}
        value={form[k]}
        placeholder={placeholder}
        autoComplete={type === 'password' ? 'new-password' : 'off'}
        onInput={(e) => set(k, e.currentTarget.value)}
      />
    </Field>
  );
  const submit = async (e: Event) => {
    e.preventDefault();
    setSaving(true);
    setError('');
    try {
      if (editing) await api.updateProfile(id, form);
      else await api.createProfile(form);
      await refresh(keys.profiles, ...(editing ? [keys.profile(id)] : []), keys.stats);
      navigate('/storage-profiles');
    } catch (err) {
      setError(formErrorText(err));
    } finally {
      setSaving(false);
    }
  };
  return (
    <div>
      <BackLink href="/storage-profiles">Back to Storage Profiles</BackLink>
      <PageHeader title={editing ? 'Edit Storage Profile' : 'New Storage Profile'} />
      {editing && (
        <Notice>
          The access key and secret key are masked. Leave them empty to keep the existing values, or enter new keys to
          update them.
        </Notice>
      )}
      <FormError text={error} />
      <form class="form" onSubmit={submit} aria-label={editing ? 'Edit Storage Profile' : 'New Storage Profile'}>
        <Card title="Profile">
          <div class="grid2">
            <Field label="Name *" id="p-name">
              <input id="p-name" required value={form.name} placeholder="production-s3" onInput={(e) => set('name', e.currentTarget.value)} />
            </Field>
            <Field label="Provider *" id="p-provider">
              <select id="p-provider" value={form.provider} onChange={(e) => set('provider', e.currentTarget.value)}>
                {choices.map((c) => (
                  <option key={c.value} value={c.value}>
                    {c.label}
                  </option>
                ))}
              </select>
            </Field>
            {input('access_key', 'Access Key', editing && stored?.access_key ? stored.access_key : 'AKIAIOSFODNN7EXAMPLE')}
            {input('secret_key', 'Secret Key', editing && stored?.secret_key ? stored.secret_key : 'secret access key', 'password')}
            {input('awscli_profile', 'AWS CLI Profile', 'default')}
            {input('region', 'Region', 'us-east-1')}
            {input('bucket', 'Bucket', form.provider === 'filesystem' ? '/var/backups/pevrax' : 'my-snapshots')}
            {input('prefix', 'Prefix', 'pevrax/')}
            {input('endpoint', 'Endpoint', 'https://<account-id>.r2.cloudflarestorage.com')}
            {input('account_id', 'Account ID', 'Cloudflare account ID (for R2)')}
          </div>
          {form.provider === 'filesystem' && <p class="hint">For the local filesystem the bucket is a directory path.</p>}
        </Card>
        <div class="actions">
          <Button type="submit" variant="primary" disabled={saving}>
            {saving ? 'Saving...' : editing ? 'Update Profile' : 'Create Profile'}
          </Button>
          <Button onClick={cancel}>Cancel</Button>
        </div>
      </form>
    </div>
  );
}

function pick(p: StorageProfile): ProfileInput {
  const { name, provider, awscli_profile, access_key, secret_key, region, account_id, endpoint, bucket, prefix } = p;
  return { name, provider, awscli_profile, access_key, secret_key, region, account_id, endpoint, bucket, prefix };
}
