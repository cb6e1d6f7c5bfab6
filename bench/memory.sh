#!/usr/bin/env bash
# The service's resident memory against its targets, with run.sh's set-up (Release build,
# throw-away cluster) and the property list grown to 20,000 rows:
#   - 300 clients that each ask for the property list and never read it: the peak stays under
#     400 MB, another client is still answered (200, or the 503 busy answer) within a few
#     seconds, and once the 300 go away the resident memory falls back under 64 MB;
#   - 1,000 idle kept-alive connections: under 64 MB;
#   - last, the property table emptied and listed once, then grown by 200,000 rows and listed
#     again with MAX_PENDING_ANSWER_BYTES=2000000: the peak while it is answered stays <= 40 MB.
# Ends with a table (figure, target, met or missed); the figures are kept in bench/results/.
#
# Settings (environment): BENCH_MEMORY_PROPERTIES (20000), BENCH_MEMORY_CLIENTS (300),
# BENCH_MEMORY_PROBE (/imovel/buscar/1: what the other client asks), BENCH_IDLE_CONNECTIONS
# (1000), BENCH_GROWN_PROPERTIES (200000). Other service settings pass through the environment
# (e.g. MAX_PENDING_ANSWER_BYTES; the grown list sets its own).
set -euo pipefail
source "$(dirname "$0")/lib.sh"

properties=${BENCH_MEMORY_PROPERTIES:-20000}
clients=${BENCH_MEMORY_CLIENTS:-300}
probe=${BENCH_MEMORY_PROBE:-/imovel/buscar/1}
idle_connections=${BENCH_IDLE_CONNECTIONS:-1000}
grown_properties=${BENCH_GROWN_PROPERTIES:-200000}
grown_limit=2000000

# 1,000 idle connections plus the pool need more descriptors than the usual 1024.
ulimit -n 8192 2>/dev/null || ulimit -n "$(ulimit -Hn)"

seed_properties() {
  log "growing the property list to $properties rows"
  grow_properties "$properties"
}

unread_lists() {
  log "$clients clients ask for /imovel/listar and never read; $probe asked meanwhile"
  record "$(python3 "$bench_dir/unread_lists.py" 127.0.0.1 "$service_port" "$clients" \
    "$service_pid" /imovel/listar "$probe")"
}

idle_connections_rss() {
  log "resident memory with $idle_connections idle kept-alive connections"
  record "$(python3 "$bench_dir/idle_connections.py" 127.0.0.1 "$service_port" \
    "$idle_connections" "$service_pid")"
}

# One GET /imovel/listar on a connection of its own: "STATUS SECONDS BYTES", status 000 when no
# answer came.
list_properties() {
  curl -s -o /dev/null --max-time 120 -w '%{http_code} %{time_total} %{size_download}\n' \
    "$service_url/imovel/listar" || true
}

# Appends the service's resident set (kB) to the file $1 every 20 ms, until stopped or the
# service is gone. Builtins only, so that a sample costs no process: the pause is a timed read
# on a pipe that this shell itself holds open for writing, which never has anything to read.
sample_rss_often() {
  local pause name value rest rss
  exec {pause}<> <(:)
  while :; do
    rss=""
    while read -r name value rest; do
      if [ "$name" = VmRSS: ]; then rss=$value; break; fi
    done 2>/dev/null <"/proc/$service_pid/status" || true
    [ -n "$rss" ] || return 0
    echo "$rss" >>"$1"
    read -r -t 0.02 -u "$pause" rest || true
  done
}

# A fresh service, its answers limited to $grown_limit bytes, lists the emptied property table;
# then $grown_properties rows arrive in one insert (not analysed: the table grew behind the
# service's back) and it lists them again while its resident memory is sampled. That list is
# read a row at a time and refused (503 busy) once its answer passes the limit, so its rows are
# never held whole. Empties the table, so it runs last.
grown_list() {
  log "property list empty, then grown by $grown_properties rows" \
    "(MAX_PENDING_ANSWER_BYTES=$grown_limit)"
  pg_admin -d bench -c "TRUNCATE imoveis"
  service_start 16 MAX_PENDING_ANSWER_BYTES="$grown_limit"
  local empty rss_empty
  empty=$(list_properties)
  rss_empty=$(service_rss_kb)
  pg_admin -d bench <<SQL
INSERT INTO imoveis (tipo, preco, area_total, estado, num_quartos, num_banheiros, id_condominio)
SELECT CASE WHEN g % 3 = 0 THEN 'casa' ELSE 'apartamento' END, 250000 + 1000 * g, 45 + g % 120,
       CASE WHEN g % 5 = 0 THEN 'reformado' ELSE 'novo' END, 1 + g % 4, 1 + g % 3, c.id
FROM generate_series(1, $grown_properties) AS g
JOIN (SELECT id, row_number() OVER (ORDER BY id) AS n FROM condominios) AS c
  ON c.n = 1 + (g - 1) % 50;
SQL

  local samples="$work/grown-rss.txt" hwm_reset=0
  : >"$samples"
  # Writing 5 to clear_refs resets VmHWM to the current resident set (Linux 4.0 on), so that
  # it also catches a peak between two samples.
  if { echo 5 >"/proc/$service_pid/clear_refs"; } 2>/dev/null; then hwm_reset=1; fi
  sample_rss_often "$samples" &
  local sampler=$!
  background_pids+=("$sampler")
  local answer
  answer=$(list_properties)
  kill "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true

  local status seconds bytes peak hwm=-
  read -r status seconds bytes <<<"$answer"
  peak=$(sort -n "$samples" | tail -n 1)
  if [ "$hwm_reset" -eq 1 ]; then
    hwm=$(awk '/^VmHWM:/ { print $2 }' "/proc/$service_pid/status" 2>/dev/null || echo -)
  fi
  local line
  line="grown-result properties=$grown_properties limit=$grown_limit empty_status=${empty%% *}"
  line+=" rss_empty_kb=$rss_empty status=$status seconds=$seconds bytes=$bytes"
  line+=" peak_kb=${peak:-0} hwm_kb=${hwm:--} samples=$(wc -l <"$samples")"
  record "$line"
  log "$line"
  service_stop
}

main() {
  local load_before
  load_before=$(cut -d ' ' -f 1-3 /proc/loadavg)
  bench_service_with_data
  seed_properties

  service_start 16
  record "rss-result label=fresh rss_kb=$(service_rss_kb)"
  unread_lists
  service_stop

  # A fresh service, so that the idle figure does not carry what the lists left in the heap.
  service_start 16
  idle_connections_rss
  service_stop

  grown_list

  mkdir -p "$results_dir"
  local stamp
  stamp=$(date +%Y%m%d-%H%M%S)
  {
    echo "# machine: $cores cores, $(awk '/^model name/ { sub(/^[^:]*: /, ""); print; exit }' /proc/cpuinfo)"
    echo "# settings: $properties properties, $clients unread lists, $idle_connections idle connections, $grown_properties properties in the grown list"
    echo "# load average: $load_before before the build, $(cut -d ' ' -f 1-3 /proc/loadavg) at the end"
    cat "$results"
  } >"$results_dir/memory-$stamp.txt"
  python3 "$bench_dir/report.py" memory "$results_dir/memory-$stamp.txt" |
    tee "$results_dir/memory-$stamp.md"
  log "figures kept in bench/results/memory-$stamp.txt and .md"
}

main
