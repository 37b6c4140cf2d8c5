#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite with CTest in two builds:
#   asan     Debug (line tables only) with AddressSanitizer and UndefinedBehaviorSanitizer, in build/asan;
#   release  the optimised build that scripts/run.sh makes, in build/release (with the tests built too): faults that
#            only optimisation or the linker's dropping of unused libraries brings out show up here.
# ZELMAR_TEST_BUILDS picks the builds and their order (default "asan release"); arguments go to every ctest run.
# Every build runs even when an earlier one failed; the script then exits non-zero.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install-deps.sh"
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
# The leak checker's tracking of dynamic thread-local blocks goes stale once a plug-in with thread-local data is
# unloaded (its tracer then crashes now and then while scanning the main thread); thread-local blocks of threads
# that are still running are not roots for it then.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:intercept_tls_get_addr=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
jobs="${ZELMAR_JOBS:-$(nproc)}"

run_suite() {
    local dir="$1"; shift
    # Errors do not end the script inside a function called with ||: each step is checked.
    "$root/scripts/build.sh" "$dir" "$@" || return 1
    # Each test has a time-out and a home folder of its own (cmake/ZelmarTests.cmake). ctest itself runs with an
    # empty home of the run's, so that whatever still reaches for a home folder is seen there after the run.
    local outer="$dir/Testing/OuterHome" mark="$dir/Testing/RunStart" status=0
    rm -rf "$outer"
    mkdir -p "$outer"
    touch "$mark"
    (cd "$dir" && env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME -u XDG_STATE_HOME HOME="$outer" \
        ctest --output-on-failure --parallel "$jobs" "${ctest_args[@]}") || status=1
    home_untouched "$outer" "$mark" || status=1
    return "$status"
}

# Whether the suite left the user's home alone: nothing in the run's own home (which only a test that missed its own
# would use), and nothing new where the tree's programs write in a home, in the user's as the password database names
# it (the server's own folder is found there, not through HOME).
home_untouched() {
    local outer="$1" mark="$2" user path
    local -a written=()
    user="$(getent passwd "$(id -u)" | cut -d: -f6)"
    mapfile -t written < <(find "$outer" -mindepth 1)
    for path in Zelmar .config/QtProject.conf .config/QtProject .config/Zelmar .local/share/Zelmar; do
        if [[ -n "$user" && -e "$user/$path" ]]; then
            mapfile -t -O "${#written[@]}" written < <(find "$user/$path" -newer "$mark")
        fi
    done
    if ((${#written[@]})); then
        echo "The test suite wrote to a home folder that is not a test's own:" >&2
        printf '    %s\n' "${written[@]}" >&2
        return 1
    fi
}

# CTest's list of the tests that failed in a build's last run, one per line.
failed_tests() {
    local log="$1/Testing/Temporary/LastTestsFailed.log"
    [[ -s "$log" ]] && sed 's/^/    /' "$log"
    return 0
}

ctest_args=("$@")
failed=()
for build in ${ZELMAR_TEST_BUILDS:-asan release}; do
    echo "=== Test suite: $build build"
    case "$build" in
        asan)
            # Line tables are all the sanitizers' reports need; full debug information doubles the build's time.
            run_suite "$root/build/asan" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DZELMAR_SANITIZE=ON ||
                failed+=("$build") ;;
        release)
            # The folder scripts/run.sh uses; a new one leaves the benchmarks out, as run.sh does.
            options=(-DCMAKE_BUILD_TYPE=Release -DZELMAR_BUILD_TESTS=ON)
            [[ -f "$root/build/release/CMakeCache.txt" ]] || options+=(-DZELMAR_BUILD_BENCHMARKS=OFF)
            run_suite "$root/build/release" "${options[@]}" || failed+=("$build") ;;
        *)
            echo "Unknown build '$build' in ZELMAR_TEST_BUILDS (asan, release)" >&2
            exit 2 ;;
    esac
done
if ((${#failed[@]})); then
    # Repeated last, so that the tail of a long log names what failed.
    for build in "${failed[@]}"; do
        echo "Failed in the $build build:" >&2
        failed_tests "$root/build/$build" >&2
    done
    echo "Test suite failed in: ${failed[*]}" >&2
    exit 1
fi
