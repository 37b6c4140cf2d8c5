#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (sanitizers on, every library compiled with coverage) in build/fuzz and
# runs each one briefly on its seeds (ctest label "fuzz"). A crash fails the run; its log names the input, kept in
# build/fuzz/FuzzArtifacts. ZELMAR_FUZZ_SECONDS sets the length of each run (default 10 s); ctest options may follow.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install-deps.sh"
jobs="${ZELMAR_JOBS:-$(nproc)}"
# ccache hits across checkouts: paths inside the tree are hashed relative to it.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
dir="$root/build/fuzz"
CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -G Ninja -DZELMAR_SANITIZE=ON -DZELMAR_FUZZ=ON \
    -DZELMAR_BUILD_BENCHMARKS=OFF -DZELMAR_FUZZ_SECONDS="${ZELMAR_FUZZ_SECONDS:-10}"
cmake --build "$dir" --parallel "$jobs" --target ZelmarFuzzers
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
cd "$dir"
ctest -L fuzz --output-on-failure --parallel "$jobs" "$@"
