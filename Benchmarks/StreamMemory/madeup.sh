#!/usr/bin/env bash
# What made-up senders cost the real zelmar: made-up programs sending values of their telemetry channels' counter ids
# (k3madeup) to a zelmar started afresh for every run. The figures: the growth of the server's resident set (VmRSS)
# from before the programs greet to a few seconds after their last window was answered (its streams quiet, their
# buffers given back), and the CPU time the server spent from before they greet to a second after that last answer.
# Every run is on loopback inside a network namespace of its own (as root), so no port of the machine is taken and
# no other instance of zelmar is reached.
#
#   Benchmarks/StreamMemory/madeup.sh [--runs N] [--set memory|ids|trace|share|sender|senders|linger] [--trace]
#                                     [--out DIR] [--k3madeup PROGRAM] [--k3stored PROGRAM] [--k3load PROGRAM]
#                                     [--drop-stores] [--only PATTERN] BUILD_DIR...
#
# BUILD_DIR is a build folder whose bin/ holds zelmar and its plug-ins (a Release build); several are run in turn,
# run by run. k3madeup and k3stored are taken from the first build folder that has them
# (Benchmarks/StreamMemory/k3madeup, Benchmarks/EndToEnd/k3stored) unless named; the real program is each build's
# own k3load (Benchmarks/EndToEnd/k3load) unless one is named for all. With --drop-stores a run's stored streams are
# deleted once counted (made-up programs at their share store hundreds of MB a run). With --only, only the set's
# scenarios whose names match the extended regular expression PATTERN run. Scenarios of the memory set (the
# default), 10 programs x 8 channels, one value of each id: 40 ids declared; 4,100 ids 15 apart, undeclared; the same,
# declared; and the three again with the programs sending at once. Of the ids set, one program of one channel, 50
# values of each of 8,000 ids: picked at random, or chosen to collide in a multiplicative hash, undeclared and
# declared. Of the trace set (--trace): one program whose one trace stream describes 65,000 call sites of 8,000 bytes
# (520 MB). Of the share set: one program whose 8 (at a "Memory limit (MB)" of 128) or 32 (at 512) trace channels each
# describe call sites just inside what the server holds for a stream (2,047 of 8,192 bytes, 16 MiB), each until its
# first window refused; then a real program (k3load, one thread, 20,000 calls at 20,000 a second) logs, while the
# made-up one is silent, or 15 s after it ended without a bye; its stored records are counted by k3stored once the
# server closed. Of the sender set: 2, 3 or 16 made-up programs of one sender (the loopback, as the real program),
# process ids of their own, each with 6 trace channels from clients of their own describing call sites as the share
# set's until their first window refused; at 128 and 512 MB, then silent, kept busy (a call every 300 ms on each
# channel, so that their streams never go quiet) or ended 15 s before the real program logs. The senders set: the
# same, each made-up program from a loopback address of its own (127.0.0.2 on). Of the linger set, made-up programs
# that come and never leave (k3madeup --linger): one a round, 24 a second for 180 s, each a hello, a malformed
# datagram and a window, never a bye; and the same programs each naming the process id and start of one real program
# (k3load, logging 5 calls a second beside them) and opening a stream. Its server's VmRSS and the stream folders on
# disk (its store and the data folder of its home) are sampled every 5 s from the programs' first hello to 20 s after
# the last, into DIR/runs/.../samples.tsv (seconds, VmRSS in kB, folders). Results: DIR/results.tsv (build,
# scenario, run, rss growth in kB, CPU time in ms, bytes sent, and for the share and sender sets the real program's
# calls taken and records stored) and a table on standard output: the growth in MB (with the real program's stored of
# taken; for the linger set, the folders made), or the CPU time in seconds.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"

