#!/usr/bin/env bash
# The list routes' targets, with run.sh's set-up (Release build, throw-away cluster) and the
# property list grown to 20,000 rows:
#   - the whole property list's bytes as it is, gzip and zstd (at the service's fast level), and
#     the time per answer of each at 16 connections: compressed to <= 15 % of its bytes;
#   - a 20-row page of properties filtered by city and bedrooms against the lookup of one
#     property, each at 16 connections: the page at >= 0.8 of the lookup's rate;
#   - the cost of a 304 (If-None-Match with the list's tag) beside the full answer's.
# Ends with a table (figure, target, met or missed); the figures are kept in bench/results/.
#
# Settings (environment): BENCH_SECONDS (10) per measured run, BENCH_WARM_SECONDS (2),
# BENCH_CONNECTIONS (16), BENCH_LIST_PROPERTIES (20000).
set -euo pipefail
source "$(dirname "$0")/lib.sh"

seconds=${BENCH_SECONDS:-10}
warm=${BENCH_WARM_SECONDS:-2}
connections=${BENCH_CONNECTIONS:-16}
properties=${BENCH_LIST_PROPERTIES:-20000}
page="/imovel/listar?cidade=Cidade%203&quartos_min=2&limit=20"

# measure LABEL VAR=value ...: a warm-up, then a measured wrk run of bench/wrk/list.lua.
measure() {
  local label=$1
  shift
  wrk_warm list "$connections" "$warm" "$@"
  take_cpu_mark
  wrk_run "$label" list "$connections" "$seconds" "$@"
  cpu_record "$label" "$cpu_mark"
}

# The bytes of the whole list as coded by `curl -H Accept-Encoding: $1` (undecoded).
list_bytes() {
  curl -s -o /dev/null -w '%{size_download}' -H "Accept-Encoding: $1" "$service_url/imovel/listar"
}

bench_requirements
command -v curl >/dev/null || { echo "missing: curl" >&2; exit 1; }
bench_build api
cluster_start
cluster_load
log "growing the property list to $properties rows"
grow_properties "$properties"
service_start ""

plain=$(list_bytes identity)
gzip_bytes=$(list_bytes gzip)
zstd_bytes=$(list_bytes zstd)
record "bytes-result plain=$plain gzip=$gzip_bytes zstd=$zstd_bytes"
log "list bytes: plain $plain, gzip $gzip_bytes, zstd $zstd_bytes"
tag=$(curl -s -o /dev/null -D - "$service_url/imovel/listar" | tr -d '\r' |
  awk 'tolower($1) == "etag:" { print $2 }')
[ -n "$tag" ] || { echo "the list has no ETag" >&2; exit 1; }

wrk_warm lookup "$connections" "$warm" BENCH_PROPERTIES="$properties"
take_cpu_mark
wrk_run lookup lookup "$connections" "$seconds" BENCH_PROPERTIES="$properties"
cpu_record lookup "$cpu_mark"
measure filtered-page BENCH_PATH="$page"
measure list-plain BENCH_PATH=/imovel/listar
measure list-gzip BENCH_PATH=/imovel/listar BENCH_ENCODING=gzip
measure list-zstd BENCH_PATH=/imovel/listar BENCH_ENCODING=zstd
measure list-304 BENCH_PATH=/imovel/listar BENCH_TAG="$tag"
service_stop

python3 "$bench_dir/report.py" lists "$results" | tee "$work/lists.md"
mkdir -p "$results_dir"
cp "$results" "$results_dir/lists-$(date +%Y%m%d-%H%M%S).txt"
