// Cache keys, freshness and the reads every page shares. A change marks the entries it
// affects stale through `useRefresh`.
import { QueryClient, useQuery, useQueryClient } from '@tanstack/react-query';
import { api } from './api';

export const keys = {
  health: ['health'] as const,
  stats: ['stats'] as const,
  targets: ['targets'] as const,
  target: (id: string) => ['target', id] as const,
  snapshots: (id: string) => ['target', id, 'snapshots'] as const,
  snapshotStatuses: (id: string) => ['target', id, 'snapshot-statuses'] as const,
  toolStatus: (id: string) => ['target', id, 'tool-status'] as const,
  analyses: (id: string) => ['target', id, 'analyses'] as const,
  queries: (id: string) => ['target', id, 'sanitize-queries'] as const,
  runs: (id: string) => ['target', id, 'ephemeral-runs'] as const,
  snapshot: (id: string) => ['snapshot', id] as const,
  snapshotStatus: (id: string) => ['snapshot', id, 'status'] as const,
  // Every snapshot page's reads, marked stale when snapshots come or go.
  allSnapshots: ['snapshot'] as const,
  profiles: ['storage-profiles'] as const,
  profileStatuses: ['storage-profiles', 'statuses'] as const,
  profile: (id: string) => ['storage-profile', id] as const,
  cloudConfig: ['config', 'cloud'] as const,
  cloudTargets: ['cloud', 'targets'] as const,
};

const fresh = 30_000;

export function newQueryClient(): QueryClient {
  return new QueryClient({
    defaultOptions: {
      queries: { staleTime: fresh, retry: 1, refetchOnWindowFocus: false },
      mutations: { retry: 0 },
    },
  });
}

// Marks the given entries stale; pages call it after each successful change.
export function useRefresh() {
  const qc = useQueryClient();
  return (...entries: readonly (readonly unknown[])[]) =>
    Promise.all(entries.map((queryKey) => qc.invalidateQueries({ queryKey })));
}

export const useHealth = () =>
  useQuery({ queryKey: keys.health, queryFn: api.health, staleTime: 5 * 60_000 });
export const useStats = () => useQuery({ queryKey: keys.stats, queryFn: api.stats });
export const useTargets = () => useQuery({ queryKey: keys.targets, queryFn: api.targets });
export const useTarget = (id: string, enabled = true) =>
  useQuery({ queryKey: keys.target(id), queryFn: () => api.target(id), enabled: enabled && id !== '' });
export const useSnapshots = (id: string) =>
  useQuery({ queryKey: keys.snapshots(id), queryFn: () => api.targetSnapshots(id) });
export const useSnapshotStatuses = (id: string, enabled: boolean) =>
  useQuery({
    queryKey: keys.snapshotStatuses(id),
    queryFn: () => api.snapshotStatuses(id),
    enabled,
  });
export const useToolStatus = (id: string) =>
  useQuery({ queryKey: keys.toolStatus(id), queryFn: () => api.toolStatus(id), staleTime: 60_000 });
export const useAnalyses = (id: string) =>
  useQuery({ queryKey: keys.analyses(id), queryFn: () => api.analyses(id) });
export const useQueries = (id: string) =>
  useQuery({ queryKey: keys.queries(id), queryFn: () => api.queries(id) });
export const useRuns = (id: string) =>
  useQuery({ queryKey: keys.runs(id), queryFn: () => api.ephemeralRuns(id) });
export const useSnapshot = (id: string) =>
  useQuery({ queryKey: keys.snapshot(id), queryFn: () => api.snapshot(id) });
export const useSnapshotStatus = (id: string, enabled: boolean) =>
  useQuery({ queryKey: keys.snapshotStatus(id), queryFn: () => api.snapshotStatus(id), enabled });
export const useProfiles = () => useQuery({ queryKey: keys.profiles, queryFn: api.profiles });
export const useProfileStatuses = (enabled: boolean) =>
  useQuery({ queryKey: keys.profileStatuses, queryFn: api.profileStatuses, enabled });
export const useProfile = (id: string, enabled = true) =>
  useQuery({ queryKey: keys.profile(id), queryFn: () => api.profile(id), enabled: enabled && id !== '' });
export const useCloudConfig = () =>
  useQuery({ queryKey: keys.cloudConfig, queryFn: api.cloudConfig });
export const useCloudTargets = (enabled: boolean) =>
  useQuery({ queryKey: keys.cloudTargets, queryFn: api.cloudTargets, enabled });