runs=2
set_name=memory
out=""
madeup=""
stored_reader=""
load=""
drop_stores=0
only=""
builds=()
while (($#)); do
    case "$1" in
        --runs) runs="$2"; shift ;;
        --out) out="$2"; shift ;;
        --set) set_name="$2"; shift ;;
        --trace) set_name=trace ;;
        --k3madeup) madeup="$2"; shift ;;
        --k3stored) stored_reader="$2"; shift ;;
        --k3load) load="$2"; shift ;;
        --drop-stores) drop_stores=1 ;;
        --only) only="$2"; shift ;;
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
    if [[ -z "$stored_reader" && -x "$build/Benchmarks/EndToEnd/k3stored" ]]; then
        stored_reader="$build/Benchmarks/EndToEnd/k3stored"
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
    share)
        # Server and real program options (--memory MB, --real SECONDS after the made-up program was answered or,
        # with --hold 0, ended) before those of k3madeup.
        at_share="--programs 1 --sites 2047 --site-bytes 8192 --batch 7 --until-refused"
        SCENARIOS=("8 channels at their share, 128 MB|--memory 128 --real 0 --channels 8 $at_share"
                   "32 channels at their share, 512 MB|--memory 512 --real 0 --channels 32 $at_share"
                   "8 channels, ended 15 s before, 128 MB|--memory 128 --real 15 --hold 0 --channels 8 $at_share"
                   "32 channels, ended 15 s before, 512 MB|--memory 512 --real 15 --hold 0 --channels 32 $at_share") ;;
    linger)
        SCENARIOS=("24 programs a second, 180 s|--linger 180 --rate 24"
                   "24 a second as a real one, with a stream|--as-real --linger 180 --rate 24") ;;
    sender|senders)
        # 6 channels a program, each a client of its own: one channel refused holds none of the others back.
        SCENARIOS=()
        for memory in 128 512; do
            for kind in silent busy ended; do
                for programs in 2 3 16; do
                    madeup_options="--programs $programs --channels 6 --client-per-channel --sites 2047"
                    madeup_options+=" --site-bytes 8192 --batch 7 --until-refused"
                    [[ "$set_name" == senders ]] && madeup_options+=" --senders $programs"
                    case "$kind" in
                        silent) run_options="--real 0" ;;
                        busy) run_options="--real 0 --busy-ms 300" ;;
                        ended) run_options="--real 15 --hold 0" ;;
                    esac
                    SCENARIOS+=("$programs programs $kind, $memory MB|--memory $memory $run_options $madeup_options")
                done
            done
        done ;;
    *) echo "madeup.sh: no set $set_name (memory, ids, trace, share, sender, senders or linger)" >&2; exit 2 ;;
