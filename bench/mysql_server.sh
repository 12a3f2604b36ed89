# Sourced by the MariaDB benchmarks (ROOT and WORK set): WORK removed on exit unless
# BENCH_KEEP=1, the shared timing helpers, and a MariaDB server of its own with the raw
# programs' connection flags in CONN.
cleanup() {
  "$ROOT/scripts/testenv" stop "$WORK/servers" >/dev/null 2>&1 || true
  if [ "${BENCH_KEEP:-0}" = 1 ]; then echo "kept $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
log() { printf '%s\n' "$*" >&2; }
# shellcheck source=bench/snapshot_lib.sh
source "$ROOT/bench/snapshot_lib.sh"

mkdir -p "$WORK/servers"
log "starting MariaDB..."
"$ROOT/scripts/testenv" start "$WORK/servers" mysql >/dev/null
# shellcheck disable=SC1091
source "$WORK/servers/env"
unset MYSQL_HOST MYSQL_TCP_PORT MYSQL_UNIX_PORT
# The raw programs get the password as the engine passes it: in the environment.
export MYSQL_PWD=$PEVRAX_TEST_MYSQL_PASSWORD
CONN=(--host="$PEVRAX_TEST_MYSQL_HOST" --port="$PEVRAX_TEST_MYSQL_PORT" --protocol=TCP
      --user="$PEVRAX_TEST_MYSQL_USER")
