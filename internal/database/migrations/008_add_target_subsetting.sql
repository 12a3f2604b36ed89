-- Subsetting settings of a target. Each new column is JSON text and an empty string means
-- unset: table_include and table_exclude are JSON lists of table names, row_filters a JSON
-- object from table name to SQL predicate, row_limits a JSON object from table name to an
-- integer row limit.

-- +migrate Up
ALTER TABLE targets ADD COLUMN table_include TEXT DEFAULT '';
ALTER TABLE targets ADD COLUMN table_exclude TEXT DEFAULT '';
ALTER TABLE targets ADD COLUMN row_filters TEXT DEFAULT '';
ALTER TABLE targets ADD COLUMN row_limits TEXT DEFAULT '';

-- +migrate Down
-- None: the columns stay.
