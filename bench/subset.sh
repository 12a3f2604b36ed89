#!/usr/bin/env bash
# Subset benchmark: `pevrax subset` against the PostgreSQL tools alone, in one run on one
# generated database.
#
#   bench/subset.sh
#
# It starts its own PostgreSQL server (scripts/testenv) and generates customers, orders and
# order lines (random words, amounts, times; BENCH_LINES lines, 1.2M by default; the lines
# have a composite primary key). Then, for roots covering 1% and 10% of the customers with
# their orders and lines (--with-dependents), it times
#   by hand: pg_dump --schema-only, then one psql -c "COPY (SELECT ... WHERE ... IN (SELECT
#            ...)) TO STDOUT" per table, the semi-joins a user would write
#   replay:  pg_dump --schema-only, then per table one psql reading "COPY (SELECT ... WHERE
#            key = ANY(...)) TO STDOUT" statements over the same key sets in chunks of 64 KiB,
#            as pevrax asks for them (the key sets are read beforehand and not timed)
#   pevrax:  pevrax subset
# Each round runs every step once, the order rotated from round to round; the median of the
# rounds counts. It prints the times, the ratios (goal: within 3x of the hand-written
# queries) and pevrax's peak memory (goal: under 256 MiB at 10%; it should grow with the
# number of selected keys, not with the size of the rows), and checks that pevrax wrote the
# rows the hand-written queries read.
#
# Environment:
#   PEVRAX_BIN    the executable (default build/pevrax)
#   BENCH_LINES   order lines to generate (default 1200000; customers are a twelfth of it)
#   BENCH_RUNS    rounds (default 3)
#   BENCH_KEEP    set to 1 to keep the work directory
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BIN=${PEVRAX_BIN:-$ROOT/build/pevrax}
LINES=${BENCH_LINES:-1200000}
RUNS=${BENCH_RUNS:-3}
CUSTOMERS=$(( LINES / 12 ))
ORDERS=$(( LINES / 3 ))

[ -x "$BIN" ] || { echo "subset bench: $BIN not found; build it first (make build)" >&2; exit 1; }
for tool in pg_dump psql createdb bc; do
  command -v "$tool" >/dev/null || { echo "subset bench: $tool not found" >&2; exit 1; }
done

# shellcheck source=bench/pg_home.sh
source "$ROOT/bench/pg_home.sh"
# shellcheck source=bench/snapshot_lib.sh
source "$ROOT/bench/snapshot_lib.sh"
URL="postgres://$PGUSER:$PGPASSWORD@$PGHOST:$PGPORT/bench_src?sslmode=disable"
sql() { psql -X -w -q -v ON_ERROR_STOP=1 -d bench_src "$@" </dev/null; }

log "generating $CUSTOMERS customers, $ORDERS orders, $LINES order lines..."
createdb -w bench_src
# shellcheck disable=SC2016
sql -c 'CREATE FUNCTION words(n int) RETURNS text LANGUAGE sql AS $$
  SELECT string_agg(translate(substr(md5(random()::text), 1, 3 + (random() * 8)::int),
                              $q$0123456789$q$, $q$etaoinsrhl$q$), $q$ $q$)
  FROM generate_series(1, n) $$' \
  -c "CREATE TABLE customers (id bigint PRIMARY KEY, name text, email text, city text,
                              created_at timestamptz)" \
  -c "CREATE TABLE orders (id bigint PRIMARY KEY, customer_id bigint NOT NULL REFERENCES
                           customers(id), status text, note text, ordered_at timestamptz)" \
  -c "CREATE TABLE order_lines (order_id bigint REFERENCES orders(id), line_no int,
                                product text, quantity int, price numeric(10,2),
                                PRIMARY KEY (order_id, line_no))" \
  -c "INSERT INTO customers SELECT g, initcap(words(2)), md5(g::text) || '@example.com',
        initcap(words(1)), now() - random() * interval '3000 days'
      FROM generate_series(1, $CUSTOMERS) g" \
  -c "INSERT INTO orders SELECT g, 1 + (g::bigint * 7919) % $CUSTOMERS,
        (ARRAY['new','paid','shipped'])[1 + g % 3], words(8), now() - random() * interval '900 days'
      FROM generate_series(1, $ORDERS) g" \
  -c "INSERT INTO order_lines SELECT o, l, initcap(words(3)), 1 + (random() * 9)::int,
        round((random() * 500)::numeric, 2)
      FROM generate_series(1, $ORDERS) o, generate_series(1, 3) l" \
  -c "VACUUM ANALYZE"
log "database: $(psql -X -w -At -d bench_src -c "SELECT pg_size_pretty(pg_database_size('bench_src'))")"

fresh_home
"$BIN" --quiet targets add --name bench --src-url "$URL" --no-verify >/dev/null

# chunks: key lines ("v" or "v1 v2") into lines of comma-separated arrays, one line per chunk
# of about 64 KiB of rendered values (each value's length plus 2), as pevrax cuts them.
chunks() {
  awk -v max=65536 '
    function flush() { if (n) { line = "{" a[1] "}"; for (i = 2; i <= NF0; i++) line = line " {" a[i] "}"; print line }
                       n = 0; len = 0; delete a }
    { cost = 0; for (i = 1; i <= NF; i++) cost += length($i) + 2
      if (n > 0 && len + cost > max) flush()
      NF0 = NF; for (i = 1; i <= NF; i++) a[i] = a[i] (n ? "," : "") $i; n++; len += cost }
    END { flush() }'
}