esac
if [[ -n "$only" ]]; then
    matching=()
    for entry in "${SCENARIOS[@]}"; do
        [[ "${entry%%|*}" =~ $only ]] && matching+=("$entry")
    done
    ((${#matching[@]})) || { echo "madeup.sh: no scenario of the $set_name set matches $only" >&2; exit 2; }
    SCENARIOS=("${matching[@]}")
fi
if [[ "$set_name" == share || "$set_name" == sender* ]] && [[ ! -x "$stored_reader" ]]; then
    echo "madeup.sh: no k3stored (build Benchmarks/EndToEnd)" >&2
    exit 2
fi

source "$root/Benchmarks/Common/zelmar.sh"

rss_kb() {
    awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"
}

# The CPU time the process spent so far, user and system, in ms.
cpu_ms() {
    awk -v hz="$(getconf CLK_TCK)" '{ print int(($14 + $15) * 1000 / hz) }' "/proc/$1/stat"
}

# run_one BUILD DIR OPTIONS: one zelmar, one set of programs (and a real one, with --real); prints "growth_kB cpu_ms
# sent", and the real program's "taken stored".
run_one() {
    local build="$1" dir="$2" memory=512 real="" hold=60 madeup_options=()
    read -r -a options <<< "$3"
    while ((${#options[@]})); do
        case "${options[0]}" in
            --memory) memory="${options[1]}"; options=("${options[@]:2}") ;;
            --real) real="${options[1]}"; options=("${options[@]:2}") ;;
            --hold) hold="${options[1]}"; options=("${options[@]:2}") ;;
            *) madeup_options+=("${options[0]}"); options=("${options[@]:1}") ;;
        esac
    done
    ZELMAR_MEMORY_MB="$memory" zelmar_start "$dir" "$PORT" "$build/bin/zelmar" || return 1
    # Its window, plug-ins and threads settle before the count.
    sleep 3
    local before after cpu_before cpu_after
    before="$(rss_kb "$server_pid")"
    cpu_before="$(cpu_ms "$server_pid")"
    "$madeup" --port "$PORT" "${madeup_options[@]}" --hold "$hold" > "$dir/k3madeup.out" 2> "$dir/k3madeup.err" &
    local senders=$!
    for _ in $(seq 1200); do
        [[ -s "$dir/k3madeup.out" ]] && break
        kill -0 "$senders" 2>/dev/null || break
        sleep 0.1
    done
    if [[ ! -s "$dir/k3madeup.out" ]]; then
        log "the programs did not finish: $(tail -3 "$dir/k3madeup.err" | tr '\n' ' ')"
        kill -TERM "$senders" 2>/dev/null || true
        wait "$senders" 2>/dev/null || true
        zelmar_close "$dir"
        ((drop_stores)) && rm -rf "$dir/store"
        return 1
    fi
    local real_program="${load:-$build/Benchmarks/EndToEnd/k3load}"
    if [[ -n "$real" ]]; then
        sleep "$real"
        "$real_program" --threads 1 --records 20000 --rate 20000 --kind trace --id 7 --channel real --wait-s 30 \
            --k3 " /K3.Sink=Zelmar /K3.Addr=127.0.0.1 /K3.Port=$PORT /K3.Eto=5" > "$dir/real.json" 2> "$dir/real.err" ||
            log "the real program failed: $(tail -2 "$dir/real.err" | tr '\n' ' ')"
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
    local sent taken="" stored=""
    sent="$(sed -n 's/.*"sent":\([0-9]*\).*/\1/p' "$dir/k3madeup.out")"
    if [[ -n "$real" ]]; then
        taken="$(sed -n 's/.*"taken":\([0-9]*\).*/\1/p' "$dir/real.json")"
        "$stored_reader" "$dir/store" > "$dir/stored.txt" 2>&1 || true
        stored="$(awk '$1 == "id" && $2 == 7 { print $4 }' "$dir/stored.txt")"
    fi
    ((drop_stores)) && rm -rf "$dir/store"
    true
    echo "$((after - before)) $((cpu_after - cpu_before)) $sent ${taken:-0} ${stored:-0}"
}

# The stream folders under DIR's store and its home's data folder, by their main files (one a stream): counted
# without a process for each, which would take the server's cores from it.
folders() {
    find "$1/store" "$1/home/data" -mindepth 2 -maxdepth 4 -type f \( -name Telemetry.k3m -o -name Trace.k3t \) \
        2>/dev/null | wc -l
}

# run_linger BUILD DIR OPTIONS: one zelmar, made-up programs for as long as k3madeup --linger says (with --as-real,
# each naming a real program that logs beside them); samples every 5 s as said above. Prints "growth_kB cpu_ms sent
# kept folders".
run_linger() {
    local build="$1" dir="$2" as_real=0 madeup_options=() options=()
    read -r -a options <<< "$3"
    for option in "${options[@]}"; do
        if [[ "$option" == --as-real ]]; then
            as_real=1
        else
            madeup_options+=("$option")
        fi
    done
    zelmar_start "$dir" "$PORT" "$build/bin/zelmar" || return 1
    sleep 3
    local before cpu_before real=""
    before="$(rss_kb "$server_pid")"
    cpu_before="$(cpu_ms "$server_pid")"
    if ((as_real)); then
        "$build/Benchmarks/EndToEnd/k3load" --threads 1 --records 1100 --seconds 230 --rate 5 --kind trace \
            --id 7 --channel real --wait-s 30 --ready-file "$dir/real.ready" \
            --k3 " /K3.Sink=Zelmar /K3.Addr=127.0.0.1 /K3.Port=$PORT /K3.Eto=5" > "$dir/real.json" 2> "$dir/real.err" &
        real=$!
        for _ in $(seq 300); do
            [[ -e "$dir/real.ready" ]] && break
            sleep 0.1
        done
        madeup_options+=(--as "$real")
    fi
    local start
    start="$(date +%s)"
    "$madeup" --port "$PORT" "${madeup_options[@]}" > "$dir/k3madeup.out" 2> "$dir/k3madeup.err" &
    local senders=$!
    : > "$dir/samples.tsv"
    local ended=""
    while true; do
        printf '%s\t%s\t%s\n' "$(($(date +%s) - start))" "$(rss_kb "$server_pid")" "$(folders "$dir")" \
            >> "$dir/samples.tsv"
        if [[ -z "$ended" ]] && ! kill -0 "$senders" 2>/dev/null; then
            ended="$(date +%s)"
        fi
        [[ -n "$ended" ]] && (($(date +%s) - ended >= 20)) && break
        sleep 5
    done
    wait "$senders" 2>/dev/null || true
    local after cpu_after kept sent count
    after="$(rss_kb "$server_pid")"
    cpu_after="$(cpu_ms "$server_pid")"
    count="$(folders "$dir")"
    if [[ -n "$real" ]]; then
        kill -TERM "$real" 2>/dev/null || true
        wait "$real" 2>/dev/null || true
    fi
    zelmar_close "$dir"
    sent="$(sed -n 's/.*"sent":\([0-9]*\).*/\1/p' "$dir/k3madeup.out")"
    kept="$(sed -n 's/.*"kept":\([0-9]*\).*/\1/p' "$dir/k3madeup.out")"
    echo "$((after - before)) $((cpu_after - cpu_before)) ${sent:-0} ${kept:-0} $count"
}

inside() {
    ip link set lo up
    trap end_jobs EXIT
    : > "$out/results.tsv"
    log "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
    local figure=growth
    [[ "$set_name" == ids ]] && figure=cpu
    [[ "$set_name" == linger ]] && figure=linger
    for run in $(seq 1 "$runs"); do
        for entry in "${SCENARIOS[@]}"; do
            local scenario="${entry%%|*}" options="${entry#*|}"
            for build in "${builds[@]}"; do
                local dir
                dir="$out/runs/$run/$(basename "$build")/${scenario//[ ,]/_}"
                log "run $run: $scenario on $build"
                local result
                local run_it=run_one
                [[ "$set_name" == linger ]] && run_it=run_linger
                if result="$("$run_it" "$build" "$dir" "$options")"; then
                    # shellcheck disable=SC2086
                    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$build" "$scenario" "$run" ${result} \
                        >> "$out/results.tsv"
                fi
            done
        done
    done
    log "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
    # One row per scenario, one column per build: each run's growth in MB (or CPU time in s) with, where a real
    # program ran, its records stored of its calls taken; and the bytes sent.
    awk -F'\t' -v figure="$figure" '
        { key = $2 SUBSEP $1
          value = figure == "cpu" ? sprintf("%.2f", $5 / 1000) : sprintf("%+.1f", $4 / 1024)
          if (figure == "linger") value = value sprintf(" (%d folders)", $8)
          else if ($7 > 0) value = value sprintf(" (%d of %d)", $8, $7)
          cell[key] = cell[key] (cell[key] ? " / " : "") value
          sent[$2] = $6; if (!($2 in seen)) { seen[$2] = 1; order[++n] = $2 }
          if (!($1 in built)) { built[$1] = 1; builds[++m] = $1 } }
        END {
            unit = figure == "cpu" ? "s CPU" : "MB"
            printf "%-40s %8s", "scenario (" unit ")", "sent MB"
            for (j = 1; j <= m; j++) printf "   %-24s", builds[j]
            printf "\n"
            for (i = 1; i <= n; i++) {
                printf "%-40s %8.1f", order[i], sent[order[i]] / 1e6
                for (j = 1; j <= m; j++) printf "   %-24s", cell[order[i] SUBSEP builds[j]]
                printf "\n"
            }
        }' "$out/results.tsv" | tee "$out/table.txt"
}

if [[ "${MADEUP_INSIDE:-0}" == 1 ]]; then
    inside
else
    args=(--runs "$runs" --set "$set_name" --out "$out" --k3madeup "$madeup")
    [[ -n "$stored_reader" ]] && args+=(--k3stored "$stored_reader")
    [[ -n "$load" ]] && args+=(--k3load "$(cd "$(dirname "$load")" && pwd)/$(basename "$load")")
    ((drop_stores)) && args+=(--drop-stores)
    [[ -n "$only" ]] && args+=(--only "$only")
    exec unshare --net -- env MADEUP_INSIDE=1 bash "$0" "${args[@]}" "${builds[@]}"
fi
