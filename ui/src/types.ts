// Records of the local JSON API, under their JSON keys.

export interface Health {
  status: string;
  version: string;
}

export interface RecentSnapshot {
  id: string;
  target_id: string;
  name: string;
  snapshot_type: string;
  size: number;
  size_human: string;
  created_at: string;
}

export interface Stats {
  target_count: number;
  snapshot_count: number;
  storage_profile_count: number;
  total_snapshot_size: number;
  total_size_human?: string;
  recent_snapshots: RecentSnapshot[] | null;
}

export interface TargetInput {
  name: string;
  db_type: string;
  src_url: string;
  dst_url: string;
  sanitize_dst_url: string;
  sanitize_query_file: string;
  storage_profile_id: string;
  sanitized_storage_profile_id: string;
  dump_jobs: number;
  restore_jobs: number;
  read_only: boolean;
  src_schema_include: string[];
  src_schema_exclude: string[];
  dst_schema_include: string[];
  dst_schema_exclude: string[];
  table_include: string[];
  table_exclude: string[];
  row_filters: Record<string, string>;
  row_limits: Record<string, number>;
}

export interface Target extends Partial<Omit<TargetInput, 'name' | 'db_type'>> {
  id: string;
  name: string;
  db_type: string;
  created_at: string;
  updated_at: string;
}

export interface Snapshot {
  id: string;
  target_id: string;
  name: string;
  snapshot_type: string;
  filename: string;
  size: number;
  size_human: string;
  checksum: string;
  created_at: string;
}

export interface SnapshotStatus {
  snapshot_id: string;
  local_exists: boolean;
  remote_sync: string;
  remote_error?: string;
}

export interface ToolStatus {
  tools: { name: string; version: string; found: boolean }[] | null;
  servers: { label: string; url: string; version: string; ok: boolean; error?: string }[] | null;
  compatibility:
    | { tool: string; url_label: string; compatible: boolean; status: string; detail: string }[]
    | null;
}

export interface VerifyResult {
  label: string;
  url: string;
  ok: boolean;
  warning?: boolean;
  status: string;
  message?: string;
  error?: string;
}

export interface ColumnAnalysis {
  schema: string;
  table: string;
  column: string;
  data_type: string;
  sensitive: boolean;
  category: string;
  confidence: string;
  reason: string;
}

export interface Analysis {
  id: string;
  target_id: string;
  version: number;
  status: string;
  model: string;
  include_samples: boolean;
  column_analysis: ColumnAnalysis[] | string | null;
  error_message?: string;
  created_at: string;
}

export interface SanitizeQuery {
  id: string;
  target_id: string;
  analysis_id?: string;
  version: number;
  query_sql: string;
  source: string;
  is_active: boolean;
  created_at: string;
}

export interface AnalyzeResult {
  analysis: Analysis;
  sensitive_columns: ColumnAnalysis[] | null;
  query: SanitizeQuery | null;
}

export interface StepStatus {
  step: string;
  status: string;
  started_at?: string;
  ended_at?: string;
  error?: string;
  detail?: string;
}

export interface DebugSuggestion {
  explanation?: string;
  suggestions?: string[] | null;
  fixed_query?: string;
}

export interface EphemeralRun {
  id: string;
  target_id: string;
  status: string;
  current_step: string;
  fast_mode: boolean;
  source_snapshot_id?: string;
  sanitized_snapshot_id?: string;
  sanitize_query_id?: string;
  docker_image: string;
  steps: StepStatus[] | null;
  error_message?: string;
  debug_suggestion?: DebugSuggestion;
  created_at: string;
  updated_at: string;
}

export interface EphemeralStart {
  fast_mode: boolean;
  snapshot_id?: string;
  query_id?: string;
  docker_image?: string;
}

export interface PushResult {
  status: string;
  message: string;
}

export interface ProfileInput {
  name: string;
  provider: string;
  awscli_profile: string;
  access_key: string;
  secret_key: string;
  region: string;
  account_id: string;
  endpoint: string;
  bucket: string;
  prefix: string;
}

export interface StorageProfile extends ProfileInput {
  id: string;
  created_at: string;
  updated_at: string;
}

export interface ProfileStatus {
  profile_id: string;
  profile_name: string;
  ok: boolean;
  error?: string;
}

export interface CloudConfig {
  configured: boolean;
  [key: string]: unknown;
}

export interface CloudTarget {
  id: string;
  name: string;
  db_type: string;
  description?: string;
  created_at: string;
}