# copy_cmds TABLE COLUMNS PREDICATE < chunk lines: psql's input for the table's blocks, as
# pevrax writes it; %s in PREDICATE stands for each array of a chunk line.
copy_cmds() {
  local table=$1 columns=$2 pred=$3 arrays
  while read -ra arrays; do
    printf '\\qecho -n %s\n' "'\\nCOPY $table ($columns) FROM stdin;\\n'"
    # shellcheck disable=SC2059
    printf "COPY (SELECT $columns FROM $table WHERE $pred) TO STDOUT;\n" "${arrays[@]}"
    printf '\\qecho -n %s\n' "'\\\\.\\n'"
  done
}

replay() {
  local dir=$KEYS
  pg_dump -w -d "$URL" --no-owner --no-privileges --schema-only
  psql -X -w -d "$URL" -v ON_ERROR_STOP=1 -f - < <(copy_cmds customers "id, name, email, city, created_at" \
    "id = ANY('%s'::bigint[])" < "$dir/customers")
  psql -X -w -d "$URL" -v ON_ERROR_STOP=1 -f - < <(copy_cmds orders "id, customer_id, status, note, ordered_at" \
    "id = ANY('%s'::bigint[])" < "$dir/orders")
  psql -X -w -d "$URL" -v ON_ERROR_STOP=1 -f - < <(copy_cmds order_lines "order_id, line_no, product, quantity, price" \
    "(order_id, line_no) IN (SELECT * FROM unnest('%s'::bigint[], '%s'::bigint[]))" < "$dir/lines")
}

by_hand() {
  local roots="SELECT id FROM customers WHERE id <= $N"
  pg_dump -w -d "$URL" --no-owner --no-privileges --schema-only > "$WORK/by_hand_schema.sql"
  psql -X -w -d "$URL" -v ON_ERROR_STOP=1 -c "COPY (SELECT id, name, email, city, created_at
    FROM customers WHERE id IN ($roots)) TO STDOUT"
  psql -X -w -d "$URL" -v ON_ERROR_STOP=1 -c "COPY (SELECT id, customer_id, status, note,
    ordered_at FROM orders WHERE customer_id IN ($roots)) TO STDOUT"
  psql -X -w -d "$URL" -v ON_ERROR_STOP=1 -c "COPY (SELECT order_id, line_no, product,
    quantity, price FROM order_lines WHERE order_id IN (SELECT id FROM orders
    WHERE customer_id IN ($roots))) TO STDOUT"
}

subset() {
  with_peak subset "$BIN" --quiet subset bench --root customers --filter "id <= $N" \
    --with-dependents --output "$WORK/subset.sql"
}

# The data rows of pevrax's script (the lines between a COPY line and the end-of-data
# line), sorted; by hand, the rows are all psql wrote.
data_rows() { awk '/^COPY .* FROM stdin;$/ { on = 1; next } /^\\\.$/ { on = 0 } on' "$1" | sort; }
by_hand_step() { by_hand > "$WORK/by_hand.sql"; }
check_by_hand_step() { sort "$WORK/by_hand.sql" > "$WORK/by_hand.rows"; }
replay_step() { replay > "$WORK/replay.sql"; }
check_subset() {
  cmp -s <(data_rows "$WORK/subset.sql") "$WORK/by_hand.rows" || {
    echo "subset bench: pevrax subset wrote other rows than the hand-written queries" >&2
    exit 1
  }
}

report=""
for pct in 1 10; do
  N=$(( CUSTOMERS * pct / 100 ))
  KEYS=$WORK/keys$pct
  mkdir -p "$KEYS"
  sql -At -F ' ' -c "SELECT id FROM customers WHERE id <= $N" | chunks > "$KEYS/customers"
  sql -At -F ' ' -c "SELECT id FROM orders WHERE customer_id <= $N" | chunks > "$KEYS/orders"
  sql -At -F ' ' -c "SELECT l.order_id, l.line_no FROM order_lines l JOIN orders o ON o.id = l.order_id
              WHERE o.customer_id <= $N" | chunks > "$KEYS/lines"
  TIMES=() PEAK_KB=()
  log "roots on $pct% of the customers ($RUNS rounds)..."
  # The hand-written rows come first: every pevrax run is checked against them.
  by_hand_step && check_by_hand_step
  run_rounds "$RUNS" by_hand_step replay_step subset
  rows=$(wc -l < "$WORK/by_hand.rows")
  kb=${PEAK_KB[subset]:-0}
  goal=""
  if [ "$pct" = 10 ]; then
    goal=" (goal under 256 MiB: $( (( kb < 256 * 1024 )) && echo met || echo MISSED))"
  fi
  report+="
$pct% of the customers ($rows rows, the same rows by hand and by pevrax)
$(line "by hand (semi-joins)" by_hand_step)
$(line "replay of pevrax's key sets" replay_step)
$(line "pevrax subset" subset)
  pevrax / by hand: $(ratio subset by_hand_step 3)
  pevrax / replay: $(ratio subset replay_step)
  peak memory of pevrax subset: $(( kb / 1024 )) MiB$goal"
done
printf 'subset benchmark: %d customers, %d orders, %d order lines, %d cores, load %s, median of %d rounds\n%s\n' \
  "$CUSTOMERS" "$ORDERS" "$LINES" "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)" "$RUNS" "$report"
