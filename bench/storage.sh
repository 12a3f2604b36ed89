#!/usr/bin/env bash
# Storage benchmark: `pevrax push` and `pevrax pull` of one large archive of random bytes to
# s3rver and to moto on loopback, against `aws s3 cp` of the same file to the same server,
# and a filesystem profile against `cp`. Each round times every command once, pevrax and
# its reference in turn (the order swaps every round), so a machine that slows down or
# speeds up during the run weighs on both alike. Prints each round, then per profile the
# median times and the median of the rounds' throughput ratios (reference time / pevrax
# time: at least 1.0 is the goal against aws; cp within 1.2x, a ratio of at least 0.83, for
# the filesystem), pevrax's peak memory (goal: under 64 MiB for any size) and the load
# average, then a verdict on the push ratios against aws on both servers and on the peak
# memory.
#
#   bench/storage.sh
#
# It starts its own PostgreSQL (scripts/testenv) for one tiny build, whose archive file is
# then replaced by the random bytes, and its own S3 servers (scripts/testenv-s3).
#
# Environment:
#   PEVRAX_BIN       the executable (default build/pevrax)
#   BENCH_BASE_BIN   another pevrax (an older build, say) whose push is timed in the same
#                    rounds, for a before and after; it is left out of the verdict
#   BENCH_SIZE_MB    archive size (default 1024)
#   BENCH_RUNS       rounds (default 3)
#   BENCH_KEEP       set to 1 to keep the work directory
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BIN=${PEVRAX_BIN:-$ROOT/build/pevrax}
BASE_BIN=${BENCH_BASE_BIN:-}
SIZE_MB=${BENCH_SIZE_MB:-1024}
RUNS=${BENCH_RUNS:-3}
[ -x "$BIN" ] || { echo "storage bench: $BIN not found; build it first" >&2; exit 1; }
[ -z "$BASE_BIN" ] || [ -x "$BASE_BIN" ] || { echo "storage bench: $BASE_BIN not found" >&2; exit 1; }
for tool in aws psql /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "storage bench: $tool not found" >&2; exit 1; }
done

