#!/usr/bin/env bash
# End-to-end runs of real K3 programs (k3load) against the real zelmar server, comparing K3 versions built alike and
# run interleaved (A B C, A B C, ...). Every run is on loopback inside a network namespace of its own, so no port of
# the machine is taken and no other instance of zelmar is reached.
#
#   Benchmarks/EndToEnd/run.sh [--quick] [--runs N] [--scenarios a,b,...,m] [--out DIR] [--zelmar BUILD_DIR]
#                              [--own-server] [--kind trace|telemetry] [--clients N] [--busy CORES] VERSION...
#
# VERSION is a commit (built in the worktree /work/wt/k3-<sha>, made when missing, folder build/k3) or the path of a
# source tree (built out of it, under the output folder): only the K3 target is built, in Release. The server is
# the zelmar of BUILD_DIR/bin (default: this tree's build/release, built there when missing), copied once into the
# output folder so that a rebuild meanwhile cannot change it; with --own-server each version runs against the zelmar
# of its own tree instead, built beside its K3 (whole versions compared; scenarios a and b, which start a server a
# run). Results: DIR/results.tsv (scenario, version, run, metric, value), a table per scenario on standard output and
# in DIR/tables.txt; each run's programs' JSON lines, standard error (the K3 exit line) and record of confirmations
# stay under DIR/runs/. --kind telemetry makes every program log telemetry samples instead of trace records;
# --clients N gives every program N clients, its threads spread over them; --busy gives scenario a a busy loop on each
# of the listed cores (default 0; "0,1" starves the server more).
#
# Scenarios (each run interleaved across the versions):
#   a  64 programs x 4 threads x 50,000 records flat out, programs and server on cores 0-2 with a busy loop on core 0
#      (--busy)
#   b  64 programs x 2 threads x 1,000 records/s for 5 s on cores 0-1 with the server, stopped (SIGSTOP) for 1 s
#   c  4 threads log for 1 s while the server is stopped, then release; the server resumes 1 s into the release
#   d  8 threads flat out for 2 s on cores 0-3 while the server is stopped: refused calls' p99
#   e  8 threads started together: the first 64 calls of each, p99 and longest
#   f  4 threads at 10,000 calls/s on cores 0-3, server stopped 1 s in: the busiest thread's time inside calls in the
#      first second of the outage
#   g  8 threads x 1,000,000 records flat out on cores 0-3 beside the server: records kept, stored per second
#   h  2 threads at 10,000 calls/s each; the server stops 2 s in for 9 s; the release begins at 7 s, 4 s before the
#      server is back (its exit time-out is 5 s): records lost, release time
#   i  as h, the release at 10 s, 1 s before the server is back
#   j  2 threads log 20,000 records each at 20,000 calls/s, each on a channel of its own; the server stops 0.2 s in
#      for 4.3 s, and the first channel is released 3.8 s into the outage (exit time-out 2 s): records lost
#   k  as j, the first channel released 1 s into a 9 s outage, the exit 0.8 s after the server is back
#   l  one thread makes 10,000 channels in turn, 10 records each, against a server of its own that keeps about 1,000
#      of those streams (its places per address turn over no faster) and refuses the rest: every record taken is
#      stored or told (untold: taken - stored - told as not delivered - told as may have been stored)
#   m  16 channels logging flat out (2 threads) beside 16 threads making and releasing channels, for 3 s, on cores 0-1
#      with a busy loop on core 1, against a server of its own on cores 2-3: channels made, records untold, streams
#      the server holds without their close (unfinished)
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"

quick=0
runs=0
scenarios="a,b,c,d,e,f,g"
out=""
zelmar_build="$root/build/release"
own_server=0
kind=trace
clients=1
busy=0
versions=()
while (($#)); do
    case "$1" in
        --quick) quick=1 ;;
        --runs) runs="$2"; shift ;;
        --scenarios) scenarios="$2"; shift ;;
        --out) out="$2"; shift ;;
        --zelmar) zelmar_build="$2"; shift ;;
        --own-server) own_server=1 ;;
        --kind) kind="$2"; shift ;;
        --clients) clients="$2"; shift ;;
        --busy) busy="$2"; shift ;;
        -h|--help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
        -*) echo "run.sh: unknown option $1" >&2; exit 2 ;;
        *) versions+=("$1") ;;
    esac
    shift
