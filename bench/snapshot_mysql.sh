#!/usr/bin/env bash
# Snapshot benchmark for MariaDB/MySQL: `pevrax build` and `pevrax load` against mysqldump and
# mysql alone and against the hand-made way, in one run on one generated database.
#
#   bench/snapshot_mysql.sh
#
# It starts its own MariaDB server (scripts/testenv), fills a database with about
# BENCH_SIZE_MB of rows (random words, e-mail addresses, amounts, times), secondary indexes
# and a few large binary values, then times
#   build: mysqldump > dump.sql alone; the same followed by `zip -1`; pevrax build
#   load:  drop, create and `mysql db < dump.sql`; unzip followed by the same; pevrax load
#   load of a SQL file: `pevrax load bench dump.sql` (read and checked a line at a time)
# mysqldump gets the arguments pevrax's engine passes. Each round runs every step once, the
# order rotated from round to round, with `sync` before each step; the median of the rounds
# counts, min-max beside it. Every load (pevrax's too) is checked afterwards: the row count
# of every table and the bytes of the binary values against the source.
# Goals: build within 1.10x of mysqldump alone, load within 1.05x of `mysql < dump.sql`,
# pevrax's peak memory under 64 MiB, also for the SQL file of any size.
#
# Environment:
#   PEVRAX_BIN      the executable (default build/pevrax)
#   BENCH_SIZE_MB   database size to generate (default 250)
#   BENCH_RUNS      rounds (default 5)
#   BENCH_KEEP      set to 1 to keep the work directory
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BIN=${PEVRAX_BIN:-$ROOT/build/pevrax}
SIZE_MB=${BENCH_SIZE_MB:-250}
RUNS=${BENCH_RUNS:-5}

[ -x "$BIN" ] || { echo "snapshot bench: $BIN not found; build it first (make build)" >&2; exit 1; }
for tool in mysqldump mysql zip unzip bc; do
  command -v "$tool" >/dev/null || { echo "snapshot bench: $tool not found" >&2; exit 1; }
done

WORK=$(mktemp -d /tmp/pevrax-bench-XXXXXX)
# shellcheck source=bench/mysql_server.sh
source "$ROOT/bench/mysql_server.sh"
url() { echo "mysql://$PEVRAX_TEST_MYSQL_USER:$PEVRAX_TEST_MYSQL_PASSWORD@$PEVRAX_TEST_MYSQL_HOST:$PEVRAX_TEST_MYSQL_PORT/$1"; }
sql() { mysql --no-defaults "${CONN[@]}" -N -B "$@"; }

# --- data ------------------------------------------------------------------------------
scale() { echo $(( $1 * SIZE_MB / 250 )); }
log "generating about ${SIZE_MB} MB of rows..."
sql -e "CREATE DATABASE bench_src; CREATE DATABASE bench_dst;"
# A phrase of n words from a small vocabulary: text that compresses about as real text does.
VOCAB="'order','paid','alpha','north','green','river','stone','table','light','ocean','cloud',
'maple','silver','frame','quick','brown','lemon','tiger','plain','rapid','delta','urban',
'metal','spice','night','pixel','sugar','vivid','wheat','yield','zebra','amber'"
phrase() {
  local n=$1 i out=""
  for (( i = 0; i < n; i++ )); do out+="${out:+, }ELT(1 + FLOOR(RAND() * 32), $VOCAB)"; done
  echo "CONCAT_WS(' ', $out)"
}
sql bench_src -e "
  CREATE TABLE customers (id bigint PRIMARY KEY, name varchar(100), email varchar(100),
    city varchar(50), balance decimal(12,2), created_at datetime,
    KEY by_email (email), KEY by_city (city, created_at));
  CREATE TABLE orders (id bigint PRIMARY KEY, customer_id bigint, status varchar(10),
    amount decimal(12,2), quantity int, note text, ordered_at datetime,
    KEY by_customer (customer_id), KEY by_status (status, ordered_at));
  CREATE TABLE events (id bigint PRIMARY KEY, kind varchar(10), payload text,
    score double, at datetime, KEY by_kind (kind, at));
  CREATE TABLE attachments (id int PRIMARY KEY, name varchar(50), data longblob);"
