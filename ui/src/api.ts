// The one access layer to the local JSON API: every page reads and writes through `api`.
import type * as T from './types';

export class ApiError extends Error {
  constructor(
    readonly status: number,
    message: string,
  ) {
    super(message);
    this.name = 'ApiError';
  }
}

const base = '/api/v1';

export async function request<R>(method: string, path: string, body?: unknown): Promise<R> {
  const res = await fetch(base + path, {
    method,
    headers: { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  if (res.status === 204) return undefined as R;
  let envelope: { data?: unknown; error?: string } | null = null;
  try {
    envelope = await res.json();
  } catch {
    envelope = null;
  }
  const failed = !res.ok || (envelope !== null && typeof envelope.error === 'string');
  if (failed) {
    const text = envelope && typeof envelope.error === 'string' && envelope.error !== '' ? envelope.error : '';
    throw new ApiError(res.status, text || `Request failed: ${res.status}`);
  }
  return (envelope?.data ?? null) as R;
}

const get = <R>(p: string) => request<R>('GET', p);
const post = <R>(p: string, b?: unknown) => request<R>('POST', p, b);
const put = <R>(p: string, b?: unknown) => request<R>('PUT', p, b);
const del = (p: string) => request<void>('DELETE', p);
const enc = encodeURIComponent;

export const api = {
  health: () => get<T.Health>('/health'),
  stats: () => get<T.Stats>('/stats'),

  targets: () => get<T.Target[]>('/targets'),
  target: (id: string) => get<T.Target>(`/targets/${enc(id)}`),
  createTarget: (t: T.TargetInput) => post<T.Target>('/targets', t),
  updateTarget: (id: string, t: T.TargetInput) => put<T.Target>(`/targets/${enc(id)}`, t),
  deleteTarget: (id: string) => del(`/targets/${enc(id)}`),
  verifyTarget: (id: string) => post<T.VerifyResult[]>(`/targets/${enc(id)}/verify`),
  buildTarget: (id: string) => post<T.Snapshot>(`/targets/${enc(id)}/build`),
  targetSnapshots: (id: string) => get<T.Snapshot[]>(`/targets/${enc(id)}/snapshots`),
  snapshotStatuses: (id: string) => get<T.SnapshotStatus[]>(`/targets/${enc(id)}/snapshot-statuses`),
  toolStatus: (id: string) => get<T.ToolStatus>(`/targets/${enc(id)}/tool-status`),

  analyze: (id: string) => post<T.AnalyzeResult>(`/targets/${enc(id)}/analyze`, {}),
  analyses: (id: string) => get<T.Analysis[]>(`/targets/${enc(id)}/analyses`),
  analysis: (id: string) => get<T.Analysis>(`/analyses/${enc(id)}`),
  deleteAnalysis: (id: string) => del(`/analyses/${enc(id)}`),
  queries: (id: string) => get<T.SanitizeQuery[]>(`/targets/${enc(id)}/sanitize-queries`),
  createQuery: (id: string, query_sql: string) =>
    post<T.SanitizeQuery>(`/targets/${enc(id)}/sanitize-queries`, { query_sql }),
  activateQuery: (id: string, query_id: string) =>
    put<T.SanitizeQuery>(`/targets/${enc(id)}/sanitize-queries/activate`, { query_id }),
  query: (id: string) => get<T.SanitizeQuery>(`/sanitize-queries/${enc(id)}`),
  editQuery: (id: string, query_sql: string) =>
    put<T.SanitizeQuery>(`/sanitize-queries/${enc(id)}`, { query_sql }),
  deleteQuery: (id: string) => del(`/sanitize-queries/${enc(id)}`),

  startEphemeral: (id: string, body: T.EphemeralStart) =>
    post<T.EphemeralRun>(`/targets/${enc(id)}/ephemeral-sanitize`, body),
  ephemeralRuns: (id: string) => get<T.EphemeralRun[]>(`/targets/${enc(id)}/ephemeral-runs`),
  ephemeralRun: (id: string) => get<T.EphemeralRun>(`/ephemeral-runs/${enc(id)}`),
  retryRun: (id: string) => post<T.EphemeralRun>(`/ephemeral-runs/${enc(id)}/retry`),
  cancelRun: (id: string) => post<T.EphemeralRun>(`/ephemeral-runs/${enc(id)}/cancel`),
  deleteRun: (id: string) => del(`/ephemeral-runs/${enc(id)}`),

  snapshot: (id: string) => get<T.Snapshot>(`/snapshots/${enc(id)}`),
  deleteSnapshot: (id: string) => del(`/snapshots/${enc(id)}`),
  snapshotStatus: (id: string) => get<T.SnapshotStatus>(`/snapshots/${enc(id)}/status`),
  pushSnapshot: (id: string) => post<T.PushResult>(`/snapshots/${enc(id)}/push`),

  profiles: () => get<T.StorageProfile[]>('/storage-profiles'),
  profileStatuses: () => get<T.ProfileStatus[]>('/storage-profiles/statuses'),
  profile: (id: string) => get<T.StorageProfile>(`/storage-profiles/${enc(id)}`),
  createProfile: (p: T.ProfileInput) => post<T.StorageProfile>('/storage-profiles', p),
  updateProfile: (id: string, p: T.ProfileInput) =>
    put<T.StorageProfile>(`/storage-profiles/${enc(id)}`, p),
  deleteProfile: (id: string) => del(`/storage-profiles/${enc(id)}`),
  verifyProfile: (id: string) => post<T.ProfileStatus>(`/storage-profiles/${enc(id)}/verify`),

  cloudConfig: () => get<T.CloudConfig>('/config/cloud'),
  cloudTargets: () => get<T.CloudTarget[]>('/cloud/targets'),
  createCloudTarget: (name: string, db_type: string) =>
    post<T.CloudTarget>('/cloud/targets', { name, db_type }),
  updateCloudTarget: (id: string, body: Partial<T.CloudTarget>) =>
    put<T.CloudTarget>(`/cloud/targets/${enc(id)}`, body),
  createCloudProfile: (body: unknown) => post<unknown>('/cloud/storage-profiles', body),
  deleteCloudProfile: (id: string) => del(`/cloud/storage-profiles/${enc(id)}`),
};

// The text an action shows for a failed call.
export function errorText(e: unknown): string {
  if (e instanceof Error && e.message) return e.message;
  return String(e);
}

// The text a form shows above itself: the API's own text, else a fixed one.
export function formErrorText(e: unknown): string {
  return e instanceof ApiError ? e.message : 'An unexpected error occurred';
}
