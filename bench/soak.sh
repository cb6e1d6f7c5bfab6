#!/usr/bin/env bash
# A bounded soak run: a few minutes of mixed load (lookups, both lists, employee registrations
# and logins at once, 16 connections in all) against the benchmark set-up, sampling the
# service's resident memory every few seconds. Reports total and failed requests and whether
# memory grew after the warm-up. Figures are kept in bench/results/.
#
# Employees are registered rather than clients so that the client list keeps its 100 rows and
# the list workloads cost the same from start to end.
#
# Settings (environment): BENCH_SOAK_SECONDS (180), BENCH_SOAK_SAMPLE_SECONDS (5),
# BENCH_SOAK_WARM_SECONDS (30): samples up to then count as warm-up.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

soak_seconds=${BENCH_SOAK_SECONDS:-180}
sample_seconds=${BENCH_SOAK_SAMPLE_SECONDS:-5}
warm_seconds=${BENCH_SOAK_WARM_SECONDS:-30}

# Workload script and its connections; 16 in all.
mix=(lookup:6 client_list:2 property_list:2 employee_registration:3 login:3)

sample_rss() {
  local start=$SECONDS
  while kill -0 "$service_pid" 2>/dev/null; do
    echo "rss-sample second=$((SECONDS - start)) rss_kb=$(service_rss_kb)" >>"$work/rss.txt"
    sleep "$sample_seconds"
  done
}

main() {
  bench_requirements
  bench_build api
  cluster_start
  cluster_load
  service_start 16
  sanity_check

  log "soak: ${soak_seconds}s of mixed load (${mix[*]}), resident memory every ${sample_seconds}s"
  : >"$work/rss.txt"
  sample_rss &
  local sampler=$!
  background_pids+=("$sampler")
  local entry pids=()
  take_cpu_mark
  for entry in "${mix[@]}"; do
    wrk_run "soak/$entry" "${entry%%:*}" "${entry##*:}" "$soak_seconds" &
    pids+=("$!")
    background_pids+=("$!")
  done
  local pid failed=0
  for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
  cpu_record soak "$cpu_mark"
  echo "rss-sample second=$soak_seconds rss_kb=$(service_rss_kb)" >>"$work/rss.txt"
  kill "$sampler" 2>/dev/null || true
  [ "$failed" -eq 0 ] || { echo "a wrk run failed" >&2; return 1; }
  sanity_check
  log "the service still answers correctly after the soak"

  mkdir -p "$results_dir"
  local stamp
  stamp=$(date +%Y%m%d-%H%M%S)
  {
    echo "# machine: $cores cores; soak ${soak_seconds}s, warm-up ${warm_seconds}s"
    cat "$results" "$work/rss.txt"
  } >"$results_dir/soak-$stamp.txt"
  python3 "$bench_dir/report.py" soak "$results_dir/soak-$stamp.txt" "$warm_seconds" |
    tee "$results_dir/soak-$stamp.md"
  log "figures kept in bench/results/soak-$stamp.txt and .md"
}

main
