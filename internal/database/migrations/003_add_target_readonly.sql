-- Read-only targets refuse load, sanitize and ephemeral runs; stored as 1 or 0.

-- +migrate Up
ALTER TABLE targets ADD COLUMN read_only INTEGER DEFAULT 0;

-- +migrate Down
ALTER TABLE targets DROP COLUMN read_only;
