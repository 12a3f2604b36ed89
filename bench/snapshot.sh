#!/usr/bin/env bash
# Snapshot benchmark: `pevrax build` and `pevrax load` against the PostgreSQL tools alone, in
# one run on one generated database.
#
#   bench/snapshot.sh
#
# It starts its own PostgreSQL server (scripts/testenv), fills a database with about
# BENCH_SIZE_MB of realistic rows (random words, e-mail addresses, amounts, times: data that
# compresses about as real data does, unlike pgbench's blank filler), then times
#   build: pg_dump -Fd -jN alone, pg_dump followed by `zip -r` of its directory, pevrax build
#   load:  pg_restore -jN alone, unzip followed by pg_restore, pevrax load
# and prints the times and ratios. The steps take turns, BENCH_RUNS rounds of them (so that a
# busy moment of the machine does not fall on one step only), and the best time counts.
# Every load step starts from an empty destination database and includes dropping and
# recreating it, as `pevrax load` does.
# The goals: build within 1.10x of pg_dump alone, load within 1.15x of pg_restore alone.
#
# Environment:
#   PEVRAX_BIN      the executable (default build/pevrax)
#   BENCH_JOBS      parallel jobs for dump and restore (default 2)
#   BENCH_SIZE_MB   database size to generate (default 520; at least 500 for the goals)
#   BENCH_RUNS      runs per step (default 3)
#   BENCH_KEEP      set to 1 to keep the work directory
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BIN=${PEVRAX_BIN:-$ROOT/build/pevrax}
JOBS=${BENCH_JOBS:-2}
SIZE_MB=${BENCH_SIZE_MB:-520}
RUNS=${BENCH_RUNS:-3}

[ -x "$BIN" ] || { echo "snapshot bench: $BIN not found; build it first (make build)" >&2; exit 1; }
for tool in pg_dump pg_restore psql createdb dropdb zip unzip; do
  command -v "$tool" >/dev/null || { echo "snapshot bench: $tool not found" >&2; exit 1; }
done

# shellcheck source=bench/pg_home.sh
source "$ROOT/bench/pg_home.sh"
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
  CREATE TABLE documents (id bigint PRIMARY KEY, title text, body text, version int);"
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
for pid in "${pids[@]}"; do wait "$pid"; done
sql bench_src "VACUUM ANALYZE"
DB_SIZE=$(psql -X -w -At -d bench_src -c "SELECT pg_size_pretty(pg_database_size('bench_src'))" </dev/null)
log "database: $DB_SIZE"

# --- timing ----------------------------------------------------------------------------
# measure NAME: runs `prepare_NAME` when defined, then times NAME; keeps the best time.
declare -A BEST
measure() {
  local name=$1 start end took
  if declare -F "prepare_$name" >/dev/null; then "prepare_$name"; fi
  sync
  start=$EPOCHREALTIME
  "$name"
  end=$EPOCHREALTIME
  took=$(echo "$end - $start" | bc -l)
  if [ -z "${BEST[$name]:-}" ] || (( $(echo "$took < ${BEST[$name]}" | bc -l) )); then
    BEST[$name]=$took
  fi
}

RAW=$WORK/raw
# The same restore arguments as pevrax's PostgreSQL engine.
restore() {
  pg_restore -w -d bench_dst "-j$JOBS" -Fd --clean --if-exists --no-owner --no-privileges -- "$1"
}
fresh_dst() { dropdb -w --if-exists bench_dst 2>/dev/null && createdb -w bench_dst; }

prepare_dump() { rm -rf "$RAW" && mkdir -p "$RAW"; }
dump() { pg_dump -w -d bench_src "-j$JOBS" -Fd -f "$RAW/dump"; }
prepare_dump_zip() { prepare_dump; }
dump_zip() { dump && (cd "$RAW/dump" && zip -qr "$RAW/dump.zip" .); }

fresh_home
pevrax() { "$BIN" --quiet "$@"; }
pevrax targets add --name bench --src-url "$(url bench_src)" --dst-url "$(url bench_dst)" \
  --dump-jobs "$JOBS" --restore-jobs "$JOBS" --no-verify >/dev/null
prepare_build() { rm -rf "$HOME/.pevrax/bench"; }
build() { pevrax build bench --no-push --jobs "$JOBS" 2>/dev/null; }

log "build: pg_dump, pg_dump + zip, pevrax build ($RUNS rounds)..."
for (( round = 0; round < RUNS; round++ )); do
  measure dump
  measure build
  measure dump_zip
done
DUMP_BYTES=$(du -sb "$RAW/dump" | cut -f1)

prepare_restore_raw() { fresh_dst; }
restore_raw() { fresh_dst && restore "$RAW/dump"; }
prepare_unzip_restore() { fresh_dst && rm -rf "$RAW/unzipped"; }
unzip_restore() {
  unzip -q "$RAW/dump.zip" -d "$RAW/unzipped" && fresh_dst && restore "$RAW/unzipped"
}
prepare_load() { fresh_dst; }
load() { pevrax load bench --jobs "$JOBS" 2>/dev/null; }

log "load: pg_restore, unzip + pg_restore, pevrax load ($RUNS rounds)..."
for (( round = 0; round < RUNS; round++ )); do
  measure restore_raw
  measure load
  measure unzip_restore
done
ROWS=$(psql -X -w -At -d bench_dst -c "SELECT count(*) FROM orders" </dev/null)
[ "$ROWS" = "$(scale 1600000)" ] || { echo "snapshot bench: loaded $ROWS orders" >&2; exit 1; }

ARCHIVE=$(find "$HOME/.pevrax/bench" -name '*.zip' | head -1)
ratio() { printf '%.2fx' "$(echo "$1 / $2" | bc -l)"; }
secs() { printf '%6.2f s' "$1"; }
mb() { printf '%d MB' $(( $1 / 1000000 )); }
cat <<EOF

snapshot benchmark: database $DB_SIZE, dump $(mb "$DUMP_BYTES"), archive $(mb "$(stat -c %s "$ARCHIVE")"), -j$JOBS, $(nproc) cores, best of $RUNS
build
  pg_dump -Fd               $(secs "${BEST[dump]}")
  pg_dump -Fd + zip -r      $(secs "${BEST[dump_zip]}")
  pevrax build              $(secs "${BEST[build]}")   $(ratio "${BEST[build]}" "${BEST[dump]}") of pg_dump (goal 1.10x), $(ratio "${BEST[build]}" "${BEST[dump_zip]}") of pg_dump + zip
load
  drop, create, pg_restore  $(secs "${BEST[restore_raw]}")
  unzip + the same          $(secs "${BEST[unzip_restore]}")
  pevrax load               $(secs "${BEST[load]}")   $(ratio "${BEST[load]}" "${BEST[restore_raw]}") of pg_restore (goal 1.15x), $(ratio "${BEST[load]}" "${BEST[unzip_restore]}") of unzip + pg_restore
EOF
