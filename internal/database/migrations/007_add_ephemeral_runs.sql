-- Ephemeral runs: a sanitized copy of a target started in a container.

-- +migrate Up
CREATE TABLE IF NOT EXISTS ephemeral_runs (
    id TEXT PRIMARY KEY,
    target_id TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending',
    current_step TEXT NOT NULL DEFAULT '',
    fast_mode INTEGER NOT NULL DEFAULT 0,
    source_snapshot_id TEXT,
    sanitized_snapshot_id TEXT,
    sanitize_query_id TEXT,
    docker_image TEXT NOT NULL DEFAULT '',
    container_id TEXT NOT NULL DEFAULT '',
    container_port INTEGER NOT NULL DEFAULT 0,
    steps TEXT NOT NULL DEFAULT '[]',
    error_message TEXT NOT NULL DEFAULT '',
    debug_suggestion TEXT NOT NULL DEFAULT '',
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (target_id) REFERENCES targets(id) ON DELETE CASCADE,
    FOREIGN KEY (source_snapshot_id) REFERENCES snapshots(id) ON DELETE SET NULL,
    FOREIGN KEY (sanitized_snapshot_id) REFERENCES snapshots(id) ON DELETE SET NULL,
    FOREIGN KEY (sanitize_query_id) REFERENCES sanitize_queries(id) ON DELETE SET NULL
);

CREATE INDEX IF NOT EXISTS idx_ephemeral_runs_target_id ON ephemeral_runs(target_id);

-- +migrate Down
DROP TABLE IF EXISTS ephemeral_runs;
