-- SHA-256 of the snapshot archive, lower-case hex.

-- +migrate Up
ALTER TABLE snapshots ADD COLUMN checksum TEXT DEFAULT '';

-- +migrate Down
ALTER TABLE snapshots DROP COLUMN checksum;
