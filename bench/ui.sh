#!/usr/bin/env bash
# Web UI measures: the gzip size of the embedded scripts and styles (goal: under 200 KiB) and
# the time from navigation to the dashboard and to the target list being drawn in Debian's
# chromium, for a store of 100 targets and 1,000 snapshots (the list must need no call per
# target). Prints the "measure:" lines of the browser tests that take them.
#
#   bench/ui.sh
#
# Environment:
#   PEVRAX_BIN   the executable (default build/pevrax)
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export PEVRAX_BINARY=${PEVRAX_BIN:-$ROOT/build/pevrax}
export PEVRAX_SOURCE_DIR=$ROOT
export PEVRAX_UI_SHOTS=${PEVRAX_UI_SHOTS:-$(mktemp -d)}
for f in measure shell; do
  node --test --test-reporter=spec "$ROOT/tests/ui/$f.test.mjs" | grep '^measure:'
done
