-- Sensitivity analyses of a target's schema and the sanitize queries made from them.

-- +migrate Up
CREATE TABLE IF NOT EXISTS sanitize_analyses (
    id TEXT PRIMARY KEY,
    target_id TEXT NOT NULL,
    version INTEGER NOT NULL DEFAULT 1,
    model TEXT NOT NULL DEFAULT '',
    include_samples INTEGER NOT NULL DEFAULT 1,
    schema_metadata TEXT NOT NULL DEFAULT '',
    column_analysis TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL DEFAULT 'pending',
    error_message TEXT NOT NULL DEFAULT '',
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (target_id) REFERENCES targets(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS sanitize_queries (
    id TEXT PRIMARY KEY,
    target_id TEXT NOT NULL,
    analysis_id TEXT DEFAULT NULL,
    version INTEGER NOT NULL DEFAULT 1,
    query_sql TEXT NOT NULL DEFAULT '',
    is_active INTEGER NOT NULL DEFAULT 0,
    source TEXT NOT NULL DEFAULT 'generated',
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (target_id) REFERENCES targets(id) ON DELETE CASCADE,
    FOREIGN KEY (analysis_id) REFERENCES sanitize_analyses(id) ON DELETE SET NULL
);

CREATE INDEX IF NOT EXISTS idx_sanitize_analyses_target_id ON sanitize_analyses(target_id);
CREATE INDEX IF NOT EXISTS idx_sanitize_queries_target_id ON sanitize_queries(target_id);
CREATE INDEX IF NOT EXISTS idx_sanitize_queries_analysis_id ON sanitize_queries(analysis_id);

-- +migrate Down
DROP TABLE IF EXISTS sanitize_queries;
DROP TABLE IF EXISTS sanitize_analyses;
