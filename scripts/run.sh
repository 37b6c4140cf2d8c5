#!/usr/bin/env bash
# Installs what is missing, builds in Release and starts zelmar with the given arguments.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install-deps.sh"
# A new folder builds the program and its plug-ins only; one that scripts/test.sh also uses keeps its tests.
options=(-DCMAKE_BUILD_TYPE=Release)
[[ -f "$root/build/release/CMakeCache.txt" ]] || options+=(-DZELMAR_BUILD_TESTS=OFF -DZELMAR_BUILD_BENCHMARKS=OFF)
"$root/scripts/build.sh" "$root/build/release" "${options[@]}"
program="$root/build/release/bin/zelmar"
if [[ -x "$program" ]]; then
    # Without a display, run on a virtual one so the program still starts.
    if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" && -z "${QT_QPA_PLATFORM:-}" ]]; then
        exec xvfb-run -a "$program" "$@"
    fi
    exec "$program" "$@"
fi
echo "zelmar is not built yet; the libraries built so far are in $root/build/release."
echo "Run scripts/test.sh to build and run the test suite."
