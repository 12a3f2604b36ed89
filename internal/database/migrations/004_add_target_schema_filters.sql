-- Schema filters for dump and restore; each is a JSON list of schema names.

-- +migrate Up
ALTER TABLE targets ADD COLUMN src_schema_include TEXT DEFAULT '';
ALTER TABLE targets ADD COLUMN src_schema_exclude TEXT DEFAULT '';
ALTER TABLE targets ADD COLUMN dst_schema_include TEXT DEFAULT '';
ALTER TABLE targets ADD COLUMN dst_schema_exclude TEXT DEFAULT '';

-- +migrate Down
-- None: the columns stay.
