#!/usr/bin/env bash
# What made-up senders cost the real zelmar: made-up programs sending values of their telemetry channels' counter ids
# (k3madeup) to a zelmar started afresh for every run. The figures: the growth of the server's resident set (VmRSS)
# from before the programs greet to a few seconds after their last window was answered (its streams quiet, their
# buffers given back), and the CPU time the server spent from before they greet to a second after that last answer.
# Every run is on loopback inside a network namespace of its own (as root), so no port of the machine is taken and
# no other instance of zelmar is reached.
#
#   Benchmarks/StreamMemory/madeup.sh [--runs N] [--set memory|ids|trace] [--trace] [--out DIR] [--k3madeup PROGRAM]
#                                     BUILD_DIR...
#
# BUILD_DIR is a build folder whose bin/ holds zelmar and its plug-ins (a Release build); several are run in turn,
# run by run. k3madeup is taken from the first build folder that has it (Benchmarks/StreamMemory/k3madeup) unless
# named. Scenarios of the memory set (the default), 10 programs x 8 channels, one value of each id: 40 ids declared;
# 4,100 ids 15 apart, undeclared; the same, declared; and the three again with the programs sending at once. Of the
# ids set, one program of one channel, 50 values of each of 8,000 ids: picked at random, or chosen to collide in a
# multiplicative hash, undeclared and declared. Of the trace set (--trace): one program whose one trace stream
# describes 65,000 call sites of 8,000 bytes (520 MB). Results: DIR/results.tsv (build, scenario, run, rss growth in kB,
# CPU time in ms, bytes sent) and a table on standard output: the growth in MB, or the CPU time in seconds.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"

runs=2
set_name=memory
out=""
madeup=""
builds=()
while (($#)); do
    case "$1" in
        --runs) runs="$2"; shift ;;
        --out) out="$2"; shift ;;
        --set) set_name="$2"; shift ;;
        --trace) set_name=trace ;;
        --k3madeup) madeup="$2"; shift ;;
        -h|--help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
        -*) echo "madeup.sh: unknown option $1" >&2; exit 2 ;;
        *) builds+=("$(cd "$1" && pwd)") ;;
    esac
    shift
done
if ((${#builds[@]} == 0)); then
    echo "madeup.sh: name at least one build folder" >&2
    exit 2
fi
for build in "${builds[@]}"; do
    [[ -x "$build/bin/zelmar" ]] || { echo "madeup.sh: no zelmar in $build/bin" >&2; exit 2; }
    if [[ -z "$madeup" && -x "$build/Benchmarks/StreamMemory/k3madeup" ]]; then
        madeup="$build/Benchmarks/StreamMemory/k3madeup"
    fi
done
[[ -x "$madeup" ]] || { echo "madeup.sh: no k3madeup (build Benchmarks/StreamMemory)" >&2; exit 2; }
out="${out:-/tmp/madeup-$(date +%Y%m%d-%H%M%S)}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"

log() { printf '[%s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }

PORT=9009
case "$set_name" in
    memory)
        SCENARIOS=("40 ids declared|--ids 40 --step 1 --declared"
                   "4,100 far ids undeclared|--ids 4100 --step 15"
                   "4,100 far ids declared|--ids 4100 --step 15 --declared"
                   "40 ids declared, at once|--ids 40 --step 1 --declared --at-once"
                   "4,100 far ids undecl., at once|--ids 4100 --step 15 --at-once"
                   "4,100 far ids decl., at once|--ids 4100 --step 15 --declared --at-once") ;;
    ids)
        one="--programs 1 --channels 1 --ids 8000 --values 50"
        SCENARIOS=("8,000 random ids|$one --pick random"
                   "8,000 colliding ids|$one --pick colliding"
                   "8,000 random ids declared|$one --pick random --declared"
                   "8,000 colliding ids declared|$one --pick colliding --declared") ;;
    trace)
        SCENARIOS=("65,000 call sites of 8 KB|--programs 1 --channels 1 --sites 65000 --site-bytes 8000") ;;
    *) echo "madeup.sh: no set $set_name (memory, ids or trace)" >&2; exit 2 ;;
esac

source "$root/Benchmarks/Common/zelmar.sh"

