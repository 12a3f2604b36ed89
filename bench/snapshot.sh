#!/usr/bin/env bash
# Snapshot benchmark: `pevrax build` and `pevrax load` against the PostgreSQL tools alone and
# against the fair hand-made way, in one run on one generated database.
#
#   bench/snapshot.sh
#
# It starts its own PostgreSQL server (scripts/testenv), fills a database with about
# BENCH_SIZE_MB of realistic rows (random words, e-mail addresses, amounts, times: data that
# compresses about as real data does), secondary indexes, and a few large binary values,
# then times
#   build: pg_dump -Fd -jN alone; pg_dump followed by `zip -r -n .gz` (which stores the
#          already-compressed data files, as pevrax does); pevrax build
#   load:  drop, create and pg_restore -jN; unzip followed by the same; pevrax load
# Each round runs every step once, the order rotated from round to round, with `sync` before
# each step; the median of the rounds counts, min-max beside it. Every load (pevrax's too)
# starts from an empty destination, includes the drop and create, and is checked afterwards:
# the row count of every table and the bytes of the binary values against the source.
# Goals: build within 1.05x of pg_dump alone, load within 1.05x of pg_restore, pevrax's
# peak memory under 64 MiB.
#
# Environment:
#   PEVRAX_BIN      the executable (default build/pevrax)
#   BENCH_JOBS      parallel jobs for dump and restore (default 4)
#   BENCH_SIZE_MB   database size to generate (default 520)
#   BENCH_RUNS      rounds (default 5)
#   BENCH_KEEP      set to 1 to keep the work directory
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BIN=${PEVRAX_BIN:-$ROOT/build/pevrax}
JOBS=${BENCH_JOBS:-4}
SIZE_MB=${BENCH_SIZE_MB:-520}
RUNS=${BENCH_RUNS:-5}

[ -x "$BIN" ] || { echo "snapshot bench: $BIN not found; build it first (make build)" >&2; exit 1; }
for tool in pg_dump pg_restore psql createdb dropdb zip unzip; do
  command -v "$tool" >/dev/null || { echo "snapshot bench: $tool not found" >&2; exit 1; }
done

# shellcheck source=bench/pg_home.sh
source "$ROOT/bench/pg_home.sh"
# shellcheck source=bench/snapshot_lib.sh
source "$ROOT/bench/snapshot_lib.sh"
url() { echo "postgres://$PGUSER:$PGPASSWORD@$PGHOST:$PGPORT/$1?sslmode=disable"; }
sql() { psql -X -w -q -v ON_ERROR_STOP=1 -d "$1" -c "$2" </dev/null; }

# --- data ------------------------------------------------------------------------------
# Row counts for about 520 MB, scaled to the size asked for.
scale() { echo $(( $1 * SIZE_MB / 520 )); }
log "generating about ${SIZE_MB} MB of rows..."
createdb -w bench_src
sql bench_src "
  CREATE TABLE customers (id bigint PRIMARY KEY, name text, email text, city text,
                          balance numeric(12,2), created_at timestamptz);
  CREATE TABLE orders (id bigint PRIMARY KEY, customer_id bigint, status text,
                       amount numeric(12,2), quantity int, note text, ordered_at timestamptz);
  CREATE TABLE events (id bigint PRIMARY KEY, kind text, payload text,
                       score double precision, at timestamptz);
  CREATE TABLE documents (id bigint PRIMARY KEY, title text, body text, version int);
  CREATE TABLE attachments (id int PRIMARY KEY, name text, data bytea);"
# n random words of 3 to 11 letters each.
# shellcheck disable=SC2016
WORDS='CREATE FUNCTION pg_temp.words(n int) RETURNS text LANGUAGE sql AS $$
  SELECT string_agg(translate(substr(md5(random()::text), 1, 3 + (random() * 8)::int),
                              $q$0123456789$q$, $q$etaoinsrhl$q$), $q$ $q$)
  FROM generate_series(1, n) $$;'
fill() { psql -X -w -q -v ON_ERROR_STOP=1 -d bench_src -c "$WORDS" -c "$1" </dev/null; }
range() {  # part parts total: "first, last" of one part of 1..total
  local part=$1 parts=$2 total=$3
  echo "$(( part * total / parts + 1 )), $(( (part + 1) * total / parts ))"
}
pids=()
fill "INSERT INTO customers SELECT g, initcap(pg_temp.words(2)),
        md5(random()::text) || '@example.com', initcap(pg_temp.words(1)),
        round((random() * 100000)::numeric, 2), now() - random() * interval '3000 days'
      FROM generate_series(1, $(scale 300000)) g" &
pids+=($!)
for part in 0 1; do
  fill "INSERT INTO orders SELECT g, (random() * 300000)::bigint,
          (ARRAY['new','paid','shipped','returned'])[1 + (random() * 3)::int],
          round((random() * 5000)::numeric, 2), (random() * 20)::int, pg_temp.words(6),
          now() - random() * interval '2000 days'
        FROM generate_series($(range $part 2 "$(scale 1600000)")) g" &
  pids+=($!)
  fill "INSERT INTO events SELECT g,
          (ARRAY['click','view','buy','login','logout'])[1 + (random() * 4)::int],
          pg_temp.words(12), random() * 1000, now() - random() * interval '400 days'
        FROM generate_series($(range $part 2 "$(scale 800000)")) g" &
  pids+=($!)
