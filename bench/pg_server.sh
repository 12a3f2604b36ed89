# Sourced by the PostgreSQL benchmarks: a work directory, the server of PEVRAX_TEST_PG_URL or a
# throwaway one started with scripts/testenv, the benchmark program BENCH_TARGET built into
# BUILD (default build/), and `admin` to run one statement as the superuser. Sets `work`,
# `bench`, `base` (URL without password; PGPASSWORD is exported) and `full` (with it).
# `cleanup` stops what was started; callers chain their own clean-up before it in their trap.
BUILD=${BUILD:-build}

work=$(mktemp -d /tmp/pevrax-bench.XXXXXX)
started_env=""
cleanup() {
  if [ -n "$started_env" ]; then scripts/testenv stop "$work/env" >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

if [ -z "${PEVRAX_TEST_PG_URL:-}" ]; then
  mkdir -p "$work/env"
  scripts/testenv start "$work/env" pg >/dev/null
  started_env=1
  # shellcheck disable=SC1091
  source "$work/env/env"
fi

[ -f "$BUILD/build.ninja" ] || cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" --target "$BENCH_TARGET" >/dev/null
bench=$BUILD/bench/$BENCH_TARGET

# The raw programs get the password the way the engine passes it: in the environment.
export PGPASSWORD=$PEVRAX_TEST_PG_PASSWORD
base="postgres://$PEVRAX_TEST_PG_USER@$PEVRAX_TEST_PG_HOST:$PEVRAX_TEST_PG_PORT"
full="postgres://$PEVRAX_TEST_PG_USER:$PEVRAX_TEST_PG_PASSWORD@$PEVRAX_TEST_PG_HOST:$PEVRAX_TEST_PG_PORT"
admin() { PGOPTIONS="-c client_min_messages=warning" psql -X -w -q -d "$base/postgres?sslmode=disable" -v ON_ERROR_STOP=1 -c "$1" >/dev/null; }
