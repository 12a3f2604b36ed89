# Sourced by the benchmarks: a work directory removed on exit (kept with BENCH_KEEP=1), a
# PostgreSQL server of its own in it (scripts/testenv) with the PG* variables pointing at it,
# and fresh_home, which gives pevrax a HOME of its own there and runs `config init`.
# Expects ROOT (the repository) and BIN (the executable).

WORK=$(mktemp -d /tmp/pevrax-bench-XXXXXX)
# The server runs as the postgres user, which must reach its directory.
chmod 755 "$WORK"
cleanup() {
  "$ROOT/scripts/testenv" stop "$WORK/servers" >/dev/null 2>&1 || true
  if [ "${BENCH_KEEP:-0}" = 1 ]; then
    echo "kept $WORK"
  else
    rm -rf "$WORK"
  fi
}
trap cleanup EXIT

log() { printf '%s\n' "$*" >&2; }

mkdir -p "$WORK/servers"
log "starting PostgreSQL..."
"$ROOT/scripts/testenv" start "$WORK/servers" pg >/dev/null
# shellcheck disable=SC1091
source "$WORK/servers/env"
unset PGDATABASE PGSERVICE PGOPTIONS
export PGHOST=$PEVRAX_TEST_PG_HOST PGPORT=$PEVRAX_TEST_PG_PORT PGUSER=$PEVRAX_TEST_PG_USER
export PGPASSWORD=$PEVRAX_TEST_PG_PASSWORD

fresh_home() {
  export HOME=$WORK/home
  unset XDG_CONFIG_HOME
  for name in $(env | sed -n 's/^\(PEVRAX_[A-Z_]*\)=.*/\1/p'); do unset "$name"; done
  mkdir -p "$HOME"
  "$BIN" --quiet config init >/dev/null
}
