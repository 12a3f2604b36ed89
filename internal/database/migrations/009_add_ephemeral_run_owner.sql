-- Who executes an ephemeral run, and a container it may have left behind. owner is the
-- identity of the process running the run ("<boot id>:<pid>:<start time>"), so that a run
-- whose process died can be told from one still going; container_left names a container
-- whose removal failed, to be tried again.

-- +migrate Up
ALTER TABLE ephemeral_runs ADD COLUMN owner TEXT NOT NULL DEFAULT '';
ALTER TABLE ephemeral_runs ADD COLUMN container_left TEXT NOT NULL DEFAULT '';

-- +migrate Down
-- None: the columns stay.
