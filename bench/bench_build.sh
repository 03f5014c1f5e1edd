# Sourced by the comparison scripts: bench_build NAME BUILD TARGET...
# configures BUILD for the benchmarks when it holds no build yet (the build
# type of the deliverables; warnings do not stop a measurement) and builds
# the targets. On a failure it says so as NAME and returns 1: the caller
# ends with 0, as a measurement never fails.
bench_build() {
  local name=$1 build=$2
  shift 2
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVRN_WERROR=OFF -DVRN_BENCH=ON \
      -DVRN_TESTS=OFF >/dev/null || { echo "$name: cannot configure $build" >&2; return 1; }
  fi
  cmake --build "$build" --target "$@" >/dev/null || { echo "$name: build failed" >&2; return 1; }
}
