# Timing helpers the transfer benchmarks share; sourced after WORK is set.
now() { date +%s.%N; }
secs() { python3 -c "print(f'{$2 - $1:.2f}')"; }
ratio() { python3 -c "print(f'{$1 / $2:.2f}')"; }

# Runs a command under /usr/bin/time; sets T (seconds) and RSS (MiB).
timed() {
  local start end
  start=$(now)
  /usr/bin/time -f '%M' -o "$WORK/rss" "$@" >/dev/null 2>"$WORK/err" || { cat "$WORK/err" >&2; exit 1; }
  end=$(now)
  T=$(secs "$start" "$end")
  RSS=$(($(cat "$WORK/rss") / 1024))
}
