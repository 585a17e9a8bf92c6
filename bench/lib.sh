# shellcheck shell=bash
# What the load scripts of bench/ share: their lines, the machine's load,
# and a wrk run read into figures. Source this file.

say() { printf '%s\n' "$*"; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

# cores NANOSECONDS SECONDS: the cores that much CPU time fills over that
# long, to two places.
cores() { awk -v n="$1" -v s="$2" 'BEGIN {printf "%.2f", n / s / 1e9}'; }

# thread_times PID...: a line for each thread of the PIDs, "tid run wait":
# its time so far on a core and waiting in a run queue for one, in
# nanoseconds.
thread_times() {
  local pid t run wait
  for pid in "$@"; do
    for t in /proc/"$pid"/task/*; do
      read -r run wait _ <"$t/schedstat" 2>/dev/null && echo "${t##*/} $run $wait"
    done
  done
}
# thread_load BEFORE AFTER MICROSECONDS: of the threads in both lists of
# thread_times, "cores busiest": the cores their time on a core filled over
# that span, and the largest share of it that one thread was busy. A thread
# waiting for a core is busy too: it has work, and a load generator whose
# threads queue for cores is as much the bound as one whose threads run
# all the time.
thread_load() {
  awk -v span="$3" 'NR == FNR {run[$1] = $2; wait[$1] = $3; next}
    $1 in run {r = ($2 - run[$1]) / span / 1000; b = r + ($3 - wait[$1]) / span / 1000; cores += r; if (b > most) most = b}
    END {printf "%.2f %.2f\n", cores, most}' <(printf '%s\n' "$1") <(printf '%s\n' "$2")
}
# elapsed_us SINCE: the microseconds from SINCE ($EPOCHREALTIME) to now.
elapsed_us() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN {printf "%.0f", (b - a) * 1e6}'; }
# watch_threads PID LEAD SPAN: after LEAD seconds, the threads of PID over
# SPAN seconds, "cores busiest" as thread_load gives them.
watch_threads() {
  local before since
  sleep "$2"
  before=$(thread_times "$1") since=$EPOCHREALTIME
  sleep "$3"
  thread_load "$before" "$(thread_times "$1")" "$(elapsed_us "$since")"
}
# most A B: the larger of two figures.
most() { awk -v a="$1" -v b="$2" 'BEGIN {print (a > b ? a : b)}'; }

# The load generator's threads, and the command it runs under (such as a
# network namespace and taskset), for the caller to change. With two
# threads, wrk tops out near 100k requests a second on 8 cores.
wrk_threads=2
load_on=()
wrk_share=0 # the busiest share of one of its threads in any run of wrk

# run_wrk CONNS DURATION URL [wrk args...]: sets rps, p99 (ms), requests,
# bad (non-2xx/3xx answers and socket errors), wrk_report (all it printed),
# wrk_conns (the connections it opened), and wrk_cores and wrk_busiest (its CPU and its busiest thread, as
# thread_load gives them, its connections open: from half a second after
# its start to half a second before its end, or from a quarter of a short
# run to three quarters). CONNS is rounded up to a multiple of the
# threads, since wrk gives each thread CONNS / threads.
# shellcheck disable=SC2034 # the figures are the caller's
run_wrk() {
  local duration=$2 url=$3 file pid out lead span
  wrk_conns=$((($1 + wrk_threads - 1) / wrk_threads * wrk_threads))
  shift 3
  read -r lead span < <(awk -v d="${duration%s}" 'BEGIN {l = d / 4 < 0.5 ? d / 4 : 0.5; print l, d - 2 * l}')
  file=$(mktemp)
  "${load_on[@]}" wrk -t"$wrk_threads" -c"$wrk_conns" -d"$duration" --latency "$url" "$@" >"$file" 2>&1 &
  pid=$!
  read -r wrk_cores wrk_busiest < <(watch_threads "$pid" "$lead" "$span")
  wait "$pid" || { cat "$file" >&2; rm -f "$file"; return 1; }
  out=$(<"$file")
  rm -f "$file"
  wrk_report=$out
  wrk_share=$(most "$wrk_share" "$wrk_busiest")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  requests=$(awk '/ requests in / {print $1}' <<<"$out")
  p99=$(awk '$1 == "99%" {v = $2; u = v; sub(/[a-z]+$/, "", v); sub(/^[0-9.]+/, "", u);
        print (u == "us" ? v / 1000 : u == "s" ? v * 1000 : u == "m" ? v * 60000 : v)}' <<<"$out")
  bad=$(awk '/Non-2xx or 3xx/ {n += $NF} /Socket errors/ {gsub(/[^0-9 ]/, " "); for (i = 1; i <= NF; i++) n += $i}
        END {print n + 0}' <<<"$out")
}
