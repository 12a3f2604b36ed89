#!/usr/bin/env bash
# Subset benchmark: `pevrax subset` against the PostgreSQL tools alone, in one run on one
# generated database.
#
#   bench/subset.sh
#
# It starts its own PostgreSQL server (scripts/testenv) and generates customers, orders and
# order lines (random words, amounts, times; BENCH_LINES lines, 1.2M by default). Then, for
# roots covering 1% and 10% of the customers with their orders and lines (--with-dependents),
# it times
#   tools:  pg_dump --schema-only, then per table psql -c "COPY (SELECT ... WHERE key IN
#           (...)) TO STDOUT" over the same key sets in chunks of 64 KiB, as pevrax writes them
#           (the key sets are read beforehand and not timed)
#   pevrax: pevrax subset
# and prints the times, the ratio (goal: within 1.3x) and pevrax's peak memory, which should
# grow with the number of selected keys, not with the size of the rows. Best of BENCH_RUNS.
#
# Environment:
#   PEVRAX_BIN    the executable (default build/pevrax)
#   BENCH_LINES   order lines to generate (default 1200000; customers are a twelfth of it)
#   BENCH_RUNS    runs per step (default 3)
#   BENCH_KEEP    set to 1 to keep the work directory
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BIN=${PEVRAX_BIN:-$ROOT/build/pevrax}
LINES=${BENCH_LINES:-1200000}
RUNS=${BENCH_RUNS:-3}
CUSTOMERS=$(( LINES / 12 ))
ORDERS=$(( LINES / 3 ))

[ -x "$BIN" ] || { echo "subset bench: $BIN not found; build it first (make build)" >&2; exit 1; }
for tool in pg_dump psql createdb python3; do
  command -v "$tool" >/dev/null || { echo "subset bench: $tool not found" >&2; exit 1; }
done

# shellcheck source=bench/pg_home.sh
source "$ROOT/bench/pg_home.sh"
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

# Runs a command and prints its wall time and the peak resident memory of the largest process.
timed() {
  python3 - "$@" <<'PY'
import resource, subprocess, sys, time
start = time.monotonic()
rc = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
took = time.monotonic() - start
if rc != 0:
    sys.exit(f"subset bench: {sys.argv[1]} failed with {rc}")
print(f"{took:.3f} {resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss}")
PY
}

# Groups key lines into IN lists of about 64 KiB of text each.
chunks() { awk -v max=65536 '{ if (n > 0 && len + length($0) + 2 > max) { print s; s = ""; n = 0; len = 0 }
  s = s (n ? ", " : "") $0; n++; len += length($0) + 2 } END { if (n) print s }'; }

baseline() {  # keys directory
  local dir=$1
  pg_dump -w -d bench_src --no-owner --no-privileges --schema-only
  while IFS= read -r list; do
    psql -X -w -d "$URL" -v ON_ERROR_STOP=1 -c "COPY (SELECT id, name, email, city, created_at
      FROM customers WHERE id IN ($list)) TO STDOUT"
  done < "$dir/customers"
  while IFS= read -r list; do
    psql -X -w -d "$URL" -v ON_ERROR_STOP=1 -c "COPY (SELECT id, customer_id, status, note,
      ordered_at FROM orders WHERE id IN ($list)) TO STDOUT"
  done < "$dir/orders"
  while IFS= read -r list; do
    psql -X -w -d "$URL" -v ON_ERROR_STOP=1 -c "COPY (SELECT order_id, line_no, product,
      quantity, price FROM order_lines WHERE (order_id, line_no) IN ($list)) TO STDOUT"
  done < "$dir/lines"
}
export -f baseline
export URL

report=""
for pct in 1 10; do
  n=$(( CUSTOMERS * pct / 100 ))
  keys=$WORK/keys$pct
  mkdir -p "$keys"
  sql -At -c "SELECT id FROM customers WHERE id <= $n" | chunks > "$keys/customers"
  sql -At -c "SELECT id FROM orders WHERE customer_id <= $n" | chunks > "$keys/orders"
  sql -At -c "SELECT '(' || l.order_id || ', ' || l.line_no || ')' FROM order_lines l
              JOIN orders o ON o.id = l.order_id WHERE o.customer_id <= $n" | chunks > "$keys/lines"
  best_tools="" best_pevrax="" mem=""
  log "roots on $pct% of the customers ($RUNS rounds)..."
  for (( round = 0; round < RUNS; round++ )); do
    read -r t _ < <(timed bash -c "baseline $keys > $WORK/baseline.sql")
    read -r p m < <(timed "$BIN" --quiet subset bench --root customers --filter "id <= $n" \
      --with-dependents --output "$WORK/subset.sql")
    if [ -z "$best_tools" ] || (( $(echo "$t < $best_tools" | bc -l) )); then best_tools=$t; fi
    if [ -z "$best_pevrax" ] || (( $(echo "$p < $best_pevrax" | bc -l) )); then best_pevrax=$p; fi
    mem=$m
  done
  rows=$(grep -c . "$WORK/subset.sql" || true)
  report+=$(printf '\n%3d%% of customers: tools %7.2f s, pevrax subset %7.2f s, %.2fx (goal 1.3x), pevrax peak %d MB, script %d lines' \
    "$pct" "$best_tools" "$best_pevrax" "$(echo "$best_pevrax / $best_tools" | bc -l)" \
    $(( mem / 1024 )) "$rows")
done
printf 'subset benchmark: %d customers, %d orders, %d order lines, %d cores, best of %d%s\n' \
  "$CUSTOMERS" "$ORDERS" "$LINES" "$(nproc)" "$RUNS" "$report"
