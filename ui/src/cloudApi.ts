// The settings and hosted-service pages' calls to the local API (cloud settings and the
// proxy routes under /cloud), their records and cache keys.
import { useQuery } from '@tanstack/react-query';
import { request } from './api';
import type { RecentSnapshot } from './types';

export interface CloudSettings {
  url: string;
  api_key_prefix: string;
  agent_id: string;
  configured: boolean;
}
export interface CloudStatus {
  status: string;
  connected: boolean;
  error?: string;
}
export interface CloudOrg {
  id: string;
  name: string;
  slug: string;
  plan: string;
  created_at: string;
}
export interface CloudMember {
  user_id: string;
  role: string;
  user: { id: string; email: string; name: string };
  joined_at: string;
}
export interface CloudKey {
  id: string;
  name: string;
  key_prefix: string;
  permissions: string[] | null;
  last_used_at?: string;
  created_at: string;
}
export interface CloudAgent {
  id: string;
  name: string;
  version: string;
  hostname: string;
  last_seen_at: string;
  created_at: string;
}
export interface SSOConfig {
  enabled: boolean;
  provider: string;
  issuer: string;
}
export interface SSOGroup {
  id: string;
  name: string;
  member_count?: number;
  created_at: string;
}
export interface CloudTargetRecord {
  id: string;
  name: string;
  db_type: string;
  description: string;
  created_at: string;
}
export interface CloudProfile {
  id: string;
  name: string;
  provider: string;
  bucket: string;
  region: string;
  created_at: string;
}
// A hosted-service snapshot carries what a local one does, plus its sharing.
export interface CloudSnapshot extends RecentSnapshot {
  shared: boolean;
}

const enc = encodeURIComponent;

export const cloudApi = {
  settings: () => request<CloudSettings>('GET', '/config/cloud'),
  saveSettings: (body: { url?: string; api_key?: string }) =>
    request<CloudSettings>('PUT', '/config/cloud', body),
  status: () => request<CloudStatus>('GET', '/cloud/status'),
  register: () => request<{ id: string; org_id: string; name: string }>('POST', '/cloud/register', {}),
  agents: () => request<CloudAgent[] | null>('GET', '/cloud/agents'),
  deleteAgent: (id: string) => request<void>('DELETE', `/cloud/agents/${enc(id)}`),
  org: () => request<CloudOrg>('GET', '/cloud/org'),
  members: () => request<CloudMember[] | null>('GET', '/cloud/org/members'),
  keys: () => request<CloudKey[] | null>('GET', '/cloud/api-keys'),
  createKey: (name: string) =>
    request<{ api_key: CloudKey; key: string }>('POST', '/cloud/api-keys', { name }),
  deleteKey: (id: string) => request<void>('DELETE', `/cloud/api-keys/${enc(id)}`),
  sso: () => request<SSOConfig>('GET', '/cloud/sso/config'),
  ssoGroups: () => request<SSOGroup[] | null>('GET', '/cloud/sso/groups'),
  targets: () => request<CloudTargetRecord[] | null>('GET', '/cloud/targets'),
  deleteTarget: (id: string) => request<void>('DELETE', `/cloud/targets/${enc(id)}`),
  profiles: () => request<CloudProfile[] | null>('GET', '/cloud/storage-profiles'),
  snapshots: () => request<CloudSnapshot[] | null>('GET', '/cloud/snapshots'),
  sharedSnapshots: () => request<CloudSnapshot[] | null>('GET', '/cloud/snapshots/shared'),
  share: (id: string) => request<unknown>('PUT', `/cloud/snapshots/${enc(id)}/share`),
  unshare: (id: string) => request<unknown>('PUT', `/cloud/snapshots/${enc(id)}/unshare`),
};

// The same key as the shell's own cloud-settings read, so both see one entry.
export const cloudKeys = {
  settings: ['config', 'cloud'] as const,
  agents: ['cloud', 'agents'] as const,
  org: ['cloud', 'org'] as const,
  members: ['cloud', 'org', 'members'] as const,
  keys: ['cloud', 'api-keys'] as const,
  sso: ['cloud', 'sso'] as const,
  ssoGroups: ['cloud', 'sso', 'groups'] as const,
  targets: ['cloud', 'targets'] as const,
  profiles: ['cloud', 'storage-profiles'] as const,
  snapshots: ['cloud', 'snapshots'] as const,
  shared: ['cloud', 'snapshots', 'shared'] as const,
};

export const useCloudSettings = () => useQuery({ queryKey: cloudKeys.settings, queryFn: cloudApi.settings });

// A list read only while `enabled`; a null list reads as empty.
export function useCloudList<T>(key: readonly unknown[], fn: () => Promise<T[] | null>, enabled: boolean) {
  return useQuery({ queryKey: key, queryFn: async () => (await fn()) ?? [], enabled });
}