rss_kb() {
    awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"
}

# The CPU time the process spent so far, user and system, in ms.
cpu_ms() {
    awk -v hz="$(getconf CLK_TCK)" '{ print int(($14 + $15) * 1000 / hz) }' "/proc/$1/stat"
}

# run_one BUILD DIR OPTIONS: one zelmar, one set of programs; prints "growth_kB cpu_ms sent".
run_one() {
    local build="$1" dir="$2" options="$3"
    zelmar_start "$dir" "$PORT" "$build/bin/zelmar" || return 1
    # Its window, plug-ins and threads settle before the count.
    sleep 3
    local before after cpu_before cpu_after
    before="$(rss_kb "$server_pid")"
    cpu_before="$(cpu_ms "$server_pid")"
    # shellcheck disable=SC2086
    "$madeup" --port "$PORT" $options --hold 60 > "$dir/k3madeup.out" 2> "$dir/k3madeup.err" &
    local senders=$!
    for _ in $(seq 1200); do
        [[ -s "$dir/k3madeup.out" ]] && break
        kill -0 "$senders" 2>/dev/null || break
        sleep 0.1
    done
    if [[ ! -s "$dir/k3madeup.out" ]]; then
        log "the programs did not finish: $(tail -3 "$dir/k3madeup.err" | tr '\n' ' ')"
        return 1
    fi
    # What the last records cost is spent within a second; quiet streams write their buffers out and give them back
    # within a few seconds.
    sleep 1
    cpu_after="$(cpu_ms "$server_pid")"
    sleep 4
    after="$(rss_kb "$server_pid")"
    kill -TERM "$senders" 2>/dev/null || true
    wait "$senders" 2>/dev/null || true
    zelmar_close "$dir"
    local sent
    sent="$(sed -n 's/.*"sent":\([0-9]*\).*/\1/p' "$dir/k3madeup.out")"
    echo "$((after - before)) $((cpu_after - cpu_before)) $sent"
}

inside() {
    ip link set lo up
    trap end_jobs EXIT
    : > "$out/results.tsv"
    log "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
    local figure=growth
    [[ "$set_name" == ids ]] && figure=cpu
    for run in $(seq 1 "$runs"); do
        for entry in "${SCENARIOS[@]}"; do
            local scenario="${entry%%|*}" options="${entry#*|}"
            for build in "${builds[@]}"; do
                local dir
                dir="$out/runs/$run/$(basename "$build")/${scenario//[ ,]/_}"
                log "run $run: $scenario on $build"
                local result
                if result="$(run_one "$build" "$dir" "$options")"; then
                    printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$build" "$scenario" "$run" ${result} >> "$out/results.tsv"
                fi
            done
        done
    done
    log "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
    # One row per scenario, one column per build: each run's growth in MB (or CPU time in s), and the bytes sent.
    awk -F'\t' -v figure="$figure" '
        { key = $2 SUBSEP $1
          value = figure == "cpu" ? sprintf("%.2f", $5 / 1000) : sprintf("%+.1f", $4 / 1024)
          cell[key] = cell[key] (cell[key] ? " / " : "") value
          sent[$2] = $6; if (!($2 in seen)) { seen[$2] = 1; order[++n] = $2 }
          if (!($1 in built)) { built[$1] = 1; builds[++m] = $1 } }
        END {
            unit = figure == "cpu" ? " s CPU" : " MB"
            printf "%-32s %8s", "scenario", "sent MB"
            for (j = 1; j <= m; j++) printf "   %-24s", builds[j]
            printf "\n"
            for (i = 1; i <= n; i++) {
                printf "%-32s %8.1f", order[i], sent[order[i]] / 1e6
                for (j = 1; j <= m; j++) printf "   %-24s", cell[order[i] SUBSEP builds[j]] unit
                printf "\n"
            }
        }' "$out/results.tsv" | tee "$out/table.txt"
}

if [[ "${MADEUP_INSIDE:-0}" == 1 ]]; then
    inside
else
    args=(--runs "$runs" --set "$set_name" --out "$out" --k3madeup "$madeup")
    exec unshare --net -- env MADEUP_INSIDE=1 bash "$0" "${args[@]}" "${builds[@]}"
fi
