# shellcheck shell=bash
# Sourced by run.sh and soak.sh: the Release build, a throw-away PostgreSQL cluster holding the
# benchmark data set, the service itself, and wrk runs that each append one result line.
# Everything lives in one temporary folder that the exit trap removes, after stopping the
# service and the cluster. Only loopback addresses are used.

bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bench_dir="$bench_root/bench"
build_dir=${BENCH_BUILD_DIR:-$bench_root/build-bench}
# shellcheck disable=SC2034  # used by run.sh and soak.sh
results_dir="$bench_root/bench/results"
# shellcheck source=scripts/lib/pg_cluster.sh
source "$bench_root/scripts/lib/pg_cluster.sh"
pgbin=$(pg_bindir)
cores=$(nproc)

work=$(mktemp -d /tmp/api-bench-XXXXXX)
chmod 755 "$work"
results="$work/results.txt"
: >"$results"
service_pid=""
service_port=""
service_url=""
pg_port=""
pg_password=""
pg_running=0
background_pids=()

# Installs what is missing (Debian packages, as root) and checks the tools are there.
bench_requirements() {
  WITH_BENCH_TOOLS=1 "$bench_root/scripts/deps.sh"
  pgbin=$(pg_bindir)
  local tool
  for tool in wrk python3 "$pgbin/pgbench"; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; return 1; }
  done
}

log() { printf '[%(%H:%M:%S)T] %s\n' -1 "$*" >&2; }

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  local pid
  for pid in "${background_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  service_stop
  if [ "$pg_running" -eq 1 ]; then pg_cluster_stop "$pgbin" "$work/pg"; fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Configures a Release build of its own and builds only the named targets.
bench_build() {
  log "building (Release) in $build_dir: $*"
  cmake -S "$bench_root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DAPI_BENCH=ON \
    >/dev/null
  cmake --build "$build_dir" -j 2 --target "$@" >"$work/build.log" 2>&1 ||
    { cat "$work/build.log" >&2; return 1; }
}

# A fresh cluster on a free loopback port. Server settings are the defaults of a fresh initdb
# (shared_buffers 128MB, fsync and synchronous_commit on) except for the listening address,
# a larger max_connections and the time zone.
cluster_start() {
  [ -n "$pgbin" ] || { echo "no PostgreSQL server under /usr/lib/postgresql/*/bin" >&2; return 1; }
  pg_port=$(pg_free_port)
  pg_password=$(pg_random_word)
  log "starting PostgreSQL on 127.0.0.1:$pg_port"
  pg_cluster_init "$pgbin" "$work/pg" "$pg_port" "max_connections = 200" "timezone = 'UTC'"
  pg_cluster_start "$pgbin" "$work/pg"
  pg_running=1
}

# psql as the superuser over the owner-only socket; extra arguments follow.
pg_admin() { pg_superuser_sql "$pgbin" "$work/pg" "$pg_port" "$@"; }

# Grows the property list to $1 rows: properties past the seeded 1,000, spread over the same
# condominiums.
grow_properties() {
  pg_admin -d bench <<SQL
INSERT INTO imoveis (tipo, preco, area_total, estado, num_quartos, num_banheiros, id_condominio)
SELECT CASE WHEN g % 3 = 0 THEN 'casa' ELSE 'apartamento' END, 250000 + 1000 * g, 45 + g % 120,
       CASE WHEN g % 5 = 0 THEN 'reformado' ELSE 'novo' END, 1 + g % 4, 1 + g % 3, c.id
FROM generate_series(1001, $1) AS g
JOIN (SELECT id, row_number() OVER (ORDER BY id) AS n FROM condominios) AS c
  ON c.n = 1 + (g - 1) % 50;
ANALYZE imoveis;
SQL
}

# The service's role and database, the schema, and the data set (as the superuser).
cluster_load() {
  log "loading db/schema.sql and the data set (100 bcrypt cost-10 kept values take a while)"
  pg_create_app "$pgbin" "$work/pg" "$pg_port" bench "$pg_password" "$bench_root/db/schema.sql"
  pg_admin -d bench -f - <"$bench_dir/seed.sql"
}

