# shellcheck shell=bash
# Ports and processes, shared by scripts/ and bench/. Source this file.

# Prints a TCP port on 127.0.0.1 that nothing listens on now, below the
# range the kernel takes local ports of outgoing connections from: a port
# there may be the local end of a connection (to PostgreSQL, the stand-in,
# a load generator), which the probe cannot see and which makes a
# listener's bind fail.
free_port() {
  local low port tries=0
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range
  while [ $tries -lt 200 ]; do
    port=$((10000 + (RANDOM * 32768 + RANDOM) % (low - 10000)))
    if ! (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null; then
      echo "$port"
      return 0
    fi
    tries=$((tries + 1))
  done
  echo "free_port: no free port found" >&2
  return 1
}

# wait_port PORT [NAME [LOG]]: waits up to 30 s for a listener on
# 127.0.0.1:PORT. When none comes, says so with the end of LOG, since the
# way out of a script removes its logs.
wait_port() {
  local port=$1 name=${2:-a listener} log=${3:-}
  for _ in $(seq 600); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "${0##*/}: $name does not answer on port $port" >&2
  if [ -n "$log" ]; then tail -n 5 "$log" | sed 's/^/  /' >&2; fi
  return 1
}

# stop_pid PID [SECONDS]: SIGTERM, then SIGKILL when PID has not exited
# within SECONDS (10 by default); reaps it when it is a child.
stop_pid() {
  local pid=$1 tries=$((${2:-10} * 10))
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq "$tries"); do
    kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# stop_pids PID...: stop_pid on each, the last given first (started last,
# stopped first).
stop_pids() {
  local i pids=("$@")
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do stop_pid "${pids[i]}"; done
}

# The processes' CPU time so far, in nanoseconds, over all their threads
# (a thread that ends meanwhile counts for nothing).
cpu_ns() {
  local pid total=0 t ns
  for pid in "$@"; do
    for t in /proc/"$pid"/task/*/schedstat; do
      read -r ns _ 2>/dev/null <"$t" && total=$((total + ns))
    done
  done
  echo "$total"
}

# The median of the numbers given (the lower one of an even count).
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
