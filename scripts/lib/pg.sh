# shellcheck shell=bash
# PostgreSQL helpers shared by scripts/run, scripts/test and the benchmarks.
# Source this file; every function works as root (the server then runs as
# the postgres user) and as an ordinary user.

# shellcheck source=proc.sh
source "$(dirname "${BASH_SOURCE[0]}")/proc.sh"

PG_BIN=/usr/lib/postgresql/15/bin

# Runs a command as the user that owns the cluster.
pg_as_owner() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

# A port for a cluster: any free one on loopback.
pg_free_port() { free_port; }

# pg_init DIR PASSWORD: creates a cluster in DIR/data whose superuser
# "postgres" has PASSWORD over TCP; local socket connections are trusted.
pg_init() {
  local dir=$1 password=$2
  mkdir -p "$dir"
  printf '%s\n' "$password" >"$dir/pwfile"
  chmod 600 "$dir/pwfile"
  if [ "$(id -u)" -eq 0 ]; then chown -R postgres:postgres "$dir"; fi
  pg_as_owner "$PG_BIN/initdb" -D "$dir/data" -U postgres --pwfile="$dir/pwfile" \
    --auth-local=trust --auth-host=scram-sha-256 -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 \
    || { cat "$dir/initdb.log" >&2; return 1; }
  rm -f "$dir/pwfile"
}

# pg_start DIR PORT: starts the cluster of DIR on 127.0.0.1:PORT, with its
# socket in DIR, and waits until it accepts connections.
pg_start() {
  local dir=$1 port=$2
  pg_as_owner "$PG_BIN/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
    -o "-p $port -k $dir -c listen_addresses=127.0.0.1 -c fsync=off -c max_connections=500" \
    start >/dev/null || { tail -n 20 "$dir/server.log" >&2; return 1; }
}

# pg_stop DIR: stops the cluster of DIR if it runs.
pg_stop() {
  local dir=$1
  [ -f "$dir/data/postmaster.pid" ] || return 0
  pg_as_owner "$PG_BIN/pg_ctl" -D "$dir/data" -m fast -w -t 30 stop >/dev/null 2>&1 || true
}

# pg_psql DIR PORT ARGS...: psql as the superuser over the cluster's socket.
pg_psql() {
  local dir=$1 port=$2
  shift 2
  psql -X -q -v ON_ERROR_STOP=1 -h "$dir" -p "$port" -U postgres "$@"
}

# Whether the postgres user can reach DIR (a cluster under a private home
# folder cannot run as postgres).
pg_dir_usable() {
  local dir=$1
  [ "$(id -u)" -ne 0 ] && return 0
  mkdir -p "$dir"
  runuser -u postgres -- test -x "$dir" 2>/dev/null && runuser -u postgres -- test -r "$dir" 2>/dev/null
}
