#!/usr/bin/env bash
# The service's resident memory against its targets, with run.sh's set-up (Release build,
# throw-away cluster) and the property list grown to 20,000 rows:
#   - 300 clients that each ask for the property list and never read it: the peak stays under
#     400 MB, another client is still answered (200, or the 503 busy answer) within a few
#     seconds, and once the 300 go away the resident memory falls back under 64 MB;
#   - 1,000 idle kept-alive connections: under 64 MB.
# Ends with a table (figure, target, met or missed); the figures are kept in bench/results/.
#
# Settings (environment): BENCH_MEMORY_PROPERTIES (20000), BENCH_MEMORY_CLIENTS (300),
# BENCH_MEMORY_PROBE (/imovel/buscar/1: what the other client asks), BENCH_IDLE_CONNECTIONS
# (1000). Other service settings pass through the environment (e.g. MAX_PENDING_ANSWER_BYTES).
set -euo pipefail
source "$(dirname "$0")/lib.sh"

properties=${BENCH_MEMORY_PROPERTIES:-20000}
clients=${BENCH_MEMORY_CLIENTS:-300}
probe=${BENCH_MEMORY_PROBE:-/imovel/buscar/1}
idle_connections=${BENCH_IDLE_CONNECTIONS:-1000}

# 1,000 idle connections plus the pool need more descriptors than the usual 1024.
ulimit -n 8192 2>/dev/null || ulimit -n "$(ulimit -Hn)"

# Properties past the seeded 1,000, spread over the same condominiums.
seed_properties() {
  log "growing the property list to $properties rows"
  pg_admin -d bench <<SQL
INSERT INTO imoveis (tipo, preco, area_total, estado, num_quartos, num_banheiros, id_condominio)
SELECT CASE WHEN g % 3 = 0 THEN 'casa' ELSE 'apartamento' END, 250000 + 1000 * g, 45 + g % 120,
       CASE WHEN g % 5 = 0 THEN 'reformado' ELSE 'novo' END, 1 + g % 4, 1 + g % 3, c.id
FROM generate_series(1001, $properties) AS g
JOIN (SELECT id, row_number() OVER (ORDER BY id) AS n FROM condominios) AS c
  ON c.n = 1 + (g - 1) % 50;
ANALYZE imoveis;
SQL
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

main() {
  local load_before
  load_before=$(cut -d ' ' -f 1-3 /proc/loadavg)
  bench_requirements
  bench_build api
  cluster_start
  cluster_load
  seed_properties

  service_start 16
  record "rss-result label=fresh rss_kb=$(service_rss_kb)"
  unread_lists
  service_stop

  # A fresh service, so that the idle figure does not carry what the lists left in the heap.
  service_start 16
  idle_connections_rss
  service_stop

  mkdir -p "$results_dir"
  local stamp
  stamp=$(date +%Y%m%d-%H%M%S)
  {
    echo "# machine: $cores cores, $(awk '/^model name/ { sub(/^[^:]*: /, ""); print; exit }' /proc/cpuinfo)"
    echo "# settings: $properties properties, $clients unread lists, $idle_connections idle connections"
    echo "# load average: $load_before before the build, $(cut -d ' ' -f 1-3 /proc/loadavg) at the end"
    cat "$results"
  } >"$results_dir/memory-$stamp.txt"
  python3 "$bench_dir/report.py" memory "$results_dir/memory-$stamp.txt" |
    tee "$results_dir/memory-$stamp.md"
  log "figures kept in bench/results/memory-$stamp.txt and .md"
}

main