WORK=$(mktemp -d /tmp/pevrax-bench-XXXXXX)
chmod 755 "$WORK"
cleanup() {
  "$ROOT/scripts/testenv-s3" stop "$WORK/s3" >/dev/null 2>&1 || true
  "$ROOT/scripts/testenv" stop "$WORK/servers" >/dev/null 2>&1 || true
  if [ "${BENCH_KEEP:-0}" = 1 ]; then echo "kept $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
log() { printf '%s\n' "$*" >&2; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

log "starting PostgreSQL and the S3 servers..."
"$ROOT/scripts/testenv-s3" start "$WORK/s3" >/dev/null &
s3_job=$!
mkdir -p "$WORK/servers"
"$ROOT/scripts/testenv" start "$WORK/servers" pg >/dev/null
wait "$s3_job"
# shellcheck disable=SC1091
source "$WORK/servers/env"
# shellcheck disable=SC1091
source "$WORK/s3/env"

log "writing ${SIZE_MB} MiB of random bytes..."
head -c "$((SIZE_MB * 1024 * 1024))" /dev/urandom >"$WORK/archive.bin"

# shellcheck source=bench/timing.sh
source "$ROOT/bench/timing.sh"
plain() {
  local start end
  start=$(now)
  "$@" >/dev/null 2>"$WORK/err" || { cat "$WORK/err" >&2; exit 1; }
  end=$(now)
  T=$(secs "$start" "$end")
}
median() { python3 -c "import statistics, sys; print(f'{statistics.median(map(float, sys.argv[1:])):.2f}')" "$@"; }
range() { python3 -c "import sys; v = list(map(float, sys.argv[1:])); print(f'{min(v):.2f}-{max(v):.2f}')" "$@"; }
# The median of the rounds' ratios: reference times, then as many pevrax times.
ratios() {
  python3 -c "
import statistics, sys
v = list(map(float, sys.argv[1:])); n = len(v) // 2
print(f'{statistics.median(a / b for a, b in zip(v[:n], v[n:])):.2f}')" "$@"
}

# One machine pushes, one per round pulls; each its own HOME.
machine() { mkdir -p "$WORK/$1"; HOME=$WORK/$1 "$BIN" config init >/dev/null; }
px() { local h=$1; shift; HOME=$WORK/$h "$BIN" "$@"; }

src="postgres://$PEVRAX_TEST_PG_USER:$PEVRAX_TEST_PG_PASSWORD@127.0.0.1:$PEVRAX_TEST_PG_PORT/postgres?sslmode=disable"

# Adds the profile and the target on machine $1.
add_app() {
  local h=$1
  px "$h" sp add --name remote "${FLAGS[@]}" >/dev/null
  px "$h" targets add --name app --src-url "$src" --storage-profile remote --no-verify >/dev/null
}

declare -A PUSH_RATIO=()
PEAK=0
peak() { for m in "$@"; do [ "$m" -gt "$PEAK" ] && PEAK=$m; done; return 0; }

# The reference's upload or download ($1: up or down) for the profile run_profile is on.
ref_transfer() {
  if [ "$kind" = s3 ]; then
    export AWS_ACCESS_KEY_ID=$ak AWS_SECRET_ACCESS_KEY=$sk AWS_DEFAULT_REGION=us-east-1
    if [ "$1" = up ]; then
      plain aws --endpoint-url "$url" s3 cp "$WORK/archive.bin" "s3://$bucket/aws/archive.bin"
    else
      plain aws --endpoint-url "$url" s3 cp "s3://$bucket/aws/archive.bin" "$WORK/aws-down.bin"
    fi
    unset AWS_ACCESS_KEY_ID AWS_SECRET_ACCESS_KEY
  else
    # cp replaces the copy of the round before, as the push replaces the object (ext4
    # writes out a file that replaces another); the download is new each round.
    mkdir -p "$WORK/cp"
    if [ "$1" = up ]; then
      plain cp "$WORK/archive.bin" "$WORK/cp/up.bin"
    else
      plain cp "$WORK/cp/up.bin" "$WORK/cp/down.bin"
    fi
  fi
  rm -f "$WORK/aws-down.bin" "$WORK/cp/down.bin"
}

run_profile() {
  local name=$1 kind=$2 url=$3 ak=$4 sk=$5
  local a=push-$name bucket=bench-$name
  FLAGS=()
  if [ "$kind" = s3 ]; then
    AWS_ACCESS_KEY_ID=$ak AWS_SECRET_ACCESS_KEY=$sk AWS_DEFAULT_REGION=us-east-1 \
      aws --endpoint-url "$url" s3 mb "s3://$bucket" >/dev/null
    FLAGS=(--provider s3 --endpoint "$url" --access-key "$ak" --secret-key "$sk" --region us-east-1 --bucket "$bucket")
  else
    FLAGS=(--provider filesystem --bucket "$WORK/remote-$name")
  fi
  machine "$a"
  add_app "$a"
  px "$a" build app --no-push >/dev/null 2>&1
  local archive
  archive=$(ls "$WORK/$a/.pevrax/app/"*.zip)
  cp "$WORK/archive.bin" "$archive"

  local push=() pull=() base=() ref_up=() ref_down=() rss=() r
  for ((r = 1; r <= RUNS; r++)); do
    local b=pull-$name-$r order=(ours ref) step
    machine "$b"
    add_app "$b"
    if ((r % 2 == 0)); then order=(ref ours); fi
    # The pushes, then the pulls, each next to its reference.
    for step in "${order[@]}"; do
      if [ "$step" = ours ]; then
        timed env HOME="$WORK/$a" "$BIN" push app --quiet
        push+=("$T") && rss+=("$RSS")
        if [ -n "$BASE_BIN" ]; then
          timed env HOME="$WORK/$a" "$BASE_BIN" push app --quiet
          base+=("$T")
        fi
      else
        ref_transfer up
        ref_up+=("$T")
      fi
    done
    for step in "${order[@]}"; do
      if [ "$step" = ours ]; then
        timed env HOME="$WORK/$b" "$BIN" pull app --quiet
        pull+=("$T") && rss+=("$RSS")
      else
        ref_transfer down
        ref_down+=("$T")
      fi
    done
    rm -rf "${WORK:?}/$b"
    printf '%-10s round %d: push %6ss (ref %6ss)  pull %6ss (ref %6ss)%s  load %s\n' "$name" "$r" \
      "${push[-1]}" "${ref_up[-1]}" "${pull[-1]}" "${ref_down[-1]}" \
      "${BASE_BIN:+  base push ${base[-1]:-}s}" "$(load)"
  done
  local push_ratio pull_ratio max_rss=0 m
  push_ratio=$(ratios "${ref_up[@]}" "${push[@]}")
  pull_ratio=$(ratios "${ref_down[@]}" "${pull[@]}")
  for m in "${rss[@]}"; do [ "$m" -gt "$max_rss" ] && max_rss=$m; done
  printf '%-10s push %6ss [%s] (ref %6ss, ratio %s)  pull %6ss [%s] (ref %6ss, ratio %s)  peak %s MiB\n' \
    "$name" "$(median "${push[@]}")" "$(range "${push[@]}")" "$(median "${ref_up[@]}")" "$push_ratio" \
    "$(median "${pull[@]}")" "$(range "${pull[@]}")" "$(median "${ref_down[@]}")" "$pull_ratio" "$max_rss"
  if [ -n "$BASE_BIN" ]; then
    printf '%-10s base push %6ss [%s] (ratio %s against the reference)\n' "$name" \
      "$(median "${base[@]}")" "$(range "${base[@]}")" "$(ratios "${ref_up[@]}" "${base[@]}")"
  fi
  PUSH_RATIO[$name]=$push_ratio
  peak "${rss[@]}"
}

verdict() {
  local ok=1 name
  for name in s3rver moto; do
    if python3 -c "import sys; sys.exit(0 if ${PUSH_RATIO[$name]} >= 1.0 else 1)"; then
      echo "verdict: push to $name ${PUSH_RATIO[$name]}x aws: met (goal >= 1.0)"
    else
      echo "verdict: push to $name ${PUSH_RATIO[$name]}x aws: NOT met (goal >= 1.0)"
      ok=0
    fi
  done
  if [ "$PEAK" -lt 64 ]; then
    echo "verdict: peak memory $PEAK MiB: met (goal < 64 MiB)"
  else
    echo "verdict: peak memory $PEAK MiB: NOT met (goal < 64 MiB)"
    ok=0
  fi
  [ "$ok" = 1 ] && echo "verdict: all goals met" || echo "verdict: goals missed"
}

echo "archive: ${SIZE_MB} MiB, $RUNS rounds, $(nproc) cores, load $(load); times are medians [min-max];"
echo "ratio = median of the rounds' reference time / pevrax time (goal >= 1.0; filesystem >= 0.83)"
run_profile s3rver s3 "$PEVRAX_TEST_S3_S3RVER_URL" "$PEVRAX_TEST_S3_S3RVER_ACCESS_KEY" "$PEVRAX_TEST_S3_S3RVER_SECRET_KEY"
run_profile moto s3 "$PEVRAX_TEST_S3_MOTO_URL" "$PEVRAX_TEST_S3_MOTO_ACCESS_KEY" "$PEVRAX_TEST_S3_MOTO_SECRET_KEY"
run_profile filesystem fs "" "" ""
echo "load at the end: $(load)"
verdict
