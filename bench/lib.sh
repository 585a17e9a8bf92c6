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
      read -r run wait _ 2>/dev/null <"$t/schedstat" && echo "${t##*/} $run $wait"
    done
  done
}
# thread_load BEFORE AFTER MICROSECONDS: of the threads in both lists of
# thread_times, "cores busiest": the cores their time on a core filled over
# that span, and the largest share of it that one thread was busy ("nan
# nan" when no thread is in both). A thread waiting for a core is busy
# too: it has work, and a load generator whose threads queue for cores is
# as much the bound as one whose threads run all the time. The kernel
# counts a wait when it ends, so that one begun before the span may count
# whole: a share is at most 1.
thread_load() {
  awk -v span="$3" 'NR == FNR {run[$1] = $2; wait[$1] = $3; next}
    $1 in run {r = ($2 - run[$1]) / span / 1000; b = r + ($3 - wait[$1]) / span / 1000; cores += r; if (b > 1) b = 1; if (b > most) most = b}
    END {if (cores == "") print "nan nan"; else printf "%.2f %.2f\n", cores, most}' <(printf '%s\n' "$1") <(printf '%s\n' "$2")
}
# elapsed_us SINCE: the microseconds from SINCE ($EPOCHREALTIME) to now.
elapsed_us() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN {printf "%.0f", (b - a) * 1e6}'; }
# watch_threads PID THREADS START FROM TO: the threads of PID from FROM to
# TO seconds after START (its $EPOCHREALTIME when it began), "cores
# busiest" as thread_load gives them. The first reading waits for THREADS
# threads too (for five seconds at most): on a busy machine the process
# may not have them all by FROM.
watch_threads() {
  local pid=$1 start=$3 before since t
  for _ in $(seq 100); do
    t=(/proc/"$pid"/task/*)
    [ "${#t[@]}" -ge "$2" ] && break
    sleep 0.05
  done
  sleep "$(until_second "$start" "$4")"
  before=$(thread_times "$pid") since=$EPOCHREALTIME
  sleep "$(until_second "$start" "$5")"
  thread_load "$before" "$(thread_times "$pid")" "$(elapsed_us "$since")"
}
# until_second START SECOND: the seconds from now to SECOND seconds after
# START, or 0 when that is past.
until_second() { awk -v s="$1" -v n="$2" -v now="$EPOCHREALTIME" 'BEGIN {d = s + n - now; print (d > 0 ? d : 0)}'; }
# most A B: the larger of two figures; A when B is nan.
most() { awk -v a="$1" -v b="$2" 'BEGIN {print (b != "nan" && b + 0 > a + 0 ? b : a)}'; }

# The load generator's threads, and the command it runs under (such as a
# network namespace and taskset), for the caller to change. With two
# threads, wrk tops out near 100k requests a second on 8 cores.
wrk_threads=2
load_on=()
wrk_share=0 wrk_share_url= # the busiest share of one of its threads in any run, and where

# run_wrk CONNS DURATION URL [wrk args...]: sets rps, p99 (ms), requests,
# bad (non-2xx/3xx answers and socket errors), wrk_report (all it printed),
# wrk_conns (the connections it opened), and wrk_cores and wrk_busiest
# (its CPU and its busiest thread, as thread_load gives them, its
# connections open: from half a second after its start to half a second
# before its end, or from a quarter of a short run to three quarters).
# CONNS is rounded up to a multiple of the threads, since wrk gives each
# thread CONNS / threads.
# shellcheck disable=SC2034 # the figures are the caller's
run_wrk() {
  local duration=$2 url=$3 file pid out start lead end
  wrk_conns=$((($1 + wrk_threads - 1) / wrk_threads * wrk_threads))
  shift 3
  read -r lead end < <(awk -v d="${duration%s}" 'BEGIN {l = d / 4 < 0.5 ? d / 4 : 0.5; print l, d - l}')
  file=$(mktemp)
  start=$EPOCHREALTIME
  "${load_on[@]}" wrk -t"$wrk_threads" -c"$wrk_conns" -d"$duration" --latency "$url" "$@" >"$file" 2>&1 &
  pid=$!
  # Its threads and the main one.
  read -r wrk_cores wrk_busiest < <(watch_threads "$pid" $((wrk_threads + 1)) "$start" "$lead" "$end")
  wait "$pid" || { cat "$file" >&2; rm -f "$file"; return 1; }
  out=$(<"$file")
  rm -f "$file"
  wrk_report=$out
  [ "$(most "$wrk_share" "$wrk_busiest")" = "$wrk_share" ] || wrk_share=$wrk_busiest wrk_share_url=$url
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  requests=$(awk '/ requests in / {print $1}' <<<"$out")
  p99=$(awk '$1 == "99%" {v = $2; u = v; sub(/[a-z]+$/, "", v); sub(/^[0-9.]+/, "", u);
        print (u == "us" ? v / 1000 : u == "s" ? v * 1000 : u == "m" ? v * 60000 : v)}' <<<"$out")
  bad=$(awk '/Non-2xx or 3xx/ {n += $NF} /Socket errors/ {gsub(/[^0-9 ]/, " "); for (i = 1; i <= NF; i++) n += $i}
        END {print n + 0}' <<<"$out")
}
