// Settings: the link to Pevrax Cloud (URL, key, agent registration) and, once configured,
// the organization, API keys, registered agents and single sign-on.
import { useState } from 'preact/hooks';
import { errorText } from '../api';
import { cloudApi, cloudKeys, useCloudList, useCloudSettings } from '../cloudApi';
import type { CloudSettings } from '../cloudApi';
import { useQuery } from '@tanstack/react-query';
import { ReadFailed, unapplied } from '../components/cloud';
import { Badge, Button, Card, ConfirmDialog, CopyButton, DetailRow, Details, Field, Loading, Notice, PageHeader, Table } from '../components/ui';
import { formatDate, formatDateTime, orDash } from '../format';
import { useRefresh } from '../queries';
import '../cloud.css';

type Alert = { tone: 'success' | 'error' | 'info'; text: string } | null;

const useOrg = (enabled: boolean) => useQuery({ queryKey: cloudKeys.org, queryFn: cloudApi.org, enabled });

export function Settings() {
  const settings = useCloudSettings();
  const configured = settings.data?.configured === true;
  // Settings saved here, or a proxy that still answers as unconfigured, wait for a restart.
  const [waiting, setWaiting] = useState(false);
  const org = useOrg(configured);
  const pending = waiting || (configured && unapplied(org.error));
  return (
    <div>
      <PageHeader title="Settings" description="Configure your Pevrax instance" />
      {settings.isPending && (
        <div class="placeholder-stack" aria-busy="true">
          <div class="placeholder" />
          <div class="placeholder" />
        </div>
      )}
      {settings.data && <CloudConfigCard cfg={settings.data} pending={pending} onPending={() => setWaiting(true)} />}
      {settings.data?.configured && (
        <>
          <OrganizationCard />
          <APIKeysCard />
          <AgentsCard agentID={settings.data.agent_id} />
          <SSOCard />
        </>
      )}
    </div>
  );
}

function CloudConfigCard({ cfg, pending, onPending }: { cfg: CloudSettings; pending: boolean; onPending: () => void }) {
  const refresh = useRefresh();
  const [url, setURL] = useState<string | null>(null);
  const [key, setKey] = useState<string | null>(null);
  const [alert, setAlert] = useState<Alert>(null);
  const [busy, setBusy] = useState(false);
  const changed = url !== null || key !== null;

  const save = async () => {
    const body: { url?: string; api_key?: string } = {};
    if (url !== null && url !== '') body.url = url;
    if (key !== null && key !== '') body.api_key = key;
    if (body.url === undefined && body.api_key === undefined) return;
    setBusy(true);
    try {
      await cloudApi.saveSettings(body);
      await refresh(cloudKeys.settings);
      setKey(null);
      setURL(null);
      setAlert({ tone: 'success', text: 'Cloud configuration saved.' });
      onPending();
    } catch (e) {
      setAlert({ tone: 'error', text: 'Failed to save: ' + errorText(e) });
    } finally {
      setBusy(false);
    }
  };
  const test = async () => {
    try {
      const s = await cloudApi.status();
      // Configured here but not in the running proxy: nothing was tried, so nothing failed.
      if (!s.connected && s.status === 'not_configured' && cfg.configured) {
        setAlert({ tone: 'info', text: 'Not tested: this serve is still running without the saved settings.' });
        onPending();
      } else
        setAlert(
          s.connected
            ? { tone: 'success', text: 'Connected to cloud successfully.' }
            : { tone: 'error', text: 'Connection failed: ' + (s.error || s.status) },
        );
    } catch (e) {
      setAlert({ tone: 'error', text: 'Connection failed: ' + errorText(e) });
    }
  };
  const register = async () => {
    try {
      const r = await cloudApi.register();
      setAlert({ tone: 'success', text: 'Agent registered. ID: ' + r.id });
      await refresh(cloudKeys.settings, cloudKeys.agents);
    } catch (e) {
      setAlert({ tone: 'error', text: 'Registration failed: ' + errorText(e) });
    }
  };

  return (
    <Card
      title="Cloud Configuration"
      actions={<Badge tone={cfg.configured ? 'green' : 'grey'}>{cfg.configured ? 'Configured' : 'Not Configured'}</Badge>}
    >
      <p class="muted">
        Optional. Connect to Pevrax Cloud for team collaboration and snapshot sharing. All core operations work without
        cloud configuration.
      </p>
      {alert && <Notice tone={alert.tone}>{alert.text}</Notice>}
      {pending && (
        <Notice>
          <span>
            The new settings take effect when <code>pevrax serve</code> is started again. Until then the Cloud page, the
            lists below and the agent keep the settings serve was started with.
          </span>
        </Notice>
      )}
      <Field label="Cloud URL" id="cloud-url">
        <input
          id="cloud-url"
          type="url"
          value={url ?? cfg.url}
          placeholder="https://cloud.pevrax.example"
          onInput={(e) => setURL(e.currentTarget.value)}
        />
      </Field>
      <Field
        label="API Key"
        id="cloud-key"
        hint={cfg.api_key_prefix && key === null ? `Current key: ${cfg.api_key_prefix}` : undefined}
      >
        <input
          id="cloud-key"
          type="password"
          autocomplete="off"
          value={key ?? ''}
          placeholder={cfg.api_key_prefix || 'Enter API key'}
          onInput={(e) => setKey(e.currentTarget.value)}
        />
      </Field>
      <Field label="Agent ID" id="cloud-agent">
        <input id="cloud-agent" type="text" readOnly value={cfg.agent_id || '(not registered)'} />
      </Field>
      <div class="actions">
        <Button variant="primary" disabled={!changed || busy} onClick={save}>
          Save
        </Button>
        <Button disabled={!cfg.configured} onClick={test}>
          Test Connection
        </Button>
        <Button disabled={!cfg.configured} onClick={register}>
          Register Agent
        </Button>
      </div>
    </Card>
  );
}

