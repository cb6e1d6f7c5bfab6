#!/usr/bin/env bash
# Builds the Debian package imobiliaria-api_<version>_amd64.deb (and its -dbgsym .ddeb, the
# binary's line tables) from a Release build in ${PACKAGE_BUILD_DIR:-build-package}, with
# Debian's hardening flags, and prints the package's path on its last line.
# Needs dpkg-dev: WITH_PACKAGE_TOOLS=1 scripts/deps.sh. Extra arguments go to CMake.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${PACKAGE_BUILD_DIR:-build-package}
[[ "$build_dir" == /* ]] || build_dir=$PWD/$build_dir
source scripts/lib/ccache.sh

# Hardening only: the optimisation and debug levels stay the Release build's own.
flags() {
  DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1" |
    tr ' ' '\n' | grep -v -e '^-g' -e '^-O' | tr '\n' ' '
}

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DAPI_DEB=ON \
  -DAPI_TESTS=OFF -DAPI_BENCH=OFF -DAPI_FUZZ=OFF -DAPI_SANITIZE=OFF -DAPI_TSAN=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_CXX_FLAGS="$(flags CPPFLAGS) $(flags CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(flags LDFLAGS)" "${compiler_cache[@]}" "$@" >/dev/null
cmake --build "$build_dir" -j "$(nproc)"
rm -f "$build_dir"/imobiliaria-api*.deb "$build_dir"/imobiliaria-api*.ddeb
(cd "$build_dir" && cpack -G DEB >cpack.log 2>&1) || { cat "$build_dir/cpack.log" >&2; exit 1; }
ls "$build_dir"/imobiliaria-api_*.deb
