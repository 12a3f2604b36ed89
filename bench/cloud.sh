#!/usr/bin/env bash
# Cloud transfer benchmark: `pevrax push --cloud` and `pevrax pull --cloud` of one archive of
# random bytes through the stand-in hosted service on loopback, against `sha256sum` + `curl -T`
# and `curl -o` + `sha256sum` on presigned URLs of the same service, in one run. Prints the
# times, the ratios (pevrax time / reference time; goal: at most 1.1) and pevrax's peak memory
# (goal: under 64 MiB).
#
#   bench/cloud.sh
#
# It starts its own PostgreSQL (scripts/testenv) for one tiny build, whose archive file is then
# replaced by the random bytes, and its own stand-in service (scripts/testenv-cloud).
#
# Environment:
#   PEVRAX_BIN      the executable (default build/pevrax)
#   BENCH_SIZE_MB   archive size (default 1024)
#   BENCH_KEEP      set to 1 to keep the work directory
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BIN=${PEVRAX_BIN:-$ROOT/build/pevrax}
SIZE_MB=${BENCH_SIZE_MB:-1024}
[ -x "$BIN" ] || { echo "cloud bench: $BIN not found; build it first" >&2; exit 1; }
for tool in curl sha256sum python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "cloud bench: $tool not found" >&2; exit 1; }
done

WORK=$(mktemp -d /tmp/pevrax-bench-XXXXXX)
chmod 755 "$WORK"
cleanup() {
  "$ROOT/scripts/testenv-cloud" stop "$WORK/svc" >/dev/null 2>&1 || true
  "$ROOT/scripts/testenv" stop "$WORK/servers" >/dev/null 2>&1 || true
  if [ "${BENCH_KEEP:-0}" = 1 ]; then echo "kept $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
log() { printf '%s\n' "$*" >&2; }

log "starting PostgreSQL and the stand-in service..."
mkdir -p "$WORK/servers" "$WORK/svc"
"$ROOT/scripts/testenv-cloud" start "$WORK/svc" >/dev/null
"$ROOT/scripts/testenv" start "$WORK/servers" pg >/dev/null
# shellcheck disable=SC1091
source "$WORK/servers/env"
# shellcheck disable=SC1091
source "$WORK/svc/cloud/env"

json() { python3 -c "import json,sys; d=json.load(sys.stdin); print($1)"; }
ACCOUNT=$(curl -sf -X POST "$PEVRAX_TEST_CLOUD_URL/t/bench/_test/reset")
URL=$(json 'd["url"]' <<<"$ACCOUNT")
KEY=$(json 'd["api_key"]' <<<"$ACCOUNT")
export PEVRAX_CLOUD__URL=$URL PEVRAX_CLOUD__API_KEY=$KEY

log "writing ${SIZE_MB} MiB of random bytes..."
head -c "$((SIZE_MB * 1024 * 1024))" /dev/urandom >"$WORK/archive.bin"

# shellcheck source=bench/timing.sh
source "$ROOT/bench/timing.sh"
api() {
  curl -sf -X POST -H "X-API-Key: $KEY" -H "Content-Type: application/json" \
    --data "${2:-{\}}" "$URL$1"
}

machine() { mkdir -p "$WORK/$1"; HOME=$WORK/$1 "$BIN" config init >/dev/null; }
px() { local h=$1; shift; HOME=$WORK/$h "$BIN" "$@"; }
src="postgres://$PEVRAX_TEST_PG_USER:$PEVRAX_TEST_PG_PASSWORD@127.0.0.1:$PEVRAX_TEST_PG_PORT/postgres?sslmode=disable"

machine push
machine pull
for h in push pull; do px "$h" targets add --name app --src-url "$src" --no-verify >/dev/null; done
px push build app --no-push >/dev/null 2>&1
archive=$(ls "$WORK/push/.pevrax/app/"*.zip)
cp "$WORK/archive.bin" "$archive"

timed env HOME="$WORK/push" "$BIN" push app --cloud --quiet
push_t=$T push_rss=$RSS
id=$(curl -sf "$URL/_test/state" | json '[s for s in d["snapshots"] if s["confirmed"]][-1]["id"]')
timed env HOME="$WORK/pull" "$BIN" pull app --cloud --snapshot-id "$id" --quiet
pull_t=$T pull_rss=$RSS
cmp -s "$WORK/archive.bin" "$WORK/pull/.pevrax/app/$(basename "$archive")" ||
  { echo "cloud bench: pulled archive differs" >&2; exit 1; }

# The same work with curl: checksum and upload, then download and checksum.
size=$(stat -c %s "$WORK/archive.bin")
start=$(now)
sum=$(sha256sum "$WORK/archive.bin" | cut -d' ' -f1)
up=$(api /api/v1/snapshots/request-upload \
  "{\"target_name\":\"ref\",\"snapshot_name\":\"ref\",\"snapshot_type\":\"original\",\"size\":$size,\"checksum\":\"$sum\"}")
curl -sf -T "$WORK/archive.bin" -H "Content-Type: application/octet-stream" \
  "$(json 'd["data"]["upload_url"]' <<<"$up")" >/dev/null
ref_up=$(secs "$start" "$(now)")
ref_id=$(json 'd["data"]["snapshot_id"]' <<<"$up")
api /api/v1/snapshots/confirm-upload "{\"snapshot_id\":\"$ref_id\",\"size\":$size,\"checksum\":\"$sum\"}" >/dev/null
down=$(api "/api/v1/snapshots/$ref_id/request-download")
start=$(now)
curl -sf -o "$WORK/curl-down.bin" "$(json 'd["data"]["download_url"]' <<<"$down")"
sha256sum "$WORK/curl-down.bin" >/dev/null
ref_down=$(secs "$start" "$(now)")

echo "archive: ${SIZE_MB} MiB; ratio = pevrax time / curl time (goal <= 1.1), peak memory goal < 64 MiB"
printf 'push --cloud %6ss (curl -T + sha256sum %6ss, ratio %s, %4s MiB)\n' \
  "$push_t" "$ref_up" "$(ratio "$push_t" "$ref_up")" "$push_rss"
printf 'pull --cloud %6ss (curl -o + sha256sum %6ss, ratio %s, %4s MiB)\n' \
  "$pull_t" "$ref_down" "$(ratio "$pull_t" "$ref_down")" "$pull_rss"