function OrganizationCard() {
  const org = useOrg(true);
  const members = useCloudList(cloudKeys.members, cloudApi.members, true);
  if (!org.data) return null;
  const o = org.data;
  return (
    <Card title="Organization">
      <Details>
        <DetailRow label="Name" value={o.name} />
        <DetailRow label="Slug" value={o.slug} />
        <DetailRow label="Plan" value={<Badge tone="blue">{o.plan || 'free'}</Badge>} />
        <DetailRow label="Created" value={formatDate(o.created_at)} />
      </Details>
      {members.data && members.data.length > 0 && (
        <>
          <h3>Members</h3>
          <Table head={['Name', 'Email', 'Role', 'Joined']} label="Members">
            {members.data.map((m) => (
              <tr key={m.user_id}>
                <td class="wrap">{orDash(m.user?.name)}</td>
                <td class="wrap">{m.user?.email}</td>
                <td>
                  <Badge>{m.role}</Badge>
                </td>
                <td>{formatDate(m.joined_at)}</td>
              </tr>
            ))}
          </Table>
        </>
      )}
    </Card>
  );
}

function APIKeysCard() {
  const refresh = useRefresh();
  const keys = useCloudList(cloudKeys.keys, cloudApi.keys, true);
  const [name, setName] = useState('');
  const [created, setCreated] = useState('');
  const [shown, setShown] = useState(false);
  const [error, setError] = useState('');
  const [deleting, setDeleting] = useState<string | null>(null);

  const create = async () => {
    setError('');
    try {
      const r = await cloudApi.createKey(name);
      await refresh(cloudKeys.keys);
      setName('');
      setCreated(r.key);
      setShown(false);
    } catch (e) {
      setError('Failed to create key: ' + errorText(e));
    }
  };

  return (
    <Card title="API Keys">
      <div class="inline-form">
        <Field label="New API key name" id="new-key-name">
          <input id="new-key-name" type="text" value={name} onInput={(e) => setName(e.currentTarget.value)} />
        </Field>
        <Button variant="primary" disabled={name === ''} onClick={create}>
          Create Key
        </Button>
      </div>
      {error && <Notice tone="error">{error}</Notice>}
      {created && (
        <Notice tone="success">
          <p>New API key created. Copy it now — it won't be shown again:</p>
          <code class="secret" data-testid="new-key">
            {shown ? created : '•'.repeat(Math.min(created.length, 32))}
          </code>
          <Button variant="ghost" onClick={() => setShown(!shown)} aria-label={shown ? 'Hide key' : 'Reveal key'}>
            {shown ? 'Hide' : 'Reveal'}
          </Button>
          <CopyButton text={created} label="Copy" />
        </Notice>
      )}
      {keys.isPending && <Loading />}
      {keys.isError && <ReadFailed error={keys.error} what="the API keys" />}
      {keys.data && keys.data.length === 0 && <p class="muted">No API keys found.</p>}
      {keys.data && keys.data.length > 0 && (
        <Table head={['Name', 'Key Prefix', 'Permissions', 'Last Used', 'Created', '']} label="API keys">
          {keys.data.map((k) => (
            <tr key={k.id}>
              <td class="wrap">{k.name}</td>
              <td>
                <code>{k.key_prefix}...</code>
              </td>
              <td>
                {k.permissions && k.permissions.length > 0 ? (
                  k.permissions.map((p) => (
                    <Badge key={p} tone="outline">
                      {p}
                    </Badge>
                  ))
                ) : (
                  <Badge tone="outline">All</Badge>
                )}
              </td>
              <td>{k.last_used_at ? formatDateTime(k.last_used_at) : '-'}</td>
              <td>{formatDate(k.created_at)}</td>
              <td>
                <Button variant="danger" onClick={() => setDeleting(k.id)} aria-label={`Delete API key ${k.name}`}>
                  Delete
                </Button>
              </td>
            </tr>
          ))}
        </Table>
      )}
      <ConfirmDialog
        open={deleting !== null}
        title="Delete API Key"
        text="Are you sure you want to delete this API key? Any agents using this key will lose access."
        onConfirm={async () => {
          await cloudApi.deleteKey(deleting!);
          await refresh(cloudKeys.keys);
        }}
        onClose={() => setDeleting(null)}
      />
    </Card>
  );
}

