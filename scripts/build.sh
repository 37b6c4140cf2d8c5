#!/usr/bin/env bash
# build.sh <build-folder> <cmake options...>: configures (once) and builds the whole tree.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="$1"; shift
jobs="${ZELMAR_JOBS:-$(nproc)}"
# ccache hits across checkouts: paths inside the tree are hashed relative to it.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
cmake -S "$root" -B "$dir" -G Ninja "$@"
cmake --build "$dir" --parallel "$jobs"
