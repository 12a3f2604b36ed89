# Sourced by the snapshot benchmarks (bench/snapshot.sh, bench/snapshot_mysql.sh): timing by
# rounds with the steps' order rotated each round, `sync` before every step, and the median
# with min-max reported; pevrax's peak resident memory; ratio and goal lines.
# Expects `log` (bench/pg_home.sh) and the work directory WORK, removed at exit.

# step NAME...: the steps of one comparison. Each NAME is a function; prepare_NAME (when
# defined) runs before it, untimed, and check_NAME after it, untimed.
declare -A TIMES PEAK_KB
# A pipe nobody writes to: `read -t` on it is a sleep without starting a program.
TICK=$WORK/tick
mkfifo "$TICK"
run_rounds() {
  local rounds=$1
  shift
  local steps=("$@") n=$# round i name
  for (( round = 0; round < rounds; round++ )); do
    for (( i = 0; i < n; i++ )); do
      name=${steps[$(( (i + round) % n ))]}
      time_step "$name"
    done
  done
}

time_step() {
  local name=$1 start end
  if declare -F "prepare_$name" >/dev/null; then "prepare_$name"; fi
  sync
  start=$EPOCHREALTIME
  "$name"
  end=$EPOCHREALTIME
  TIMES[$name]+="$(echo "$end - $start" | bc -l) "
  if declare -F "check_$name" >/dev/null; then "check_$name"; fi
}

# stats NAME: "median min max" of the step's times.
stats() {
  # shellcheck disable=SC2086
  printf '%s\n' ${TIMES[$1]} | sort -g | awk '{ t[NR] = $1 } END {
    m = (NR % 2) ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2
    printf "%.3f %.3f %.3f\n", m, t[1], t[NR] }'
}
median() { stats "$1" | cut -d' ' -f1; }

# with_peak NAME CMD...: runs CMD, keeping the largest peak resident size (VmHWM, KiB) of
# the process itself (not its children) seen under NAME. It is read every 20 ms, so the
# last moments of a run may be missed; pevrax's buffers are all in use long before. The
# file is read by the shell itself: a program started 50 times a second would take CPU from
# the step being timed.
with_peak() {
  local name=$1 pid key value peak=0 rc=0
  shift
  "$@" &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    while read -r key value _; do
      [ "$key" = VmHWM: ] && (( value > peak )) && peak=$value
    done <"/proc/$pid/status" 2>/dev/null || true
    read -rt 0.02 <>"$TICK" || true
  done
  wait "$pid" || rc=$?
  (( peak > ${PEAK_KB[$name]:-0} )) && PEAK_KB[$name]=$peak
  return "$rc"
}

# line LABEL NAME: "label   median s  (min-max)".
line() {
  read -r m lo hi < <(stats "$2")
  printf '  %-28s %7.2f s  (%.2f-%.2f)\n' "$1" "$m" "$lo" "$hi"
}
# ratio A B GOAL: the ratio of the medians with the goal and whether it is met.
ratio() {
  local r
  r=$(echo "$(median "$1") / $(median "$2")" | bc -l)
  if [ -n "${3:-}" ]; then
    printf '%.3fx (goal %sx: %s)' "$r" "$3" "$( (( $(echo "$r <= $3" | bc -l) )) && echo met || echo MISSED)"
  else
    printf '%.3fx' "$r"
  fi
}
peak_line() {
  local kb=${PEAK_KB[$1]:-0}
  printf '  peak memory of pevrax %-7s %5d MiB (goal under 64 MiB: %s)\n' "$1" $(( kb / 1024 )) \
    "$( (( kb < 64 * 1024 )) && echo met || echo MISSED)"
}

# check_dst LABEL: the destination holds what the source does (`contents DB` prints it;
# SOURCE_CONTENTS holds the source's), or the benchmark stops.
check_dst() {
  local got
  got=$(contents bench_dst)
  [ "$got" = "$SOURCE_CONTENTS" ] || {
    echo "snapshot bench: $1 loaded other contents:" >&2
    diff <(echo "$SOURCE_CONTENTS") <(echo "$got") >&2
    exit 1
  }
}

mb() { printf '%d MB' $(( $1 / 1000000 )); }
# report HEADLINE DUMP_LABEL DUMP_ZIP_LABEL BUILD_GOAL RESTORE_LABEL LOAD_GOAL, over the steps
# dump, dump_zip, build, restore_raw, unzip_restore and load.
report() {
  cat <<REPORT

$1
build
$(line "$2" dump)
$(line "$3" dump_zip)
$(line "pevrax build" build)
  pevrax build / $2: $(ratio build dump "$4")
  pevrax build / $3: $(ratio build dump_zip)
load (each checked: rows per table, binary bytes)
$(line "$5" restore_raw)
$(line "unzip + the same" unzip_restore)
$(line "pevrax load" load)
  pevrax load / $5: $(ratio load restore_raw "$6")
  pevrax load / unzip + the same: $(ratio load unzip_restore)
$(peak_line build)
$(peak_line load)
REPORT
}