range() {  # part parts total: "first AND last" of one part of 1..total
  echo "$(( $1 * $3 / $2 + 1 )) AND $(( ($1 + 1) * $3 / $2 ))"
}
pids=()
for part in 0 1 2 3; do
  sql bench_src -e "INSERT INTO customers SELECT seq, $(phrase 2), CONCAT(MD5(RAND()), '@example.com'),
      $(phrase 1), ROUND(RAND() * 100000, 2), NOW() - INTERVAL FLOOR(RAND() * 3000) DAY
    FROM seq_1_to_$(scale 300000) WHERE seq BETWEEN $(range $part 4 "$(scale 300000)")" &
  pids+=($!)
  sql bench_src -e "INSERT INTO orders SELECT seq, FLOOR(RAND() * 300000),
      ELT(1 + FLOOR(RAND() * 4), 'new', 'paid', 'shipped', 'returned'), ROUND(RAND() * 5000, 2),
      FLOOR(RAND() * 20), $(phrase 6), NOW() - INTERVAL FLOOR(RAND() * 2000) DAY
    FROM seq_1_to_$(scale 1200000) WHERE seq BETWEEN $(range $part 4 "$(scale 1200000)")" &
  pids+=($!)
  sql bench_src -e "INSERT INTO events SELECT seq,
      ELT(1 + FLOOR(RAND() * 5), 'click', 'view', 'buy', 'login', 'logout'), $(phrase 12),
      RAND() * 1000, NOW() - INTERVAL FLOOR(RAND() * 400) DAY
    FROM seq_1_to_$(scale 600000) WHERE seq BETWEEN $(range $part 4 "$(scale 600000)")" &
  pids+=($!)
done
# A few large binary values (2 MiB of random bytes each), as file attachments are.
for a in $(seq 1 12); do
  sql bench_src -e "SET SESSION group_concat_max_len = 4194304;
    INSERT INTO attachments SELECT $a, 'file$a.bin', GROUP_CONCAT(RANDOM_BYTES(1024) SEPARATOR '')
    FROM seq_1_to_2048"
