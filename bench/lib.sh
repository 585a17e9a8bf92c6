# shellcheck shell=bash
# What the load scripts of bench/ share: their lines, the machine's load,
# and a wrk run read into figures. Source this file.

say() { printf '%s\n' "$*"; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

# run_wrk CONNS DURATION URL [wrk args...]: sets rps, p99 (ms), requests,
# bad (non-2xx/3xx answers and socket errors).
# shellcheck disable=SC2034 # the figures are the caller's
run_wrk() {
  local conns=$1 duration=$2 url=$3 out
  shift 3
  out=$(wrk -t2 -c"$conns" -d"$duration" --latency "$url" "$@")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  requests=$(awk '/ requests in / {print $1}' <<<"$out")
  p99=$(awk '$1 == "99%" {v = $2; u = v; sub(/[a-z]+$/, "", v); sub(/^[0-9.]+/, "", u);
        print (u == "us" ? v / 1000 : u == "s" ? v * 1000 : u == "m" ? v * 60000 : v)}' <<<"$out")
  bad=$(awk '/Non-2xx or 3xx/ {n += $NF} /Socket errors/ {gsub(/[^0-9 ]/, " "); for (i = 1; i <= NF; i++) n += $i}
        END {print n + 0}' <<<"$out")
}