function AgentsCard({ agentID }: { agentID: string }) {
  const refresh = useRefresh();
  const agents = useCloudList(cloudKeys.agents, cloudApi.agents, true);
  const [deleting, setDeleting] = useState<string | null>(null);
  return (
    <Card title="Registered Agents">
      {agents.isPending && <Loading />}
      {agents.isError && <ReadFailed error={agents.error} what="the agents" />}
      {agents.data && agents.data.length === 0 && (
        <p class="muted">No agents are registered yet. Use the "Register Agent" button above to register this one.</p>
      )}
      {agents.data && agents.data.length > 0 && (
        <Table head={['Name', 'Version', 'Hostname', 'Last Seen', 'Created', '']} label="Registered agents">
          {agents.data.map((a) => {
            const self = a.id === agentID && agentID !== '';
            return (
              <tr key={a.id}>
                <td class="wrap">
                  {a.name} {self && <Badge tone="green">This Agent</Badge>}
                </td>
                <td>{a.version ? <Badge>{a.version}</Badge> : '-'}</td>
                <td class="wrap">{orDash(a.hostname)}</td>
                <td>{a.last_seen_at ? formatDateTime(a.last_seen_at) : '-'}</td>
                <td>{formatDate(a.created_at)}</td>
                <td>
                  <Button
                    variant="danger"
                    disabled={self}
                    onClick={() => setDeleting(a.id)}
                    aria-label={`Delete agent ${a.name}`}
                  >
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
        title="Delete Agent"
        text="Are you sure you want to remove this agent registration? The agent will need to re-register."
        onConfirm={async () => {
          await cloudApi.deleteAgent(deleting!);
          await refresh(cloudKeys.agents);
        }}
        onClose={() => setDeleting(null)}
      />
    </Card>
  );
}

function SSOCard() {
  const sso = useQuery({ queryKey: cloudKeys.sso, queryFn: cloudApi.sso });
  const enabled = sso.data?.enabled === true;
  const groups = useCloudList(cloudKeys.ssoGroups, cloudApi.ssoGroups, enabled);
  const provider = (p: string) => (p === 'okta' ? 'Okta' : p);
  return (
    <Card
      title="Single Sign-On (SSO)"
      actions={sso.data && <Badge tone={enabled ? 'green' : 'grey'}>{enabled ? 'Enabled' : 'Disabled'}</Badge>}
    >
      {sso.isPending && <Loading />}
      {sso.isError && <ReadFailed error={sso.error} what="the SSO configuration" />}
      {sso.data && enabled && (
        <>
          <p>SSO is enabled for your organization</p>
          <Details>
            <DetailRow label="Provider" value={provider(sso.data.provider)} />
            <DetailRow label="Issuer" value={sso.data.issuer} mono />
          </Details>
          {groups.data && groups.data.length > 0 && (
            <Table head={['Group Name', 'Members', 'Created']} label="SSO groups">
              {groups.data.map((g) => (
                <tr key={g.id}>
                  <td class="wrap">{g.name}</td>
                  <td>{g.member_count ?? '-'}</td>
                  <td>{formatDate(g.created_at)}</td>
                </tr>
              ))}
            </Table>
          )}
          <p class="muted">The organization owner manages the SSO configuration in Pevrax Cloud.</p>
        </>
      )}
      {sso.data && !enabled && (
        <p class="muted">
          SSO is not configured. The organization owner can enable OIDC or Okta integration in Pevrax Cloud.
        </p>
      )}
    </Card>
  );
}
