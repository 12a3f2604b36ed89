-- Storage profiles, targets and snapshots.

-- +migrate Up
CREATE TABLE IF NOT EXISTS storage_profiles (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    provider TEXT NOT NULL,
    awscli_profile TEXT DEFAULT '',
    access_key TEXT DEFAULT '',
    secret_key TEXT DEFAULT '',
    region TEXT DEFAULT '',
    account_id TEXT DEFAULT '',
    endpoint TEXT DEFAULT '',
    bucket TEXT NOT NULL,
    prefix TEXT DEFAULT '',
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS targets (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    db_type TEXT NOT NULL DEFAULT 'postgres',
    src_url TEXT NOT NULL,
    dst_url TEXT DEFAULT '',
    sanitize_dst_url TEXT DEFAULT '',
    sanitize_query_file TEXT DEFAULT '',
    storage_profile_id TEXT DEFAULT NULL,
    dump_jobs INTEGER DEFAULT 4,
    restore_jobs INTEGER DEFAULT 4,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (storage_profile_id) REFERENCES storage_profiles(id)
);

CREATE TABLE IF NOT EXISTS snapshots (
    id TEXT PRIMARY KEY,
    target_id TEXT NOT NULL,
    name TEXT NOT NULL,
    snapshot_type TEXT NOT NULL DEFAULT 'original',
    filename TEXT NOT NULL,
    size INTEGER DEFAULT 0,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (target_id) REFERENCES targets(id) ON DELETE CASCADE
);

CREATE INDEX IF NOT EXISTS idx_snapshots_target_id ON snapshots(target_id);
CREATE INDEX IF NOT EXISTS idx_targets_name ON targets(name);
CREATE INDEX IF NOT EXISTS idx_storage_profiles_name ON storage_profiles(name);

-- +migrate Down
DROP TABLE IF EXISTS snapshots;
DROP TABLE IF EXISTS targets;
DROP TABLE IF EXISTS storage_profiles;