# What the memory and overload runs start from: their tools (curl among them), the Release build
# of the service, and the cluster with the data set.
bench_service_with_data() {
  bench_requirements
  command -v curl >/dev/null || { echo "missing: curl" >&2; return 1; }
  bench_build api
  cluster_start
  cluster_load
}

# Removes what the registration workloads inserted, so that the lists keep their seeded size.
# Registrations that wrk left in flight still finish in the service (each waits for a bcrypt
# hash, under a second): they are let through first.
remove_load_rows() {
  sleep 2
  pg_admin -d bench -c "DELETE FROM clientes WHERE cpf LIKE 'carga-%'" \
    -c "DELETE FROM funcionarios WHERE cpf LIKE 'carga-%'"
}

# service_start POOL [VAR=value ...]: starts the service with DB_POOL_SIZE=POOL (an empty POOL
# leaves it to the environment or the default) and the extra settings, and waits until it
# answers. Its .env lives in a folder of its own; standard output
# and error go to a log there.
service_start() {
  local pool=$1
  shift
  service_port=$(pg_free_port)
  service_url="http://127.0.0.1:$service_port"
  local dir="$work/service-pool$pool"
  mkdir -p "$dir"
  (umask 077 && cat >"$dir/.env" <<ENV
DB_HOST=127.0.0.1
DB_PORT=$pg_port
DB_USER=bench
DB_NAME=bench
DB_PASSWORD=$pg_password
ENV
  )
  log "starting the service on port $service_port with DB_POOL_SIZE=${pool:-${DB_POOL_SIZE:-default}}"
  (cd "$dir" && exec env API_MODE=release PORT="$service_port" ${pool:+DB_POOL_SIZE="$pool"} "$@" \
    "$build_dir/cmd/api/imobiliaria-api" >"$dir/stdout.log" 2>&1) &
  service_pid=$!
  for _ in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$service_port") 2>/dev/null; then return 0; fi
    kill -0 "$service_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "the service did not start; its output:" >&2
  cat "$dir/stdout.log" >&2
  return 1
}

service_stop() {
  [ -n "$service_pid" ] || return 0
  kill "$service_pid" 2>/dev/null || true
  wait "$service_pid" 2>/dev/null || true
  service_pid=""
}

# The service's resident set, in kB.
service_rss_kb() {
  awk '/^VmRSS:/ { print $2 }' "/proc/$service_pid/status"
}

# ---- Whose CPU time: on a shared machine, how much of it other work took during a run ----

clock_ticks=$(getconf CLK_TCK)

# Clock ticks the whole machine has spent busy (user, nice, system, interrupts).
machine_ticks() { awk '/^cpu / { print $2 + $3 + $4 + $7 + $8 }' /proc/stat; }

# Sums utime, stime, cutime and cstime of the processes named by their ids.
process_ticks() {
  local p
  for p in "$@"; do cat "/proc/$p/stat" 2>/dev/null || true; done |
    awk '{ sub(/^.*\) /, ""); n += $12 + $13 + $14 + $15 } END { print n + 0 }'
}

# Sets own_service, own_postgres and own_client to the clock ticks spent so far by the service,
# by the cluster's processes (ended backends included, through the postmaster's children times)
# and by every command this shell has waited for (wrk, pgbench, psql). Works in the main shell
# only: a subshell or a command substitution sees no waited-for commands.
measure_own_ticks() {
  local postmaster backends=""
  postmaster=$(head -n 1 "$work/pg/data/postmaster.pid" 2>/dev/null || true)
  if [ -n "$postmaster" ]; then backends=$(pgrep -P "$postmaster" | tr '\n' ' ' || true); fi
  # Unquoted on purpose: an empty id is no process, and the backends are a list.
  # shellcheck disable=SC2086
  # The peer's workers are children of its first process.
  # shellcheck disable=SC2046
  own_service=$(process_ticks $service_pid $( [ -n "$service_pid" ] && pgrep -P "$service_pid"))
  # shellcheck disable=SC2086
  own_postgres=$(process_ticks $postmaster $backends)
  times >"$work/times.txt"
  own_client=$(awk -v hz="$clock_ticks" 'NR == 2 {
      for (i = 1; i <= 2; i++) { split($i, t, /[ms]/); n += (t[1] * 60 + t[2]) * hz }
      print int(n) }' "$work/times.txt")
}

