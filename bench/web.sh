#!/usr/bin/env bash
# Web server benchmark: `pevrax serve` under wrk on loopback.
#
#   bench/web.sh
#
# It starts its own PostgreSQL server (scripts/testenv) and a `pevrax serve` in a throw-away
# HOME with BENCH_TARGETS targets, opens BENCH_STREAMS event streams (each follows a run that
# stays "running", so every stream stays open) and starts builds of a generated database one
# after the other for the whole run. Then, in one run, it loads GET /api/v1/health and
# GET /api/v1/targets with wrk, BENCH_CONNS connections each for BENCH_SECONDS, and prints
# requests per second, p50/p99 latency and errors for both, the targets-to-health ratio, and
# the peak memory of serve before and after the load.
# The goals: no errors, targets p99 under 100 ms, targets at least half as fast as health,
# and a peak memory that does not grow with the number of requests served.
#
# Then BENCH_ROUNDS rounds of mixed load of BENCH_ROUND_SECONDS each, everything at once: wrk
# on the target list and on health (a quarter of the connections, new ones all the time),
# event streams opened and dropped, targets created, read and deleted, the builds going on.
# After each round it prints serve's resident memory (VmRSS) and threads; the verdict
# compares the highest of the last three rounds with round 3 (after the warm-up): flat when
# it grew by at most 15%. The allocator's own settings (MALLOC_ARENA_MAX and the like) are
# cleared for serve, so the figures are what serve does by itself.
#
# Environment:
#   PEVRAX_BIN      the executable (default build/pevrax)
#   BENCH_TARGETS   targets in the store (default 100)
#   BENCH_STREAMS   open event streams (default 50)
#   BENCH_CONNS     wrk connections (default 200)
#   BENCH_SECONDS   seconds per wrk run (default 10)
#   BENCH_ROUNDS    rounds of mixed load (default 11; 0: none)
#   BENCH_ROUND_SECONDS  seconds per round (default 5)
#   BENCH_KEEP      set to 1 to keep the work directory
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BIN=${PEVRAX_BIN:-$ROOT/build/pevrax}
TARGETS=${BENCH_TARGETS:-100}
STREAMS=${BENCH_STREAMS:-50}
CONNS=${BENCH_CONNS:-200}
SECONDS_PER_RUN=${BENCH_SECONDS:-10}
ROUNDS=${BENCH_ROUNDS:-11}
ROUND_SECONDS=${BENCH_ROUND_SECONDS:-5}

[ -x "$BIN" ] || { echo "web bench: $BIN not found; build it first (make build)" >&2; exit 1; }
[ "$ROUNDS" -eq 0 ] || [ "$ROUNDS" -ge 4 ] ||
  { echo "web bench: BENCH_ROUNDS must be 0 or at least 4" >&2; exit 1; }
for tool in wrk curl sqlite3 psql bc; do
  command -v "$tool" >/dev/null || { echo "web bench: $tool not found (scripts/setup)" >&2; exit 1; }
done

WORK=$(mktemp -d /tmp/pevrax-webbench-XXXXXX)
chmod 755 "$WORK"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  "$ROOT/scripts/testenv" stop "$WORK/servers" >/dev/null 2>&1 || true
  if [ "${BENCH_KEEP:-0}" = 1 ]; then echo "kept $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
log() { printf '%s\n' "$*" >&2; }

mkdir -p "$WORK/servers" "$WORK/home"
log "starting PostgreSQL..."
"$ROOT/scripts/testenv" start "$WORK/servers" pg >/dev/null
# shellcheck disable=SC1091
source "$WORK/servers/env"
export PGHOST=$PEVRAX_TEST_PG_HOST PGPORT=$PEVRAX_TEST_PG_PORT PGUSER=$PEVRAX_TEST_PG_USER
export PGPASSWORD=$PEVRAX_TEST_PG_PASSWORD
psql -X -w -q -d postgres -c "CREATE DATABASE bench_src" </dev/null
psql -X -w -q -d bench_src -c "CREATE TABLE t AS SELECT g AS id, md5(g::text) AS v
                                FROM generate_series(1, 200000) g" </dev/null
SRC="postgres://$PGUSER:$PGPASSWORD@$PGHOST:$PGPORT/bench_src?sslmode=disable"

export HOME=$WORK/home
unset MALLOC_ARENA_MAX MALLOC_ARENA_TEST MALLOC_TRIM_THRESHOLD_ GLIBC_TUNABLES
"$BIN" config init >/dev/null
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$BIN" serve --port "$PORT" >"$WORK/serve.out" 2>"$WORK/serve.err" &
SERVE=$!
PIDS+=("$SERVE")
API="http://127.0.0.1:$PORT/api/v1"
for _ in $(seq 100); do curl -fs "$API/health" >/dev/null && break; sleep 0.1; done

log "creating $TARGETS targets..."
for i in $(seq "$TARGETS"); do
  curl -fs -XPOST "$API/targets" -H 'Content-Type: application/json' \
    -d "{\"name\":\"t$i\",\"src_url\":\"$SRC\",\"dst_url\":\"postgres://app:pw@127.0.0.1:1/d$i\"}" \
    >/dev/null
