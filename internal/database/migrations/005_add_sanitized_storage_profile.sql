-- Storage profile for sanitized snapshots. Deliberately without a foreign key: deleting the
-- profile leaves the id dangling rather than failing.

-- +migrate Up
ALTER TABLE targets ADD COLUMN sanitized_storage_profile_id TEXT DEFAULT NULL;

-- +migrate Down
ALTER TABLE targets DROP COLUMN sanitized_storage_profile_id;
