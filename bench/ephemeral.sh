#!/usr/bin/env bash
# Ephemeral-run benchmark: `pevrax ephemeral` against the same steps done by hand on the same
# engine, in one run.
#
#   bench/ephemeral.sh
#
# It starts its own PostgreSQL server (scripts/testenv) and a Docker-compatible engine
# (podman's API service with a postgres:15 image made from this machine's PostgreSQL,
# scripts/testenv-docker), fills a source database with about BENCH_SIZE_MB of rows and builds
# one snapshot of it. Then, taking turns for BENCH_RUNS rounds, it times
#   pevrax ephemeral bench --fast
#   by hand: create and start the container (Engine API over curl), wait until psql logs in
#            (polling every 50 ms), unzip the archive, pg_restore, psql with the sanitize
#            query, pg_dump, zip, stop and remove the container with its volumes
# and prints the median and the range of each, and the ratio of the medians.
# The goal: within 1.15x of the steps by hand.
#
# Environment:
#   PEVRAX_BIN      the executable (default build/pevrax)
#   BENCH_SIZE_MB   database size to generate (default 50)
#   BENCH_RUNS      runs of each (default 5)
#   BENCH_JOBS      dump and restore jobs (default 2)
#   BENCH_KEEP      set to 1 to keep the work directory
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BIN=${PEVRAX_BIN:-$ROOT/build/pevrax}
SIZE_MB=${BENCH_SIZE_MB:-50}
RUNS=${BENCH_RUNS:-5}
JOBS=${BENCH_JOBS:-2}

[ -x "$BIN" ] || { echo "ephemeral bench: $BIN not found; build it first (make build)" >&2; exit 1; }
for tool in pg_dump pg_restore psql createdb zip unzip curl python3 podman; do
  command -v "$tool" >/dev/null || { echo "ephemeral bench: $tool not found (scripts/setup)" >&2; exit 1; }
done

# shellcheck source=bench/pg_home.sh
source "$ROOT/bench/pg_home.sh"
trap '"$ROOT/scripts/testenv-docker" stop "$WORK/engine" >/dev/null 2>&1 || true; cleanup' EXIT

url() { echo "postgres://$PGUSER:$PGPASSWORD@$PGHOST:$PGPORT/$1?sslmode=disable"; }
sql() { psql -X -w -q -v ON_ERROR_STOP=1 -d "$1" -c "$2" </dev/null; }

