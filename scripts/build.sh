#!/usr/bin/env bash
# build.sh <build-folder> <cmake options...>: configures (once) and builds the whole tree.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="$1"; shift
jobs="${ZELMAR_JOBS:-$(nproc)}"
cmake -S "$root" -B "$dir" -G Ninja "$@"
cmake --build "$dir" --parallel "$jobs"