# Sets cpu_mark, a point to measure from: "machine service postgres client microseconds".
take_cpu_mark() {
  measure_own_ticks
  cpu_mark="$(machine_ticks) $own_service $own_postgres $own_client ${EPOCHREALTIME/./}"
}

# cpu_record LABEL MARK: records the CPU time since MARK of the service, PostgreSQL and the
# client (ms), which share of the machine's capacity other work took, and the wall time (ms).
# Main shell only.
cpu_record() {
  local label=$1 before after
  before=$2
  take_cpu_mark
  after=$cpu_mark
  record "$(awk -v before="$before" -v after="$after" -v hz="$clock_ticks" -v cores="$cores" \
    -v label="$label" 'BEGIN {
      split(before, b, " "); split(after, a, " ")
      for (i = 1; i <= 5; i++) d[i] = a[i] - b[i]
      own = d[2] + d[3] + d[4]
      others = d[1] - own; if (others < 0) others = 0
      capacity = d[5] / 1e6 * hz * cores
      printf "cpu-result label=%s service_ms=%d postgres_ms=%d client_ms=%d others_pct=%.0f wall_ms=%d\n",
        label, d[2] * 1000 / hz, d[3] * 1000 / hz, d[4] * 1000 / hz, 100 * others / capacity,
        d[5] / 1000 }')"
}

# Appends "<kind> key=value ..." to the results.
record() { printf '%s\n' "$*" >>"$results"; }

# wrk_run LABEL SCRIPT CONNECTIONS SECONDS [VAR=value ...]: one wrk run whose result line is
# recorded and echoed. The extra variables reach the Lua script (BENCH_DELAY_MS and the like).
wrk_run() {
  local label=$1 script=$2 connections=$3 seconds=$4
  shift 4
  local threads=$((connections < 2 ? 1 : 2))
  local out="$work/wrk-${label//\//-}.txt"
  env BENCH_LABEL="$label" "$@" wrk -t "$threads" -c "$connections" -d "${seconds}s" \
    --timeout 10s -s "$bench_dir/wrk/$script.lua" "$service_url" >"$out" 2>&1 ||
    { cat "$out" >&2; return 1; }
  local line
  line=$(grep '^wrk-result ' "$out") || { cat "$out" >&2; return 1; }
  record "$line"
  log "$line"
}

# A short run whose figures are dropped: connections, sessions and caches warm up.
wrk_warm() {
  local script=$1 connections=$2 seconds=$3
  shift 3
  env BENCH_LABEL=warm-up "$@" wrk -t 2 -c "$connections" -d "${seconds}s" --timeout 10s \
    -s "$bench_dir/wrk/$script.lua" "$service_url" >/dev/null 2>&1
}

# The comparison peer's packages, as pinned in bench/peer/package-lock.json. bcrypt is built
# from source against the system's Node.js headers.
peer_install() {
  command -v npm >/dev/null || apt-get install -y nodejs npm >&2
  log "installing the comparison peer's packages"
  (cd "$bench_dir/peer" && npm_config_nodedir=/usr npm ci --no-audit --no-fund >&2)
}

# Starts the peer (one process per core) on a free port, pointed at the bench database.
peer_start() {
  service_port=$(pg_free_port)
  service_url="http://127.0.0.1:$service_port"
  log "starting the comparison peer on port $service_port"
  (cd "$bench_dir/peer" && exec env PORT="$service_port" PGHOST=127.0.0.1 PGPORT="$pg_port"     PGUSER=bench PGDATABASE=bench PGPASSWORD="$pg_password" node server.js     >"$work/peer.log" 2>&1) &
  service_pid=$!
  for _ in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$service_port") 2>/dev/null; then
      sanity_check
      return 0
    fi
    kill -0 "$service_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "the peer did not start; its output:" >&2
  cat "$work/peer.log" >&2
  return 1
}

peer_stop() { service_stop; }

# Fails unless the answers of the routes under load look like the seeded data set.
sanity_check() { python3 "$bench_dir/sanity_check.py" "$service_url"; }