done
BUILD_ID=$(curl -fs "$API/targets" | python3 -c 'import json,sys; print(json.load(sys.stdin)["data"][0]["id"])')
RUN_ID=$(python3 -c 'import uuid; print(uuid.uuid4())')
sqlite3 "$HOME/.config/pevrax/pevrax.db" \
  "INSERT INTO ephemeral_runs (id, target_id, status, current_step)
   VALUES ('$RUN_ID', '$BUILD_ID', 'running', 'sanitize')"

log "opening $STREAMS event streams and starting builds..."
for _ in $(seq "$STREAMS"); do
  curl -sN "$API/ephemeral-runs/$RUN_ID/events" >/dev/null &
  PIDS+=("$!")
done
( while :; do curl -s -XPOST "$API/targets/$BUILD_ID/build" >/dev/null; done ) &
PIDS+=("$!")
sleep 1

peak() { awk '/VmHWM/ {print $2 " kB"}' "/proc/$SERVE/status"; }
BEFORE=$(peak)
run() {
  wrk -t4 -c"$CONNS" -d"${SECONDS_PER_RUN}s" --latency "$API/$1" >"$WORK/wrk-$1.txt"
  local rps p50 p99 errors
  rps=$(awk '/Requests\/sec/ {print $2}' "$WORK/wrk-$1.txt")
  p50=$(awk '$1 == "50%" {print $2}' "$WORK/wrk-$1.txt")
  p99=$(awk '$1 == "99%" {print $2}' "$WORK/wrk-$1.txt")
  errors=$(awk '/Socket errors|Non-2xx/ {print}' "$WORK/wrk-$1.txt" | tr '\n' ' ')
  printf '%-8s %10s req/s   p50 %-9s p99 %-9s errors: %s\n' "$1" "$rps" "$p50" "$p99" \
    "${errors:-none}"
  echo "$rps" >"$WORK/rps-$1"
}
run health
run targets
AFTER=$(peak)
python3 - "$WORK" <<'EOF'
import sys
w = sys.argv[1]
h = float(open(f"{w}/rps-health").read())
t = float(open(f"{w}/rps-targets").read())
print(f"targets/health ratio {t / h:.2f} (goal >= 0.50)")
EOF
echo "serve peak memory: $BEFORE before the load, $AFTER after"
BUILDS=$(grep -c 'path=/api/v1/targets/.*/build' "$WORK/serve.err" || true)
echo "builds finished during the run: $BUILDS"

[ "$ROUNDS" -gt 0 ] || exit 0
rss() { awk '/VmRSS/ {print $2}' "/proc/$SERVE/status"; }
threads() { awk '/Threads/ {print $2}' "/proc/$SERVE/status"; }
# One round of everything at once; returns when the round's time is up.
round() {
  local r=$1 end=$((SECONDS + ROUND_SECONDS)) bg=()
  wrk -t4 -c"$CONNS" -d"${ROUND_SECONDS}s" "$API/targets" >"$WORK/round-targets-$r.txt" &
  bg+=("$!")
  wrk -t2 -c$((CONNS / 4)) -d"${ROUND_SECONDS}s" -H 'Connection: close' "$API/health" \
    >"$WORK/round-health-$r.txt" &
  bg+=("$!")
  ( while [ "$SECONDS" -lt "$end" ]; do
      for _ in 1 2 3 4 5; do
        curl -sN --max-time 1 "$API/ephemeral-runs/$RUN_ID/events" >/dev/null || true &
      done
      wait
    done ) &
  bg+=("$!")
  ( n=0
    while [ "$SECONDS" -lt "$end" ]; do
      n=$((n + 1))
      id=$(curl -fs -XPOST "$API/targets" -H 'Content-Type: application/json' \
        -d "{\"name\":\"churn-$r-$n\",\"src_url\":\"$SRC\",\"row_limits\":{\"public.t\":$n}}" |
        python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["id"])') || continue
      curl -fs "$API/targets/$id" >/dev/null || true
      curl -fs -XDELETE "$API/targets/$id" >/dev/null || true
    done ) &
  bg+=("$!")
  wait "${bg[@]}" 2>/dev/null || true
}
log "running $ROUNDS rounds of mixed load, ${ROUND_SECONDS}s each..."
MEM=()
printf '%-6s %10s %8s %10s\n' round "rss MiB" threads "targets/s"
for r in $(seq "$ROUNDS"); do
  round "$r"
  sleep 1  # the round's connections end
  kb=$(rss)
  MEM+=("$kb")
  rps=$(awk '/Requests\/sec/ {print $2}' "$WORK/round-targets-$r.txt")
  printf '%-6s %10.1f %8s %10s\n' "$r" "$(echo "$kb / 1024" | bc -l)" "$(threads)" "${rps:-?}"
done
kill -0 "$SERVE" 2>/dev/null || { echo "memory verdict: serve died during the load"; exit 1; }
python3 - "${MEM[@]}" <<'EOF'
import sys
mem = [int(x) for x in sys.argv[1:]]
base, last = mem[2], max(mem[-3:])
growth = (last - base) / base * 100
word = "flat" if growth <= 15 else "GROWING"
print(f"memory verdict: {word} (highest of the last three rounds {last / 1024:.1f} MiB against "
      f"{base / 1024:.1f} MiB in round 3: {growth:+.0f}%, goal at most +15%)")
EOF
