#!/usr/bin/env bash
# Times the schema read of introspection against psql running the same three catalog
# statements, on a generated schema of TABLES tables with 20 columns each and a foreign key
# from every table to the one before it, in one run; prints the ratio (goal: within 1.5x).
# It also reads a schema a tenth of the size, to show that the number of statements sent
# for the schema does not grow with the number of tables.
#
#   bench/introspect.sh                  1000 tables, 5 rounds
#   TABLES=2000 ROUNDS=3 bench/introspect.sh
#
# Uses the server of PEVRAX_TEST_PG_URL when set (as scripts/testenv writes it), else starts
# a throwaway one with scripts/testenv. BUILD names the build directory (default build/).
set -euo pipefail
cd "$(dirname "$0")/.."

TABLES=${TABLES:-1000}
ROUNDS=${ROUNDS:-5}
BENCH_TARGET=pevrax_introspect_bench
# shellcheck source=bench/pg_server.sh
source bench/pg_server.sh
big=bench_schema_big_$$
small=bench_schema_small_$$
drop_all() { admin "DROP DATABASE IF EXISTS $big" || true; admin "DROP DATABASE IF EXISTS $small" || true; }
trap 'drop_all; cleanup' EXIT INT TERM

# n tables t1..tn of 20 columns; t(i) refers to t(i-1) through a two-column foreign key.
generate() {
  local db=$1 n=$2
  admin "CREATE DATABASE $db"
  awk -v n="$n" 'BEGIN {
    for (i = 1; i <= n; i++) {
      printf "CREATE TABLE t%d (id int, part int, ", i
      for (c = 1; c <= 16; c++) printf "c%d %s, ", c, (c % 2 ? "text" : "varchar(40)")
      printf "ref_id int, ref_part int, PRIMARY KEY (id, part)"
      if (i > 1) printf ", FOREIGN KEY (ref_id, ref_part) REFERENCES t%d (id, part)", i - 1
      print ");"
    }
  }' | psql -X -w -q -d "$base/$db?sslmode=disable" -v ON_ERROR_STOP=1 >/dev/null
  psql -X -w -q -d "$base/$db?sslmode=disable" -c "ANALYZE" >/dev/null
}

echo "generating $TABLES tables of 20 columns ..."
generate "$big" "$TABLES"
generate "$small" $((TABLES / 10 > 0 ? TABLES / 10 : 1))

"$bench" --sql "$work"
now() { date +%s.%N; }
raw=()
for _ in $(seq "$ROUNDS"); do
  t0=$(now)
  for f in 1 2 3; do
    psql -X -w -q -tA -d "$base/$big?sslmode=disable" -f "$work/$f.sql" >/dev/null
  done
  t1=$(now)
  raw+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')")
done
raw_median=$(printf '%s\n' "${raw[@]}" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')

ours=$("$bench" "$full/$big?sslmode=disable" "$ROUNDS")
ours_small=$("$bench" "$full/$small?sslmode=disable" "$ROUNDS")
ours_s=$(echo "$ours" | sed 's/.*seconds=\([0-9.]*\).*/\1/')
stmts=$(echo "$ours" | sed 's/.*statements=\([0-9]*\).*/\1/')
stmts_small=$(echo "$ours_small" | sed 's/.*statements=\([0-9]*\).*/\1/')

echo "psql, same statements: ${raw_median}s (median of $ROUNDS)"
echo "introspection:         ${ours_s}s ($ours)"
echo "smaller schema:        $ours_small"
awk -v a="$ours_s" -v b="$raw_median" 'BEGIN { r = a / b; printf "ratio %.2f (goal <= 1.50): %s\n", r, (r <= 1.5 ? "ok" : "over") }'
if [ "$stmts" = "$stmts_small" ]; then
  echo "statements per schema read: $stmts for both sizes: ok"
else
  echo "statements per schema read: $stmts_small for the small schema, $stmts for the large: grows"
fi