done
fill "INSERT INTO documents SELECT g, initcap(pg_temp.words(4)), pg_temp.words(80),
        (random() * 10)::int FROM generate_series(1, $(scale 120000)) g" &
pids+=($!)
# A few large binary values (4 MB of random bytes each), as file attachments are.
fill "INSERT INTO attachments SELECT a, 'file' || a || '.bin',
        (SELECT string_agg(decode(md5(random()::text || a || g), 'hex'), ''::bytea)
         FROM generate_series(1, 262144) g)
      FROM generate_series(1, 12) a" &
pids+=($!)
for pid in "${pids[@]}"; do wait "$pid"; done
sql bench_src "
  CREATE INDEX ON customers (email); CREATE INDEX ON customers (city, created_at);
  CREATE INDEX ON orders (customer_id); CREATE INDEX ON orders (status, ordered_at);
  CREATE INDEX ON events (kind, at); CREATE INDEX ON documents (title);"
sql bench_src "VACUUM ANALYZE"
# The new rows' pages are written out now, not by the background writer during the timed steps.
sql bench_src "CHECKPOINT"
DB_SIZE=$(psql -X -w -At -d bench_src -c "SELECT pg_size_pretty(pg_database_size('bench_src'))" </dev/null)
log "database: $DB_SIZE"

# --- timing ----------------------------------------------------------------------------
TABLES="customers orders events documents attachments"
# Every table's row count and the binary values' bytes: what a load must reproduce.
contents() {
  local t q=""
  for t in $TABLES; do q+="SELECT '$t', count(*) FROM $t UNION ALL "; done
  psql -X -w -At -d "$1" -c "SELECT * FROM (${q}SELECT 'attachment bytes', sum(length(data))
    FROM attachments) c ORDER BY 1" </dev/null
}
SOURCE_CONTENTS=$(contents bench_src)

RAW=$WORK/raw
# The same restore arguments as pevrax's PostgreSQL engine.
restore() {
  pg_restore -w -d bench_dst "-j$JOBS" -Fd --clean --if-exists --no-owner --no-privileges -- "$1"
}
fresh_dst() { dropdb -w --if-exists bench_dst 2>/dev/null && createdb -w bench_dst; }
empty_dst() { dropdb -w --if-exists bench_dst 2>/dev/null; createdb -w bench_dst; }

prepare_dump() { rm -rf "$RAW/dump" && mkdir -p "$RAW"; }
dump() { pg_dump -w -d bench_src "-j$JOBS" -Fd -f "$RAW/dump"; }
prepare_dump_zip() { rm -rf "$RAW/zipped" "$RAW/dump.zip" && mkdir -p "$RAW"; }
dump_zip() {
  pg_dump -w -d bench_src "-j$JOBS" -Fd -f "$RAW/zipped" &&
    (cd "$RAW/zipped" && zip -q -r -n .gz "$RAW/dump.zip" .)
}

fresh_home
pevrax() { "$BIN" --quiet "$@"; }
pevrax targets add --name bench --src-url "$(url bench_src)" --dst-url "$(url bench_dst)" \
  --dump-jobs "$JOBS" --restore-jobs "$JOBS" --no-verify >/dev/null
# Only the newest archive is kept (load takes the newest); the records of the others stay.
prepare_build() { rm -rf "$HOME/.pevrax/bench"; }
build() { with_peak build "$BIN" --quiet build bench --no-push --jobs "$JOBS" 2>/dev/null; }

log "build: pg_dump, pg_dump + zip -r -n .gz, pevrax build ($RUNS rounds, rotated)..."
run_rounds "$RUNS" dump dump_zip build
DUMP_BYTES=$(du -sb "$RAW/dump" | cut -f1)

prepare_restore_raw() { empty_dst; }
restore_raw() { fresh_dst && restore "$RAW/dump"; }
check_restore_raw() { check_dst "pg_restore"; }
prepare_unzip_restore() { empty_dst && rm -rf "$RAW/unzipped"; }
unzip_restore() {
  unzip -q "$RAW/dump.zip" -d "$RAW/unzipped" && fresh_dst && restore "$RAW/unzipped"
}
check_unzip_restore() { check_dst "unzip + pg_restore"; }
prepare_load() { empty_dst; }
load() { with_peak load "$BIN" --quiet load bench --jobs "$JOBS" 2>/dev/null; }
check_load() { check_dst "pevrax load"; }

log "load: pg_restore, unzip + pg_restore, pevrax load ($RUNS rounds, rotated)..."
run_rounds "$RUNS" restore_raw unzip_restore load

ARCHIVE=$(find "$HOME/.pevrax/bench" -name '*.zip' | head -1)
report "snapshot benchmark (PostgreSQL): database $DB_SIZE, dump $(mb "$DUMP_BYTES"), archive $(mb "$(stat -c %s "$ARCHIVE")"), -j$JOBS, $(nproc) cores, median (min-max) of $RUNS rounds" \
  "pg_dump -Fd" "pg_dump -Fd + zip -r -n .gz" 1.05 "drop, create, pg_restore" 1.05
