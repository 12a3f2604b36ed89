#!/usr/bin/env bash
# Times the engine's Dump and Restore of a pgbench database against pg_dump -Fd -j N and
# pg_restore -j N run directly with the same arguments, in one run, and prints the ratios.
# The wrapper adds one process start and a poll loop, so the ratios should be about 1.
#
#   bench/engine_dump_restore.sh            scale 20, 4 jobs, 3 rounds
#   SCALE=50 JOBS=8 ROUNDS=5 bench/engine_dump_restore.sh
#
# Uses the server of PEVRAX_TEST_PG_URL when set (as scripts/testenv writes it), else starts
# a throwaway one with scripts/testenv. BUILD names the build directory (default build/).
set -euo pipefail
cd "$(dirname "$0")/.."

SCALE=${SCALE:-20}
JOBS=${JOBS:-4}
ROUNDS=${ROUNDS:-3}
BENCH_TARGET=pevrax_engine_bench
# shellcheck source=bench/pg_server.sh
source bench/pg_server.sh
src=bench_src_$$
dst=bench_dst_$$
drop_all() { admin "DROP DATABASE IF EXISTS $src" || true; admin "DROP DATABASE IF EXISTS $dst" || true; }
trap 'drop_all; cleanup' EXIT INT TERM

echo "generating pgbench database at scale $SCALE ..."
admin "CREATE DATABASE $src"
pgbench -i -q -s "$SCALE" "$base/$src?sslmode=disable" >/dev/null 2>&1
size=$(psql -X -w -tA -d "$base/$src?sslmode=disable" -c "SELECT pg_size_pretty(pg_database_size(current_database()))")
echo "database size $size, $JOBS jobs, $ROUNDS rounds"

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
fresh_dst() { admin "DROP DATABASE IF EXISTS $dst"; admin "CREATE DATABASE $dst"; }

raw_dump=() raw_restore=() our_dump=() our_restore=()
run_raw() {
  rm -rf "$work/dump"
  local t0 t1 t2
  t0=$(now)
  pg_dump -w -d "$base/$src?sslmode=disable" "-j$JOBS" -Fd -f "$work/dump"
  t1=$(now)
  fresh_dst
  t2=$(now)
  pg_restore -w -d "$base/$dst?sslmode=disable" "-j$JOBS" -Fd --clean --if-exists --no-owner \
    --no-privileges -- "$work/dump"
  raw_dump+=("$(elapsed "$t0" "$t1")")
  raw_restore+=("$(elapsed "$t2" "$(now)")")
}
run_ours() {
  rm -rf "$work/dump"
  local t0 t1 t2
  t0=$(now)
  "$bench" dump postgres "$full/$src?sslmode=disable" "$work/dump" "$JOBS"
  t1=$(now)
  fresh_dst
  t2=$(now)
  "$bench" restore postgres "$full/$dst?sslmode=disable" "$work/dump" "$JOBS"
  our_dump+=("$(elapsed "$t0" "$t1")")
  our_restore+=("$(elapsed "$t2" "$(now)")")
}

# Alternating order, so a warm cache or a busy machine favours neither side.
for ((i = 0; i < ROUNDS; i++)); do
  if ((i % 2 == 0)); then run_raw; run_ours; else run_ours; run_raw; fi
done

median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
rd=$(median "${raw_dump[@]}") rr=$(median "${raw_restore[@]}")
od=$(median "${our_dump[@]}") or=$(median "${our_restore[@]}")

printf '\n%-8s %12s %12s %8s\n' "" "pg tools (s)" "pevrax (s)" "ratio"
printf '%-8s %12.3f %12.3f %8.3f\n' dump "$rd" "$od" "$(ratio "$od" "$rd")"
printf '%-8s %12.3f %12.3f %8.3f\n' restore "$rr" "$or" "$(ratio "$or" "$rr")"
echo "(medians of $ROUNDS rounds; each round: raw: ${raw_dump[*]} / ${raw_restore[*]}; pevrax: ${our_dump[*]} / ${our_restore[*]})"