done
if ((${#versions[@]} == 0)); then
    echo "run.sh: name at least one version (a commit or a source tree)" >&2
    exit 2
fi
out="${out:-/tmp/k3e2e-$(date +%Y%m%d-%H%M%S)}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"

log() { printf '[%s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }

# ---------------------------------------------------------------------------------------------------------------
# Preparation, outside the namespace: the libraries, the load programs, the reader and the server.
# ---------------------------------------------------------------------------------------------------------------
prepare() {
    export CCACHE_BASEDIR CCACHE_NOHASHDIR=1
    local jobs="${ZELMAR_JOBS:-4}"
    mkdir -p "$out/bin"
    : > "$out/versions.txt"
    local letters=(A B C D E F G H)
    local i=0
    for version in "${versions[@]}"; do
        local source build name
        if [[ -d "$version" ]]; then
            source="$(cd "$version" && pwd)"
            name="$(basename "$source")"
            build="$out/k3build/$name"
        else
            local sha
            sha="$(git -C "$root" rev-parse --short=7 "$version^{commit}")"
            source="/work/wt/k3-$sha"
            name="$sha"
            if [[ ! -d "$source" ]]; then
                log "worktree $source for $version"
                git -C "$root" worktree add --detach "$source" "$sha" >&2
            fi
            build="$source/build/k3"
        fi
        local label="${letters[$i]}-$name"
        log "K3 of $label: $source -> $build"
        CCACHE_BASEDIR="$source"
        if [[ ! -f "$build/CMakeCache.txt" ]]; then
            cmake -S "$source" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELMAR_BUILD_TESTS=OFF \
                -DZELMAR_BUILD_BENCHMARKS=OFF > "$out/cmake-$label.log" 2>&1 ||
                { cat "$out/cmake-$label.log" >&2; exit 1; }
        fi
        cmake --build "$build" --target K3 --parallel "$jobs" >> "$out/cmake-$label.log" 2>&1 ||
            { tail -30 "$out/cmake-$label.log" >&2; exit 1; }
        if ((own_server)); then
            log "zelmar of $label"
            cmake --build "$build" --parallel "$jobs" >> "$out/cmake-$label.log" 2>&1 ||
                { tail -30 "$out/cmake-$label.log" >&2; exit 1; }
            rm -rf "$out/server-$label"
            cp -r "$build/bin" "$out/server-$label"
            rm -f "$out/server-$label/Zelmar.xml"
        fi
        # The sink's socket calls pass through k3load, which keeps its record of the server's confirmations.
        g++ -O2 -std=c++17 -Wall -Wextra -I "$source/Sources/Libraries/K3/Include" "$here/k3load.cpp" \
            "$build/Sources/Libraries/K3/libK3.a" -pthread -Wl,--wrap=sendto,--wrap=recvfrom \
            -o "$out/bin/k3load-$label"
        printf '%s\t%s\t%s\n' "$label" "$source" "$(git -C "$source" rev-parse --short=7 HEAD 2>/dev/null || echo -)" \
            >> "$out/versions.txt"
        i=$((i + 1))
    done
    g++ -O2 -std=c++17 -Wall -Wextra "$here/k3stored.cpp" -o "$out/bin/k3stored"
    ((own_server)) && return
    if [[ ! -x "$zelmar_build/bin/zelmar" ]]; then
        log "building zelmar in $zelmar_build"
        ZELMAR_JOBS="$jobs" bash "$root/scripts/build.sh" "$zelmar_build" -DCMAKE_BUILD_TYPE=Release \
            -DZELMAR_BUILD_TESTS=OFF -DZELMAR_BUILD_BENCHMARKS=OFF > "$out/zelmar-build.log" 2>&1 ||
            { tail -30 "$out/zelmar-build.log" >&2; exit 1; }
    fi
    rm -rf "$out/server"
    cp -r "$zelmar_build/bin" "$out/server"
    rm -f "$out/server/Zelmar.xml"   # never portable: the configuration is the one each run writes
}

# ---------------------------------------------------------------------------------------------------------------
# Inside the namespace.
# ---------------------------------------------------------------------------------------------------------------
PORT=9009

# The server's start and close, and end_jobs, which ends the background jobs left at the exit: the server, the busy
# loop, programs. A program's job is its timeout, which passes a TERM on to the program; the server's and the busy
# loop's jobs are the processes themselves.
source "$root/Benchmarks/Common/zelmar.sh"

# server_start DIR CPUS: zelmar with a private configuration, home and store under DIR, on the given cores (with
# --own-server, the zelmar of the version $label).
server_start() {
    local server="$out/server"
    ((own_server)) && server="$out/server-$label"
    zelmar_start "$1" "$PORT" taskset -c "$2" "$server/zelmar"
}

# server_stop DIR: the window closes (the storages write out and close), then the store is read.
server_stop() {
    zelmar_close "$1"
    "$out/bin/k3stored" "$1/store" > "$1/stored.txt"
}

# A busy loop on each of the listed cores, each ending by itself after 15 minutes; busy_stop ends them sooner. The
# shell is the job itself (no wrapper that a kill would leave behind).
busy_pids=()
busy_start() {
    local core
    for core in ${1//,/ }; do
        (exec taskset -c "$core" sh -c 'end=$(($(date +%s) + 900))
            while [ "$(date +%s)" -lt "$end" ]; do i=0; while [ $i -lt 200000 ]; do i=$((i + 1)); done; done') &
        busy_pids+=("$!")
    done
}
busy_stop() {
    local pid
    for pid in "${busy_pids[@]}"; do
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    busy_pids=()
}

# load LABEL DIR ID CPUS ARGS...: one k3load in the background; its JSON goes to DIR/p<ID>.json, its standard
# error (the K3 exit line) to DIR/p<ID>.err. The program pid is appended to load_pids.
load() {
    local label="$1" dir="$2" id="$3" cpus="$4"
    shift 4
    timeout -s KILL 300 taskset -c "$cpus" "$out/bin/k3load-$label" --id "$id" --kind "$kind" --clients "$clients" \
        --confirmations "$dir/p$id.conf" --k3 " /K3.Sink=Zelmar /K3.Addr=127.0.0.1 /K3.Port=$PORT /K3.Eto=5" "$@" \
        > "$dir/p$id.json" 2> "$dir/p$id.err" &
    load_pids+=("$!")
}
wait_loads() {
    local pid
    for pid in "${load_pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    load_pids=()
}
# wait_files PATTERN COUNT SECONDS: until COUNT files match (a bounded wait).
wait_files() {
    local pattern="$1" count="$2" seconds="$3" n
    local tries=$((seconds * 100))
    for _ in $(seq "$tries"); do
        n=$( (compgen -G "$pattern" || true) | wc -l)
        ((n >= count)) && return 0
        sleep 0.01
    done
    log "only $n of $count files $pattern"
    return 1
}

# Results: one line per metric.
put() { printf '%s\t%s\t%s\t%s\t%s\n' "$scenario" "$label" "$rep" "$1" "$2" >> "$out/results.tsv"; }

# jfold OP KEY FILES...: sum, max, min or median of a JSON field over the programs' lines.
jfold() {
    local op="$1" key="$2"
    shift 2
    cat "$@" 2>/dev/null | grep -o "\"$key\":[-0-9.e]*" | cut -d: -f2 | awk -v op="$op" '
        { v[n++] = $1 + 0 }
        END {
            if (!n) { print 0; exit }
            if (op == "sum") { s = 0; for (i = 0; i < n; i++) s += v[i]; printf "%.0f\n", s; exit }
            for (i = 1; i < n; i++) { x = v[i]; for (j = i - 1; j >= 0 && v[j] > x; j--) v[j + 1] = v[j]; v[j + 1] = x }
            if (op == "max") print v[n - 1]; else if (op == "min") print v[0]; else print v[int((n - 1) / 2)]
        }'
}

# The exit lines of a run's programs: "N D L R P M" = taken and not delivered, discarded, left at the exit time-out,
# dropped by a drain, programs that printed one, and records that may have been stored (not among the N). The older
# line "N records taken were not delivered before the exit time-out (T ms)" counts as left.
exit_lines() {
    cat "$@" 2>/dev/null | awk '
        /K3: [0-9]+ records taken were not delivered/ {
            p++; n += $2
            if (match($0, /[0-9]+ discarded/)) d += substr($0, RSTART, RLENGTH) + 0
            if (match($0, /[0-9]+ left/)) l += substr($0, RSTART, RLENGTH) + 0
            if (match($0, /[0-9]+ dropped/)) r += substr($0, RSTART, RLENGTH) + 0
            if ($0 ~ /before the exit time-out/) l += $2
        }
        /K3: every record taken was delivered or may have been stored/ { p++ }
        /may have been stored \(sent, never confirmed\)/ {
            if (match($0, /[0-9]+ (more )?may have been stored/)) m += substr($0, RSTART, RLENGTH) + 0
        }
        END { printf "%d %d %d %d %d %d\n", n, d, l, r, p, m }'
}

# What every scenario reports about delivery, from the run folder.
put_delivery() {
    local dir="$1"
    local taken stored exits n d l r p m
    taken=$(jfold sum taken "$dir"/p*.json)
    stored=$(awk '/^total/ { print $3 }' "$dir/stored.txt")
    read -r n d l r p m < <(exit_lines "$dir"/p*.err)
    put taken "$taken"
    put stored "${stored:-0}"
    put lost $((taken - ${stored:-0}))
    put exit_not_delivered "$n"
    put exit_discarded "$d"
    put exit_left "$l"
    put exit_dropped "$r"
    put exit_programs "$p"
    # Lost records that no exit line owned up to: lost while the server answered, or stored twice.
    put lost_untold $((taken - ${stored:-0} - n))
    put exit_maybe "$m"
    # Neither stored nor told either way.
    put untold $((taken - ${stored:-0} - n - m))
    put stored_disorder "$(awk '/^total/ { print $5 }' "$dir/stored.txt")"
    put refused "$(jfold sum refused "$dir"/p*.json)"
    # Of those, refused while the sink was offline (counted by the sink before the release).
    put refused_offline "$(jfold sum info_refused_offline "$dir"/p*.json)"
    # Programs that printed their line (one that failed or was ended prints none).
    put programs_ok "$(cat "$dir"/p*.json 2>/dev/null | grep -c '"id"' || true)"
}

# The programs' records of their server's confirmations in a run of many programs: the longest any program went
# without one while others were confirmed (to the last of theirs within the stretch), the longest wait for one, and
# the longest time the server confirmed nothing to anyone.
put_confirmations() {
    local dir="$1" metric value
    while read -r metric value; do
        put "$metric" "$value"
    done < <(cat "$dir"/p*.conf 2>/dev/null | python3 "$here/confirmations.py")
}

# The program ids of one server's store belong to their runs: keep each run's own line of the reader.
put_stored_of() {
    local dir="$1" ids="$2"   # ids: "first last"
    local first last
    read -r first last <<< "$ids"
    awk -v a="$first" -v b="$last" '$1 == "id" && $2 >= a && $2 <= b { s += $4; d += $6 }
        END { printf "total stored %d disorder %d\n", s, d }' "$3" > "$dir/stored.txt"
}

# ----- scenarios ------------------------------------------------------------------------------------------------

# a: many programs flat out on three cores, one of them taken by a busy loop.
scenario_a() {
    local programs=64 records=50000
    ((quick)) && programs=16 records=20000
    local dir="$out/runs/a/$label-$rep"
    mkdir -p "$dir"
    server_start "$dir/server" 0-2 || return 0
    busy_start "$busy"
    local start=$SECONDS
    for id in $(seq 1 "$programs"); do
        load "$label" "$dir" "$id" 0-2 --threads 4 --records "$records" --seconds 60 --wait-s 60 \
            --ready-file "$dir/ready.$id" --go-file "$dir/go"
    done
    wait_files "$dir/ready.*" "$programs" 60 || true
    touch "$dir/go"
    wait_loads
    busy_stop
    put wall_s $((SECONDS - start))
    sleep 1
    server_stop "$dir/server"
    cp "$dir/server/stored.txt" "$dir/stored.txt"
    put_delivery "$dir"
    put release_ms_max "$(jfold max release_ms "$dir"/p*.json)"
    put release_ms_median "$(jfold median release_ms "$dir"/p*.json)"
    put release_channels_ms_median "$(jfold median release_channels_ms "$dir"/p*.json)"
    put log_ms_max "$(jfold max log_ms "$dir"/p*.json)"
    put max_call_ms "$(awk -v v="$(jfold max max_call_ns "$dir"/p*.json)" 'BEGIN { printf "%.1f", v / 1e6 }')"
    put calls_over_50ms "$(jfold sum over_50ms "$dir"/p*.json)"
    put server_unfinished "$(awk '/^total/ { print $9 }' "$dir/server/stored.txt")"
    put server_lost "$(awk '/^total/ { print $11 }' "$dir/server/stored.txt")"
    put_confirmations "$dir"
}

# b: many paced programs sharing two cores with the server, which stops for a second mid-run.
scenario_b() {
    local programs=64 seconds=5
    ((quick)) && programs=16 seconds=3
    local dir="$out/runs/b/$label-$rep"
    mkdir -p "$dir"
    server_start "$dir/server" 0-1 || return 0
    for id in $(seq 1 "$programs"); do
        load "$label" "$dir" "$id" 0-1 --threads 2 --rate 1000 --records $((seconds * 1000)) \
            --seconds $((seconds + 5)) --wait-s 60 --ready-file "$dir/ready.$id" --go-file "$dir/go"
    done
    wait_files "$dir/ready.*" "$programs" 60 || true
    touch "$dir/go"
    sleep $(awk -v s="$seconds" 'BEGIN { print s / 2 - 0.5 }')
    kill -STOP "$server_pid"
    sleep 1
    kill -CONT "$server_pid"
    wait_loads
    sleep 1
    server_stop "$dir/server"
    cp "$dir/server/stored.txt" "$dir/stored.txt"
    put_delivery "$dir"
    put last_call_to_release_end_ms_median "$(jfold median last_call_to_release_end_ms "$dir"/p*.json)"
    put last_call_to_release_end_ms_max "$(jfold max last_call_to_release_end_ms "$dir"/p*.json)"
    put max_call_ms "$(awk -v v="$(jfold max max_call_ns "$dir"/p*.json)" 'BEGIN { printf "%.1f", v / 1e6 }')"
    put calls_over_10ms "$(jfold sum over_10ms "$dir"/p*.json)"
    put server_lost "$(awk '/^total/ { print $11 }' "$dir/server/stored.txt")"
    put_confirmations "$dir"
}

# The single-program scenarios share one server per scenario; each run's program has an id of its own.
next_id=0

# c: the server comes back one second into the release.
scenario_c() {
    local dir="$out/runs/c/$label-$rep"
    mkdir -p "$dir"
    next_id=$((next_id + 1))
    local id=$next_id
    load "$label" "$dir" "$id" 0-3 --threads 4 --records 10000000 --seconds 1 --wait-s 30 \
        --ready-file "$dir/ready" --go-file "$dir/go" --release-file "$dir/release"
    wait_files "$dir/ready" 1 30 || true
    kill -STOP "$server_pid"
    touch "$dir/go"
    wait_files "$dir/release" 1 30 || true
    sleep 1
    kill -CONT "$server_pid"
    wait_loads
    echo "$id" > "$dir/id"
    put max_call_ms "$(awk -v v="$(jfold max max_call_ns "$dir/p$id.json")" 'BEGIN { printf "%.2f", v / 1e6 }')"
    put calls_over_50ms "$(jfold sum over_50ms "$dir/p$id.json")"
    put release_ms "$(jfold max release_ms "$dir/p$id.json")"
}

# d: refused calls while the server is stopped, eight threads flat out on four cores.
scenario_d() {
    local dir="$out/runs/d/$label-$rep"
    mkdir -p "$dir"
    next_id=$((next_id + 1))
    local id=$next_id
    load "$label" "$dir" "$id" 0-3 --threads 8 --records 100000000 --seconds 2 --wait-s 30 \
        --ready-file "$dir/ready" --go-file "$dir/go" --release-file "$dir/release"
    wait_files "$dir/ready" 1 30 || true
    kill -STOP "$server_pid"
    touch "$dir/go"
    wait_files "$dir/release" 1 30 || true
    kill -CONT "$server_pid"
    wait_loads
    echo "$id" > "$dir/id"
    put p99_refused_us "$(awk -v v="$(jfold max p99_refused_ns "$dir/p$id.json")" 'BEGIN { printf "%.1f", v / 1e3 }')"
    put p99_taken_ns "$(jfold max p99_taken_ns "$dir/p$id.json")"
    put max_call_ms "$(awk -v v="$(jfold max max_call_ns "$dir/p$id.json")" 'BEGIN { printf "%.2f", v / 1e6 }')"
}

# e: eight threads that start together, their first 64 calls each.
scenario_e() {
    local dir="$out/runs/e/$label-$rep"
    mkdir -p "$dir"
    next_id=$((next_id + 1))
    local id=$next_id
    load "$label" "$dir" "$id" 0-7 --threads 8 --records 2000 --burst 64 --seconds 5 --wait-s 30
    wait_loads
    echo "$id" > "$dir/id"
    put burst_p99_ns "$(jfold max burst_p99_ns "$dir/p$id.json")"
    put burst_max_ns "$(jfold max burst_max_ns "$dir/p$id.json")"
    put p99_taken_ns "$(jfold max p99_taken_ns "$dir/p$id.json")"
}

# f: the first second of an outage, four threads at 10,000 calls a second each.
scenario_f() {
    local dir="$out/runs/f/$label-$rep"
    mkdir -p "$dir"
    next_id=$((next_id + 1))
    local id=$next_id
    load "$label" "$dir" "$id" 0-3 --threads 4 --rate 10000 --records 40000 --seconds 5 --wait-s 30 \
        --ready-file "$dir/ready" --go-file "$dir/go" --marker-file "$dir/marker"
    wait_files "$dir/ready" 1 30 || true
    touch "$dir/go"
    sleep 1
    kill -STOP "$server_pid"
    touch "$dir/marker"
    sleep 2
    kill -CONT "$server_pid"
    wait_loads
    echo "$id" > "$dir/id"
    put busiest_in_calls_ms "$(jfold max marker_busiest_ms "$dir/p$id.json")"
    put max_call_ms "$(awk -v v="$(jfold max max_call_ns "$dir/p$id.json")" 'BEGIN { printf "%.2f", v / 1e6 }')"
    put calls_over_10ms "$(jfold sum over_10ms "$dir/p$id.json")"
}

# g: eight threads flat out to a server that keeps up, all on four cores: the records kept and stored per second.
scenario_g() {
    local dir="$out/runs/g/$label-$rep"
    mkdir -p "$dir"
    next_id=$((next_id + 1))
    local id=$next_id
    load "$label" "$dir" "$id" 0-3 --threads 8 --records 1000000 --seconds 60 --wait-s 30
    wait_loads
    echo "$id" > "$dir/id"
    put log_ms "$(jfold max log_ms "$dir/p$id.json")"
    put release_ms "$(jfold max release_ms "$dir/p$id.json")"
    put p99_refused_us "$(awk -v v="$(jfold max p99_refused_ns "$dir/p$id.json")" 'BEGIN { printf "%.1f", v / 1e3 }')"
}

# h, i: the server stops 2 s in for 9 s; the release begins at release_s, within the outage and longer than the
# exit time-out after the server's last answer, and the server comes back within the exit time-out of its start.
scenario_silence() {
    local release_s="$1"
    local dir="$out/runs/$scenario/$label-$rep"
    mkdir -p "$dir"
    next_id=$((next_id + 1))
    local id=$next_id
    load "$label" "$dir" "$id" 0-3 --threads 2 --rate 10000 --records 1000000 --seconds "$release_s" --wait-s 30 \
        --ready-file "$dir/ready" --go-file "$dir/go"
    wait_files "$dir/ready" 1 30 || true
    touch "$dir/go"
    sleep 2
    kill -STOP "$server_pid"
    sleep 9
    kill -CONT "$server_pid"
    wait_loads
    echo "$id" > "$dir/id"
    put release_ms "$(jfold max release_ms "$dir/p$id.json")"
    put release_channels_ms "$(jfold max release_channels_ms "$dir/p$id.json")"
}
scenario_h() { scenario_silence 7; }
scenario_i() { scenario_silence 10; }

# j: two channels of one program log into an outage; the first is released 3.8 s into it, 0.5 s before the server
# is back, while the second's records wait in the rings.
scenario_j() {
    local dir="$out/runs/j/$label-$rep"
    mkdir -p "$dir"
    next_id=$((next_id + 1))
    local id=$next_id
    load "$label" "$dir" "$id" 0-3 --threads 2 --rate 20000 --records 20000 --seconds 8 --early-ms 4000 \
        --k3 " /K3.Sink=Zelmar /K3.Addr=127.0.0.1 /K3.Port=$PORT /K3.Eto=2" --wait-s 30 \
        --ready-file "$dir/ready" --go-file "$dir/go"
    wait_files "$dir/ready" 1 30 || true
    touch "$dir/go"
    sleep 0.2
    kill -STOP "$server_pid"
    sleep 4.3
    kill -CONT "$server_pid"
    wait_loads
    echo "$id" > "$dir/id"
    put early_release_ms "$(jfold max early_release_ms "$dir/p$id.json")"
    put release_ms "$(jfold max release_ms "$dir/p$id.json")"
}

# k: two channels of one program log 20,000 records each into an outage; the first is released 1 s into it, the
# outage lasts 8 s more, and the program runs on past it (its exit begins 0.8 s after the server is back).
scenario_k() {
    local dir="$out/runs/k/$label-$rep"
    mkdir -p "$dir"
    next_id=$((next_id + 1))
    local id=$next_id
    load "$label" "$dir" "$id" 0-3 --threads 2 --rate 20000 --records 20000 --seconds 8 --early-ms 1200 \
        --pause-ms 9000 --k3 " /K3.Sink=Zelmar /K3.Addr=127.0.0.1 /K3.Port=$PORT /K3.Eto=2" --wait-s 30 \
        --ready-file "$dir/ready" --go-file "$dir/go"
    wait_files "$dir/ready" 1 30 || true
    touch "$dir/go"
    sleep 0.2
    kill -STOP "$server_pid"
    sleep 9
    kill -CONT "$server_pid"
    wait_loads
    echo "$id" > "$dir/id"
    put early_release_ms "$(jfold max early_release_ms "$dir/p$id.json")"
    put release_ms "$(jfold max release_ms "$dir/p$id.json")"
}

# l: one thread makes channels in turn, far more than the server keeps streams of one address: most are refused.
scenario_l() {
    local dir="$out/runs/l/$label-$rep"
    mkdir -p "$dir"
    server_start "$dir/server" 0-3 || return 0
    load "$label" "$dir" 1 0-3 --threads 1 --churn 10000 --records 10 --seconds 120 --wait-s 30
    wait_loads
    sleep 1
    server_stop "$dir/server"
    cp "$dir/server/stored.txt" "$dir/stored.txt"
    put_delivery "$dir"
    put streams "$(awk '/^total/ { print $7 }' "$dir/stored.txt")"
    put channels_refused "$(jfold sum channels_refused "$dir"/p*.json)"
    put log_ms "$(jfold max log_ms "$dir"/p*.json)"
}

# m: channels made and released by 16 threads as fast as they can beside 16 living channels, on two busy cores.
scenario_m() {
    local dir="$out/runs/m/$label-$rep"
    mkdir -p "$dir"
    server_start "$dir/server" 2-3 || return 0
    busy_start 1
    load "$label" "$dir" 1 0-1 --threads 2 --records 100000000 --seconds 3 --live 15 --churners 16 --wait-s 30
    wait_loads
    busy_stop
    sleep 1
    server_stop "$dir/server"
    cp "$dir/server/stored.txt" "$dir/stored.txt"
    put_delivery "$dir"
    put channels_made "$(jfold sum channels_made "$dir"/p*.json)"
    put channels_refused "$(jfold sum channels_refused "$dir"/p*.json)"
    put streams "$(awk '/^total/ { print $7 }' "$dir/stored.txt")"
    put unfinished "$(awk '/^total/ { print $9 }' "$dir/stored.txt")"
    put release_ms "$(jfold max release_ms "$dir"/p*.json)"
}

# After a shared-server scenario: each run's delivery from the one store.
shared_delivery() {
    local name="$1" dir
    for dir in "$out/runs/$name"/*/; do
        dir="${dir%/}"
        [[ -f "$dir/id" ]] || continue
        local id
        id=$(cat "$dir/id")
        label="${dir##*/}"
        rep="${label##*-}"
        label="${label%-*}"
        put_stored_of "$dir" "$id $id" "$out/runs/$name/server/stored.txt"
        put_delivery "$dir"
        if [[ "$name" == g ]]; then
            local stored calls ms
            stored=$(awk '/^total/ { print $3 }' "$dir/stored.txt")
            calls=$(jfold sum calls "$dir/p$id.json")
            ms=$(awk -v a="$(jfold max log_ms "$dir/p$id.json")" -v b="$(jfold max release_ms "$dir/p$id.json")" \
                'BEGIN { print a + b }')
            put kept "$(awk -v s="${stored:-0}" -v c="$calls" 'BEGIN { printf "%.4f", c ? s / c : 0 }')"
            put stored_per_s_M "$(awk -v s="${stored:-0}" -v t="$ms" 'BEGIN { printf "%.3f", t ? s / t / 1000 : 0 }')"
        fi
    done
}

# table: version columns, metric rows, "median [min..max]" over the runs.
table() {
    local versions_list
    versions_list="$(cut -f1 "$out/versions.txt" | tr '\n' ' ')"
    awk -F'\t' -v versions="$versions_list" '
        function sort(a, n,   i, j, x) {
            for (i = 2; i <= n; i++) { x = a[i]; for (j = i - 1; j >= 1 && a[j] > x; j--) a[j + 1] = a[j]; a[j + 1] = x }
        }
        function fmt(x) { return (x == int(x)) ? sprintf("%d", x) : sprintf("%.2f", x) }
        {
            key = $1 SUBSEP $4 SUBSEP $2
            values[key, ++count[key]] = $5 + 0
            if (!(($1, $4) in seen)) { seen[$1, $4] = 1; order[$1, ++metrics[$1]] = $4 }
            if (!($1 in known)) { known[$1] = 1; names[++scenarios] = $1 }
        }
        END {
            nv = split(versions, v, " ")
            for (s = 1; s <= scenarios; s++) {
                sc = names[s]
                printf "\nScenario %s (median [min..max] over the runs)\n", sc
                printf "%-36s", "metric"
                for (i = 1; i <= nv; i++) printf " %-32s", v[i]
                printf "\n"
                for (m = 1; m <= metrics[sc]; m++) {
                    metric = order[sc, m]
                    printf "%-36s", metric
                    for (i = 1; i <= nv; i++) {
                        key = sc SUBSEP metric SUBSEP v[i]
                        n = count[key]
                        if (!n) { printf " %-32s", "-"; continue }
                        delete a
                        for (k = 1; k <= n; k++) a[k] = values[key, k]
                        sort(a, n)
                        cell = fmt(a[int((n + 1) / 2)])
                        if (n > 1) cell = cell " [" fmt(a[1]) ".." fmt(a[n]) "]"
                        printf " %-32s", cell
                    }
                    printf "\n"
                }
            }
        }' "$out/results.tsv"
}

inside() {
    ip link set lo up
    # The machine may be shared: its load goes with the figures.
    load_start="$(cut -d' ' -f1-3 /proc/loadavg)"
    trap end_jobs EXIT
    : > "$out/results.tsv"
    local labels
    mapfile -t labels < <(cut -f1 "$out/versions.txt")
    local -A reps=([a]=2 [b]=3 [c]=10 [d]=5 [e]=10 [f]=5 [g]=4 [h]=3 [i]=3 [j]=3 [k]=3 [l]=10 [m]=10)
    if ((quick)); then
        reps=([a]=1 [b]=1 [c]=3 [d]=2 [e]=3 [f]=2 [g]=2 [h]=1 [i]=1 [j]=1 [k]=1 [l]=3 [m]=3)
    fi
    if ((runs > 0)); then
        for name in "${!reps[@]}"; do
            reps[$name]=$runs
        done
    fi
    local name
    for name in ${scenarios//,/ }; do
        scenario="$name"
        log "scenario $name: ${reps[$name]} runs of ${labels[*]}"
        case "$name" in
            a|b|l|m)
                for rep in $(seq 1 "${reps[$name]}"); do
                    for label in "${labels[@]}"; do
                        log "  $name $label run $rep"
                        "scenario_$name"
                    done
                done
                ;;
            c|d|e|f|g|h|i|j|k)
                if ((own_server)); then
                    log "scenario $name shares one server between the versions: not with --own-server"
                    continue
                fi
                local server_dir="$out/runs/$name/server"
                mkdir -p "$server_dir"
                server_start "$server_dir" 0-3 || continue
                for rep in $(seq 1 "${reps[$name]}"); do
                    for label in "${labels[@]}"; do
                        log "  $name $label run $rep"
                        "scenario_$name"
                        sleep 0.3
                    done
                done
                sleep 1
                server_stop "$server_dir"
                shared_delivery "$name"
                ;;
            *) log "no scenario $name" ;;
        esac
    done
    {
        echo "K3 end-to-end runs: $kind, $clients client(s) a program, busy loops on cores $busy in a" \
            "$( ((quick)) && echo '(quick)')$( ((own_server)) && echo ', each version with its own server')"
        sed 's/^/  /' "$out/versions.txt"
        echo "  load average at the start: $load_start; at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
        table
    } | tee "$out/tables.txt"
    log "results in $out"
}

if [[ -z "${K3E2E_INSIDE:-}" ]]; then
    prepare
    log "versions: $(cut -f1 "$out/versions.txt" | tr '\n' ' ')"
    args=(--out "$out" --zelmar "$zelmar_build" --scenarios "$scenarios" --kind "$kind" --clients "$clients"
          --busy "$busy" --runs "$runs")
    ((quick)) && args+=(--quick)
    ((own_server)) && args+=(--own-server)
    exec unshare --net -- env K3E2E_INSIDE=1 bash "$0" "${args[@]}" "${versions[@]}"
fi
inside
