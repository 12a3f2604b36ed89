#!/usr/bin/env bash
# Agent benchmark: `pevrax serve` as an agent of the stand-in hosted service on loopback.
#
#   bench/agent.sh
#
# It starts its own PostgreSQL (scripts/testenv) and stand-in (scripts/testenv-cloud), a
# `pevrax serve` registered as an agent in a throw-away HOME, and while wrk keeps
# BENCH_CONNS connections on GET /api/v1/health it measures:
#   - command frame to "running" acknowledgement over BENCH_COMMANDS "status.report" commands;
#   - command frame to the busy answer over BENCH_BUSY commands while a build runs (its
#     source table is locked, so the build waits);
#   - dropped connection to the new "heartbeat" frame for BENCH_RECONNECTS drops over ws and
#     over wss; the back-off the agent logged is subtracted;
#   - serve's peak memory (VmHWM) before and after;
#   - BENCH_FAST_RECONNECTS drops over ws and wss of the channel alone, without the back-off
#     (pevrax_agent_reconnect_bench, built here), with its memory before and after.
# Goals: p99 under 50 ms for both command latencies, reconnects under 100 ms beyond the
# back-off, peak memory flat.
#
# Environment: PEVRAX_BIN (default build/pevrax), BENCH_COMMANDS (1000), BENCH_BUSY (10000),
# BENCH_RECONNECTS (5; the back-off doubles from 1 s, so 5 drops take about 31 s per scheme),
# BENCH_FAST_RECONNECTS (1000), BENCH_CONNS (200), BENCH_KEEP=1 keeps the work directory.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BIN=${PEVRAX_BIN:-$ROOT/build/pevrax}
COMMANDS=${BENCH_COMMANDS:-1000}
BUSY=${BENCH_BUSY:-10000}
FAST_RECONNECTS=${BENCH_FAST_RECONNECTS:-1000}
RECONNECTS=${BENCH_RECONNECTS:-5}
CONNS=${BENCH_CONNS:-200}
[ -x "$BIN" ] || { echo "agent bench: $BIN not found; build it first (make build)" >&2; exit 1; }
for tool in wrk curl psql node; do
  command -v "$tool" >/dev/null || { echo "agent bench: $tool not found (scripts/setup)" >&2; exit 1; }
done

BUILD=${BUILD:-$ROOT/build}
[ -f "$BUILD/build.ninja" ] || { echo "agent bench: $BUILD is not configured (scripts/build)" >&2; exit 1; }
cmake --build "$BUILD" --target pevrax_agent_reconnect_bench >/dev/null
RECONNECT_BENCH=$BUILD/bench/pevrax_agent_reconnect_bench

WORK=$(mktemp -d /tmp/pevrax-agentbench-XXXXXX)
chmod 755 "$WORK"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  "$ROOT/scripts/testenv" stop "$WORK/servers" >/dev/null 2>&1 || true
  "$ROOT/scripts/testenv-cloud" stop "$WORK/servers" >/dev/null 2>&1 || true
  if [ "${BENCH_KEEP:-0}" = 1 ]; then echo "kept $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
log() { printf '%s\n' "$*" >&2; }

mkdir -p "$WORK/servers" "$WORK/home"
log "starting PostgreSQL and the stand-in..."
"$ROOT/scripts/testenv" start "$WORK/servers" pg >/dev/null
"$ROOT/scripts/testenv-cloud" start "$WORK/servers" >/dev/null
# shellcheck disable=SC1091
source "$WORK/servers/env"
# shellcheck disable=SC1091
source "$WORK/servers/cloud/env"
export PGHOST=$PEVRAX_TEST_PG_HOST PGPORT=$PEVRAX_TEST_PG_PORT PGUSER=$PEVRAX_TEST_PG_USER
export PGPASSWORD=$PEVRAX_TEST_PG_PASSWORD
psql -X -w -q -d postgres -c "CREATE DATABASE bench_src" </dev/null
psql -X -w -q -d bench_src -c "CREATE TABLE t AS SELECT g AS id FROM generate_series(1, 1000) g" </dev/null
SRC="postgres://$PGUSER:$PGPASSWORD@$PGHOST:$PGPORT/bench_src?sslmode=disable"

export HOME=$WORK/home TMPDIR=$WORK SSL_CERT_FILE=$PEVRAX_TEST_CLOUD_CA_FILE
"$BIN" --quiet config init >/dev/null
"$BIN" --quiet targets add --name app --src-url "$SRC" >/dev/null

