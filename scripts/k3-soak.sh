#!/usr/bin/env bash
# k3-soak.sh [seeds] [first-seed] [build-folder]: runs the K3 fault-schedule runner once for each seed from
# first-seed on (default 200 seeds from 1, build/release), one process a seed, and sums up: seeds run, and every
# failure with its seed and schedule, so that it can be replayed with
#   K3_FAULT_SEEDS=<seed> <build-folder>/Tests/K3/FaultScheduleTest --gtest_filter='Seeds/FaultScheduleRandom.*'
# K3_SOAK_JOBS (default 1) runs that many seeds at once: the schedules time their faults, so a loaded machine may
# fail a seed that a quiet one passes. The output of each failed seed is kept in K3_SOAK_DIR (default a new folder
# under /tmp).
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
count="${1:-200}"
first="${2:-1}"
build="${3:-$root/build/release}"
jobs="${K3_SOAK_JOBS:-1}"
binary="$build/Tests/K3/FaultScheduleTest"
if [[ ! -x "$binary" ]]; then
    echo "k3-soak: no $binary (build the FaultScheduleTest target first)" >&2
    exit 2
fi
out="${K3_SOAK_DIR:-$(mktemp -d /tmp/k3-soak-XXXXXX)}"
mkdir -p "$out"

run_seed() {
    local seed="$1" log="$out/seed-$1.log"
    if K3_FAULT_SEEDS="$seed" timeout 300 "$binary" --gtest_filter='Seeds/FaultScheduleRandom.*' >"$log" 2>&1; then
        rm -f "$log"
        echo "pass $seed"
    else
        echo "fail $seed"
    fi
}
export -f run_seed
export out binary

start=$(date +%s)
seq "$first" $((first + count - 1)) | xargs -P "$jobs" -I{} bash -c 'run_seed {}' >"$out/results"
spent=$(( $(date +%s) - start ))

passed=$(grep -c '^pass' "$out/results")
failed=$(grep -c '^fail' "$out/results")
echo "k3-soak: $((passed + failed)) seeds run ($first to $((first + count - 1))) in ${spent} s: $passed passed," \
     "$failed failed"
for seed in $(grep '^fail' "$out/results" | cut -d' ' -f2 | sort -n); do
    log="$out/seed-$seed.log"
    schedule=$(grep -m1 "^seed $seed: " "$log" | cut -d' ' -f3-)
    why=$(grep -m1 -E "Failure|never ended|Timeout|Aborted|Segmentation" "$log" || true)
    reason=$(grep -m1 -A4 "Failure" "$log" | grep -vE "Failure|^Expected|^  |Which is|Google Test trace" | head -1)
    echo "  seed $seed: ${schedule:-(no schedule printed: see $log)}"
    echo "    ${reason:-$why}"
done
[[ "$failed" -eq 0 ]] && rm -rf "$out" || echo "k3-soak: the failed seeds' output is in $out"
[[ "$failed" -eq 0 ]]
