#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs the whole test suite with CTest.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "$root/build/asan" -DCMAKE_BUILD_TYPE=Debug -DZELMAR_SANITIZE=ON
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
# The leak checker's tracking of dynamic thread-local blocks goes stale once a plug-in with thread-local data is
# unloaded (its tracer then crashes now and then while scanning the main thread); thread-local blocks of threads
# that are still running are not roots for it then.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:intercept_tls_get_addr=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
cd "$root/build/asan"
ctest --output-on-failure --parallel "${ZELMAR_JOBS:-$(nproc)}" --timeout 600 "$@"