account() { # a fresh account; prints its base URL and key
  curl -fsS -X POST "$PEVRAX_TEST_CLOUD_URL/t/$1/_test/reset" |
    node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>{const j=JSON.parse(s);console.log(j.url, j.https_url, j.api_key)})'
}
register() { # base key -> agent id
  curl -fsS -X POST "$1/api/v1/agents/register" -H "X-API-Key: $2" -H 'Content-Type: application/json' \
    -d '{"name":"bench","version":"bench"}' | node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>console.log(JSON.parse(s).data.id))'
}
PORT=$((20000 + RANDOM % 20000))
start_serve() { # cloud URL, key, agent, name of the log
  SERVE_LOG=$WORK/serve-$4.log
  PEVRAX_CLOUD__URL=$1 PEVRAX_CLOUD__API_KEY=$2 PEVRAX_CLOUD__AGENT_ID=$3 \
    "$BIN" serve --port "$PORT" >"$WORK/serve.out" 2>"$SERVE_LOG" &
  SERVE=$!
  PIDS+=("$SERVE")
  for _ in $(seq 100); do curl -fs "http://127.0.0.1:$PORT/api/v1/health" >/dev/null && break; sleep 0.1; done
}
peak() { awk '/VmHWM/ {print $2 " kB"}' "/proc/$SERVE/status"; }

read -r URL HTTPS KEY < <(account "bench-$$")
AGENT=$(register "$URL" "$KEY")
start_serve "$URL" "$KEY" "$AGENT" commands
log "peak memory at start: $(peak)"
wrk -t2 -c"$CONNS" -d600s "http://127.0.0.1:$PORT/api/v1/health" >"$WORK/wrk.out" 2>&1 &
WRK=$!
PIDS+=("$WRK")
sleep 1
node "$ROOT/bench/agent_bench.mjs" latency "$URL" "$COMMANDS"
log "peak memory under wrk after $COMMANDS commands: $(peak)"

# A build that waits on a locked table keeps the agent busy.
psql -X -w -q -d bench_src -c "BEGIN; LOCK TABLE t IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(3600)" </dev/null \
  >/dev/null 2>"$WORK/lock.err" &
PIDS+=("$!")
sleep 1
node -e '
  fetch(process.argv[1] + "/_test/ws/command", {method: "POST", headers: {"Content-Type": "application/json"},
    body: JSON.stringify({action: "snapshot.build", params: {target_name: "app"}})}).then(r => r.json()).then(() => {})' "$URL"
sleep 1
node "$ROOT/bench/agent_bench.mjs" busy "$URL" "$BUSY"
log "peak memory after $BUSY busy answers: $(peak)"
kill "$WRK" 2>/dev/null || true
psql -X -w -q -d postgres -c "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE query LIKE '%pg_sleep(3600)%' AND pid <> pg_backend_pid()" >/dev/null </dev/null

backoff_sum() { grep -o 'backoff=[0-9]*s' "$SERVE_LOG" | tr -dc '0-9\n' | awk '{s+=$1} END {print s+0}'; }
for scheme in ws wss; do
  base=$URL
  [ "$scheme" = wss ] && base=$HTTPS
  kill -INT "$SERVE"; wait "$SERVE" 2>/dev/null || true
  read -r URL2 HTTPS2 KEY2 < <(account "bench-$scheme-$$")
  [ "$scheme" = wss ] && base=$HTTPS2 || base=$URL2
  AGENT2=$(register "$URL2" "$KEY2")
  start_serve "$base" "$KEY2" "$AGENT2" "$scheme"
  sleep 1
  node "$ROOT/bench/agent_bench.mjs" reconnect "$URL2" "$RECONNECTS" | tee "$WORK/reconnect-$scheme.out"
  total=$(awk '{s+=$3} END {print s}' "$WORK/reconnect-$scheme.out")
  echo "$scheme: $RECONNECTS reconnects, $(awk -v t="$total" -v b="$(backoff_sum)" -v n="$RECONNECTS" 'BEGIN {printf "%.1f", (t - b*1000)/n}') ms each beyond the back-off"
  log "peak memory after the $scheme reconnects: $(peak)"
done
kill -INT "$SERVE"; wait "$SERVE" 2>/dev/null || true

log "the channel alone, $FAST_RECONNECTS reconnects per scheme without the back-off..."
"$RECONNECT_BENCH" "$FAST_RECONNECTS"
