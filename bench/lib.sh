# shellcheck shell=bash
# What the load scripts of bench/ share: their lines, the machine's load,
# and a wrk run read into figures. Source this file.

say() { printf '%s\n' "$*"; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

# time_cpu OUT COMMAND...: runs COMMAND, its output to the file OUT, and
# prints the CPU time it and its children took, in nanoseconds.
time_cpu() {
  local out=$1 TIMEFORMAT='%3U %3S' t status=0
  shift
  t=$({ time "$@" >"$out" 2>&1; } 2>&1) || status=$?
  awk '{printf "%.0f", ($1 + $2) * 1e9}' <<<"$t"
  return "$status"
}
# cores NANOSECONDS SECONDS: the cores that much CPU time fills over that
# long, to two places.
cores() { awk -v n="$1" -v s="$2" 'BEGIN {printf "%.2f", n / s / 1e9}'; }

# The load generator's threads, and the command it runs under (such as a
# network namespace and taskset), for the caller to change. With two
# threads, wrk tops out near 100k requests a second on 8 cores.
wrk_threads=2
load_on=()
wrk_share=0 # the largest share of its threads' time a run of wrk used

# run_wrk CONNS DURATION URL [wrk args...]: sets rps, p99 (ms), requests,
# bad (non-2xx/3xx answers and socket errors), wrk_report (all it printed)
# and wrk_cores (the cores its CPU time filled).
# shellcheck disable=SC2034 # the figures are the caller's
run_wrk() {
  local conns=$1 duration=$2 url=$3 file times out
  shift 3
  file=$(mktemp)
  times=$(time_cpu "$file" "${load_on[@]}" wrk -t"$wrk_threads" -c"$conns" -d"$duration" --latency "$url" "$@") ||
    { cat "$file" >&2; rm -f "$file"; return 1; }
  out=$(<"$file")
  rm -f "$file"
  wrk_report=$out
  wrk_cores=$(cores "$times" "${duration%s}")
  wrk_share=$(awk -v c="$wrk_cores" -v t="$wrk_threads" -v m="$wrk_share" 'BEGIN {print (c / t > m ? c / t : m)}')
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  requests=$(awk '/ requests in / {print $1}' <<<"$out")
  p99=$(awk '$1 == "99%" {v = $2; u = v; sub(/[a-z]+$/, "", v); sub(/^[0-9.]+/, "", u);
        print (u == "us" ? v / 1000 : u == "s" ? v * 1000 : u == "m" ? v * 60000 : v)}' <<<"$out")
  bad=$(awk '/Non-2xx or 3xx/ {n += $NF} /Socket errors/ {gsub(/[^0-9 ]/, " "); for (i = 1; i <= NF; i++) n += $i}
        END {print n + 0}' <<<"$out")
}