log "starting the container engine..."
mkdir -p "$WORK/engine"
"$ROOT/scripts/testenv-docker" start "$WORK/engine" >/dev/null
# shellcheck disable=SC1091
source "$WORK/engine/docker/env"
export DOCKER_HOST=$PEVRAX_TEST_DOCKER_HOST
SOCK=${DOCKER_HOST#unix://}
IMAGE=$PEVRAX_TEST_DOCKER_IMAGE
api() { curl -sS --fail --unix-socket "$SOCK" "$@"; }

log "generating about ${SIZE_MB} MB of rows..."
ROWS=$(( SIZE_MB * 7000 ))
createdb -w bench_src
sql bench_src "
  CREATE TABLE customers (id bigint PRIMARY KEY, name text, email text, city text,
                          balance numeric(12,2), created_at timestamptz);
  CREATE TABLE orders (id bigint PRIMARY KEY, customer_id bigint REFERENCES customers,
                       status text, amount numeric(12,2), note text, ordered_at timestamptz);
  INSERT INTO customers SELECT g, md5(random()::text), md5(random()::text) || '@example.com',
         substr(md5(random()::text), 1, 8), round((random() * 100000)::numeric, 2),
         now() - random() * interval '3000 days'
    FROM generate_series(1, $(( ROWS / 4 ))) g;
  INSERT INTO orders SELECT g, 1 + (g % $(( ROWS / 4 ))),
         (ARRAY['new','paid','shipped'])[1 + (random() * 2)::int],
         round((random() * 5000)::numeric, 2), md5(random()::text) || md5(random()::text),
         now() - random() * interval '2000 days'
    FROM generate_series(1, $ROWS) g;
  CREATE INDEX orders_customer ON orders (customer_id);"
sql bench_src "VACUUM ANALYZE"
DB_SIZE=$(psql -X -w -At -d bench_src -c "SELECT pg_size_pretty(pg_database_size('bench_src'))" </dev/null)
log "database: $DB_SIZE"

QUERY=$WORK/sanitize.sql
echo "UPDATE customers SET email = 'user' || id || '@example.invalid', name = 'customer ' || id;" >"$QUERY"
PASSWORD=bench-$RANDOM$RANDOM

fresh_home
export PEVRAX_DOCKER__PASSWORD=$PASSWORD DOCKER_HOST
pevrax() { "$BIN" --quiet "$@"; }
pevrax targets add --name bench --src-url "$(url bench_src)" --sanitize-query-file "$QUERY" \
  --dump-jobs "$JOBS" --restore-jobs "$JOBS" --no-verify >/dev/null
pevrax build bench --no-push >/dev/null
ARCHIVE=$(find "$HOME/.pevrax/bench" -name '*.zip' | head -1)

ephemeral() { pevrax ephemeral bench --fast >/dev/null; }

HAND=$WORK/hand
by_hand() {
  rm -rf "$HAND" && mkdir -p "$HAND"
  local id port curl_body
  curl_body=$(python3 -c 'import json,sys; print(json.dumps({"Image": sys.argv[1],
    "Env": ["POSTGRES_DB=pevrax_ephemeral", "POSTGRES_USER=postgres", "POSTGRES_PASSWORD=" + sys.argv[2]],
    "ExposedPorts": {"5432/tcp": {}},
    "HostConfig": {"PortBindings": {"5432/tcp": [{"HostIp": "127.0.0.1", "HostPort": ""}]}}}))' \
    "$IMAGE" "$PASSWORD")
  id=$(api -X POST -H 'Content-Type: application/json' -d "$curl_body" \
    "http://d/v1.41/containers/create" | python3 -c 'import json,sys; print(json.load(sys.stdin)["Id"])')
  api -X POST "http://d/v1.41/containers/$id/start" >/dev/null
  port=$(api "http://d/v1.41/containers/$id/json" | python3 -c 'import json,sys;
print(json.load(sys.stdin)["NetworkSettings"]["Ports"]["5432/tcp"][0]["HostPort"])')
  local c="postgres://postgres:$PASSWORD@127.0.0.1:$port/pevrax_ephemeral?sslmode=disable"
  until psql -X -w -q -d "$c" -c 'SELECT 1' >/dev/null 2>&1; do sleep 0.05; done
  unzip -q "$ARCHIVE" -d "$HAND/restore"
  pg_restore -w -d "$c" "-j$JOBS" -Fd --no-owner --no-privileges -- "$HAND/restore"
  psql -X -w -q -d "$c" -v ON_ERROR_STOP=1 -1 -f "$QUERY" >/dev/null
  pg_dump -w -d "$c" "-j$JOBS" -Fd -f "$HAND/dump"
  (cd "$HAND/dump" && zip -qr "$HAND/out.san.zip" .)
  api -X POST "http://d/v1.41/containers/$id/stop?t=10" >/dev/null || true
  api -X DELETE "http://d/v1.41/containers/$id?v=1&force=1" >/dev/null
}

declare -A TIMES
measure() {
  local name=$1 start end
  sync
  start=$EPOCHREALTIME
  "$name"
  end=$EPOCHREALTIME
  TIMES[$name]="${TIMES[$name]:-} $(echo "$end - $start" | bc -l)"
}

log "pevrax ephemeral and the steps by hand ($RUNS rounds)..."
for (( round = 0; round < RUNS; round++ )); do
  measure ephemeral
  measure by_hand
done
# Nothing of either may be left at the engine.
LEFT=$(api "http://d/v1.41/containers/json?all=1" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')
[ "$LEFT" = 0 ] || { echo "ephemeral bench: $LEFT containers left at the engine" >&2; exit 1; }

python3 - "${TIMES[ephemeral]}" "${TIMES[by_hand]}" "$DB_SIZE" "$(stat -c %s "$ARCHIVE")" "$RUNS" <<'EOF'
import statistics, sys
eph = [float(x) for x in sys.argv[1].split()]
hand = [float(x) for x in sys.argv[2].split()]
size, archive, runs = sys.argv[3], int(sys.argv[4]), sys.argv[5]
def line(name, xs):
    return f"  {name:<18} median {statistics.median(xs):6.2f} s   min-max {min(xs):.2f}-{max(xs):.2f} s"
print(f"\nephemeral benchmark: database {size}, archive {archive // 1000000} MB, {runs} runs each")
print(line("pevrax ephemeral", eph))
print(line("by hand", hand))
print(f"  ratio {statistics.median(eph) / statistics.median(hand):.2f}x of the steps by hand (goal 1.15x)")
EOF
