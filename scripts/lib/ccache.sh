# Sourced by the build scripts (from the checkout's root): with ccache installed, $compiler_cache
# holds the CMake arguments that put it in front of the compiler. Every checkout on one machine
# shares its cache (~/.cache/ccache): paths are hashed relative to the checkout, so a fresh clone
# in another folder compiles only what changed.
compiler_cache=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true
  compiler_cache=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
