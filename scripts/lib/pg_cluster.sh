# shellcheck shell=bash
# Sourced by scripts/run and bench/lib.sh: a PostgreSQL cluster of our own in a folder DIR, with
# its data in DIR/data, its owner-only socket in DIR and its log in DIR/server.log, listening on
# 127.0.0.1 only. The same steps as tests/support/pg_cluster.cpp: initdb with UTF-8 and the C
# locale, a generated superuser password, password logins over TCP, the application's role and
# database, and db/schema.sql loaded as that role.

# The newest PostgreSQL server's bin folder; empty when none is installed.
pg_bindir() { ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1 || true; }

# Runs a server command as the cluster's owner: the postgres system user when we are root, from
# / (a folder it can enter; every path handed to it is absolute).
pg_as_owner() {
  if [ "$(id -u)" -eq 0 ]; then (cd / && runuser -u postgres -- "$@"); else "$@"; fi
}

# How a command is run as the cluster's owner, for hints printed to the user.
pg_as_owner_hint() {
  if [ "$(id -u)" -eq 0 ]; then echo "runuser -u postgres -- "; fi
}

# The first port from $1 (54330 by default) that no TCP socket uses.
pg_free_port() {
  local p first=${1:-54330}
  for p in $(seq "$first" $((first + 70))); do
    if pg_port_taken "$p"; then continue; fi
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return; fi
  done
  echo "no free port between $first and $((first + 70))" >&2
  return 1
}

# True when a TCP socket has port $1 at either end. The ports tried lie in the kernel's
# ephemeral range, so a client's connection may hold one as its local port, and a listener
# could then not bind it.
pg_port_taken() {
  local hex
  hex=$(printf '%04X' "$1")
  grep -q ":$hex " /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

# A password of letters and digits.
pg_random_word() { head -c 32 /dev/urandom | base64 | tr -dc 'A-Za-z0-9'; }

# pg_cluster_init BIN DIR PORT [CONF_LINE ...]: a new cluster in DIR listening on 127.0.0.1:PORT,
# with the extra postgresql.conf lines given. The owner's socket takes no password (only the
# owner can reach it); TCP logins need one.
pg_cluster_init() {
  local bin=$1 dir=$2 port=$3
  shift 3
  mkdir -p "$dir"
  [ "$(id -u)" -eq 0 ] && chown postgres: "$dir"
  chmod 700 "$dir"
  local pwfile="$dir/pwfile"
  pg_random_word >"$pwfile"
  echo >>"$pwfile"
  [ "$(id -u)" -eq 0 ] && chown postgres: "$pwfile"
  pg_as_owner "$bin/initdb" -D "$dir/data" -U postgres --pwfile="$pwfile" -E UTF8 --locale=C \
    --auth-local=trust --auth-host=scram-sha-256 >"$dir/initdb.log" 2>&1 ||
    { cat "$dir/initdb.log" >&2; rm -f "$pwfile"; return 1; }
  rm -f "$pwfile"
  {
    echo "listen_addresses = '127.0.0.1'"
    echo "port = $port"
    echo "unix_socket_directories = '$dir'"
    echo "unix_socket_permissions = 0700"
    local line
    for line in "$@"; do echo "$line"; done
  } | pg_as_owner tee -a "$dir/data/postgresql.conf" >/dev/null
}

# pg_cluster_start BIN DIR: starts the cluster unless it runs already.
pg_cluster_start() {
  local bin=$1 dir=$2
  pg_as_owner "$bin/pg_ctl" -D "$dir/data" status >/dev/null 2>&1 && return
  pg_as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w start >/dev/null
}

# pg_cluster_stop BIN DIR: a fast shutdown; nothing when it is not running.
pg_cluster_stop() {
  pg_as_owner "$1/pg_ctl" -D "$2/data" -m fast -w stop >/dev/null 2>&1 || true
}

# pg_superuser_sql BIN DIR PORT [psql arguments]: psql as the superuser over the owner-only socket.
pg_superuser_sql() {
  local bin=$1 dir=$2 port=$3
  shift 3
  pg_as_owner "$bin/psql" -h "$dir" -p "$port" -U postgres -v ON_ERROR_STOP=1 -q -X "$@"
}

# pg_create_app BIN DIR PORT ROLE PASSWORD SCHEMA_FILE: a login role with that password, a
# database of the same name that it owns, and the schema loaded as that role.
pg_create_app() {
  local bin=$1 dir=$2 port=$3 role=$4 password=$5 schema=$6
  pg_superuser_sql "$bin" "$dir" "$port" -d postgres -v role="$role" -v pw="$password" <<'SQL'
CREATE ROLE :"role" LOGIN PASSWORD :'pw';
CREATE DATABASE :"role" OWNER :"role";
SQL
  pg_superuser_sql "$bin" "$dir" "$port" -d "$role" -c "SET ROLE \"$role\"" -f - <"$schema"
}