done
for pid in "${pids[@]}"; do wait "$pid"; done
sql bench_src -e "ANALYZE TABLE customers, orders, events, attachments" >/dev/null
# The server writes the pages of the new rows out in the background for minutes; wait for it,
# so the timed steps do not share the disk with that.
DIRTY_PCT=$(sql -e "SELECT @@GLOBAL.innodb_max_dirty_pages_pct")
sql -e "SET GLOBAL innodb_max_dirty_pages_pct = 0"
for _ in $(seq 1 300); do
  dirty=$(sql -e "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS
    WHERE VARIABLE_NAME = 'INNODB_BUFFER_POOL_PAGES_DIRTY'")
  (( dirty < 64 )) && break
  sleep 1
done
sql -e "SET GLOBAL innodb_max_dirty_pages_pct = $DIRTY_PCT"
DB_SIZE=$(sql -e "SELECT CONCAT(ROUND(SUM(data_length + index_length) / 1e6), ' MB')
  FROM information_schema.tables WHERE table_schema = 'bench_src'")
log "database: $DB_SIZE"

# --- timing ----------------------------------------------------------------------------
TABLES="customers orders events attachments"
contents() {
  local t q=""
  for t in $TABLES; do q+="SELECT '$t', count(*) FROM $t UNION ALL "; done
  sql "$1" -e "SELECT * FROM (${q}SELECT 'attachment bytes', SUM(LENGTH(data))
    FROM attachments) c ORDER BY 1"
}
SOURCE_CONTENTS=$(contents bench_src)

RAW=$WORK/raw
mkdir -p "$RAW"
DUMP_ARGS=(--no-defaults --single-transaction --routines --triggers --events --no-tablespaces
           --skip-lock-tables "${CONN[@]}" bench_src)
prepare_dump() { rm -f "$RAW/dump.sql"; }
dump() { mysqldump "${DUMP_ARGS[@]}" >"$RAW/dump.sql"; }
prepare_dump_zip() { rm -rf "$RAW/z" && mkdir -p "$RAW/z"; }
dump_zip() {
  mysqldump "${DUMP_ARGS[@]}" >"$RAW/z/dump.sql" && (cd "$RAW/z" && zip -q -1 dump.zip dump.sql)
}

SRC_URL=$(url bench_src)
DST_URL=$(url bench_dst)
export HOME=$WORK/home
unset XDG_CONFIG_HOME
for name in $(env | sed -n 's/^\(PEVRAX_[A-Z_]*\)=.*/\1/p'); do unset "$name"; done
mkdir -p "$HOME"
"$BIN" --quiet config init >/dev/null
"$BIN" --quiet targets add --name bench --db-type mariadb --src-url "$SRC_URL" \
  --dst-url "$DST_URL" --no-verify >/dev/null
# Only the newest archive is kept (load takes the newest); the records of the others stay.
prepare_build() { rm -rf "$HOME/.pevrax/bench"; }
build() { with_peak build "$BIN" --quiet build bench --no-push 2>/dev/null; }

log "build: mysqldump, mysqldump + zip -1, pevrax build ($RUNS rounds, rotated)..."
run_rounds "$RUNS" dump dump_zip build
DUMP_BYTES=$(stat -c %s "$RAW/dump.sql")

empty_dst() { sql -e "DROP DATABASE IF EXISTS bench_dst; CREATE DATABASE bench_dst"; }
restore() { mysql --no-defaults "${CONN[@]}" bench_dst <"$1"; }
prepare_restore_raw() { empty_dst; }
restore_raw() { empty_dst && restore "$RAW/dump.sql"; }
check_restore_raw() { check_dst "mysql < dump.sql"; }
prepare_unzip_restore() { empty_dst && rm -rf "$RAW/unzipped"; }
unzip_restore() { unzip -q "$RAW/z/dump.zip" -d "$RAW/unzipped" && empty_dst && restore "$RAW/unzipped/dump.sql"; }
check_unzip_restore() { check_dst "unzip + mysql"; }
prepare_load() { empty_dst; }
load() { with_peak load "$BIN" --quiet load bench 2>/dev/null; }
check_load() { check_dst "pevrax load"; }

log "load: mysql < dump.sql, unzip + the same, pevrax load ($RUNS rounds, rotated)..."
run_rounds "$RUNS" restore_raw unzip_restore load

prepare_load_sql() { empty_dst; }
load_sql() { with_peak load_sql "$BIN" --quiet load bench "$RAW/dump.sql" 2>/dev/null; }
check_load_sql() { check_dst "pevrax load dump.sql"; }
log "load of a SQL file: pevrax load bench dump.sql ($RUNS rounds)..."
run_rounds "$RUNS" load_sql

ARCHIVE=$(find "$HOME/.pevrax/bench" -name '*.zip' | head -1)
report "snapshot benchmark (MariaDB): database $DB_SIZE, dump.sql $(mb "$DUMP_BYTES"), archive $(mb "$(stat -c %s "$ARCHIVE")"), $(nproc) cores, median (min-max) of $RUNS rounds" \
  "mysqldump > dump.sql" "mysqldump + zip -1" 1.10 "drop, create, mysql < dump.sql" 1.05
cat <<REPORT
$(line "pevrax load bench dump.sql" load_sql)
  pevrax load dump.sql / drop, create, mysql < dump.sql: $(ratio load_sql restore_raw)
$(peak_line load_sql)
REPORT
