#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running need, when any is missing.
# As root it uses apt-get; otherwise it prints the command to run and stops.
set -euo pipefail

# What building and running the service needs, and curl for the examples of docs/API.md; the
# test and benchmark libraries come with the switches below, so that ./scripts/run installs only
# what it builds.
packages=(
  g++ cmake ninja-build pkg-config make
  libboost1.81-dev libpq-dev libfmt-dev libcrypt-dev libssl-dev zlib1g-dev libzstd-dev
  postgresql postgresql-client openssl curl
)
# The tests' and benchmarks' libraries (CMake options API_TESTS and API_BENCH), and the compiler
# cache that the test script's five builds share between runs.
[ "${WITH_TEST_LIBS:-0}" = 1 ] && packages+=(libgtest-dev libgmock-dev libbenchmark-dev ccache)
[ "${WITH_BENCH_TOOLS:-0}" = 1 ] &&
  packages+=(wrk postgresql-contrib libgtest-dev libgmock-dev libbenchmark-dev)
# scripts/test: the sanitizer runtimes (normally pulled in by g++), libFuzzer's driver for the
# fuzz targets and objcopy to adapt it.
[ "${WITH_TEST_TOOLS:-0}" = 1 ] && packages+=(libasan8 libubsan1 libtsan2 libclang-rt-14-dev binutils)
# scripts/test's pooler stage: the connection pooler and the load balancer it starts.
[ "${WITH_POOLER_TOOLS:-0}" = 1 ] && packages+=(pgbouncer haproxy)
# scripts/test's failover stage: pg_auto_failover's monitor and keeper (pg_autoctl), and HAProxy.
[ "${WITH_FAILOVER_TOOLS:-0}" = 1 ] && packages+=(postgresql-15-auto-failover haproxy)
# scripts/test's package stage: dpkg-shlibdeps and dpkg-buildflags (dpkg-dev), Debian's package
# checker, what the package's maintainer scripts call (adduser, deb-systemd-helper), and curl.
[ "${WITH_PACKAGE_TOOLS:-0}" = 1 ] && packages+=(dpkg-dev lintian adduser init-system-helpers curl)
# scripts/test's unit, asan and tsan stages: promtool checks a live scrape of /metrics; Node (18.17
# or later: Debian 12's is 18.20) runs the OpenAPI linter and the contract test's validator
# (tools/openapi) and builds the reference page that /docs serves; headless Chromium opens that
# page; Python checks the service's JSON log lines and the Markdown files' links. Some Node builds
# bring npm along; Debian's needs its npm package.
if [ "${WITH_CHECK_TOOLS:-0}" = 1 ]; then
  packages+=(prometheus nodejs chromium python3)
  command -v npm >/dev/null 2>&1 || packages+=(npm)
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == *"install ok installed"* ]] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

cmd="apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages: ${missing[*]}" >&2
  echo "Install them as root with:" >&2
  echo "  sudo sh -c '$cmd'" >&2
  exit 1
fi
echo "Installing: ${missing[*]}"
sh -c "$cmd"
