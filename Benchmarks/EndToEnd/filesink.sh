#!/usr/bin/env bash
# A program logging flat out, or in bursts, to the binary file sink, on few cores: the records kept (read back from
# the files) of those logged, the records stored per second, and the refused call's 99th percentile, for K3
# versions built alike (Release) and run interleaved (A B C, A B C, ...).
#
#   Benchmarks/EndToEnd/filesink.sh [--runs N] [--records N] [--rows ROWS] [--load ARGS] [--busy CORES] [--out DIR]
#                                   [--tmp DIR] VERSION...
#
# VERSION is a commit (built in the worktree /work/wt/k3-<sha>, made when missing, folder build/k3) or the path of a
# source tree (built out of it, under the output folder); only the K3 target is built. ROWS is a comma-separated
# list of mode:cores:threads, mode "flat" (every thread calls flat out) or "burst" (bursts of 10,000 calls, then
# 1 ms asleep); cores are taken with taskset -c 0-(cores-1). Default: the seven rows
#   flat:4:4,flat:4:8,flat:2:1,flat:2:2,flat:2:8,burst:4:4,burst:2:8
# with 1,000,000 records a thread and 4 runs. Each run logs to /K3.Sink=FileBin in a folder of its own under --tmp
# (default /tmp), counts the records in the files (k3filed), then deletes them. Results: DIR/results.tsv (row,
# version, run, metric, value) and DIR/tables.txt (also on standard output): medians over the runs, then the first
# version's records stored per second beside each other's, run by run (paired.py). --load adds k3load options to
# every run (such as "--live 15 --churners 16": channels held beside threads making and releasing channels; the rows
# then also give the channels made and refused, the records given up and the streams without their close record).
# --busy CORES runs a busy loop on each of the listed cores (comma-separated) through every run, as other work on the
# machine would. Every row gives the program's peak memory (peak_mb, its largest resident set).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"

runs=4
records=1000000
rows="flat:4:4,flat:4:8,flat:2:1,flat:2:2,flat:2:8,burst:4:4,burst:2:8"
out=""
tmp=/tmp
load=""
busy=""
versions=()
while (($#)); do
    case "$1" in
        --runs) runs="$2"; shift ;;
        --records) records="$2"; shift ;;
        --rows) rows="$2"; shift ;;
        --load) load="$2"; shift ;;
        --busy) busy="$2"; shift ;;
        --out) out="$2"; shift ;;
        --tmp) tmp="$2"; shift ;;
        -h|--help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
        -*) echo "filesink.sh: unknown option $1" >&2; exit 2 ;;
        *) versions+=("$1") ;;
    esac
    shift
done
if ((${#versions[@]} == 0)); then
    echo "filesink.sh: name at least one version (a commit or a source tree)" >&2
    exit 2
fi
out="${out:-/tmp/k3filesink-$(date +%Y%m%d-%H%M%S)}"
mkdir -p "$out/bin" "$out/runs"
out="$(cd "$out" && pwd)"
log() { printf '[%s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }

# The libraries and the load program of each version, the reader once.
export CCACHE_NOHASHDIR=1
jobs="${ZELMAR_JOBS:-4}"
labels=()
letters=(A B C D E F G H)
: > "$out/versions.txt"
i=0
for version in "${versions[@]}"; do
    if [[ -d "$version" ]]; then
        source="$(cd "$version" && pwd)"
        name="$(basename "$source")"
        build="$out/k3build/$name"
    else
        sha="$(git -C "$root" rev-parse --short=7 "$version^{commit}")"
        source="/work/wt/k3-$sha"
        name="$sha"
        if [[ ! -d "$source" ]]; then
            log "worktree $source for $version"
            git -C "$root" worktree add --detach "$source" "$sha" >&2
        fi
        build="$source/build/k3"
    fi
    label="${letters[$i]}-$name"
    log "K3 of $label: $source -> $build"
    export CCACHE_BASEDIR="$source"
    if [[ ! -f "$build/CMakeCache.txt" ]]; then
        cmake -S "$source" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELMAR_BUILD_TESTS=OFF \
            -DZELMAR_BUILD_BENCHMARKS=OFF > "$out/cmake-$label.log" 2>&1 ||
            { cat "$out/cmake-$label.log" >&2; exit 1; }
    fi
    cmake --build "$build" --target K3 --parallel "$jobs" >> "$out/cmake-$label.log" 2>&1 ||
        { tail -30 "$out/cmake-$label.log" >&2; exit 1; }
    g++ -O2 -std=c++17 -Wall -Wextra -I "$source/Sources/Libraries/K3/Include" "$here/k3load.cpp" \
        "$build/Sources/Libraries/K3/libK3.a" -pthread -o "$out/bin/k3load-$label"
    printf '%s\t%s\t%s\n' "$label" "$source" "$(git -C "$source" rev-parse --short=7 HEAD 2>/dev/null || echo -)" \
        >> "$out/versions.txt"
    labels+=("$label")
    i=$((i + 1))
done
g++ -O2 -std=c++17 -Wall -Wextra "$here/k3filed.cpp" -o "$out/bin/k3filed"

# One run: the program on its cores, then the files read back and deleted.
printf 'row\tversion\trun\tmetric\tvalue\n' > "$out/results.tsv"
run_one() {
    local row="$1" label="$2" run="$3"
    local mode cores threads
    IFS=: read -r mode cores threads <<< "$row"
    local folder dir="$out/runs/$row/$label-$run"
    mkdir -p "$dir"
    folder="$(mktemp -d "$tmp/k3filesink.XXXXXX")"
    local extra=()
    read -r -a extra <<< "$load"
    if [[ "$mode" == burst ]]; then
        extra+=(--bursts-of 10000 --burst-gap-us 1000)
    fi
    local spinners=() core
    for core in ${busy//,/ }; do
        taskset -c "$core" sh -c 'while :; do :; done' &
        spinners+=("$!")
    done
    /usr/bin/time -f %M -o "$dir/peak_kb.txt" taskset -c "0-$((cores - 1))" "$out/bin/k3load-$label" \
        --threads "$threads" --records "$records" --connect 0 --seconds 120 "${extra[@]}" \
        --k3 " /K3.Sink=FileBin /K3.Dir=$folder" > "$dir/load.json" 2> "$dir/load.err" ||
        log "$row $label $run: k3load failed: $(tail -2 "$dir/load.err" | tr '\n' ' ')"
    for core in "${spinners[@]}"; do
        kill "$core" 2>/dev/null || true
        wait "$core" 2>/dev/null || true
    done
    "$out/bin/k3filed" "$folder" > "$dir/stored.txt" || log "$row $label $run: files not well formed"
    rm -rf "$folder"
    python3 - "$row" "$label" "$run" "$dir/load.json" "$dir/stored.txt" "$dir/peak_kb.txt" >> "$out/results.tsv" <<'EOF'
import json, sys
row, label, run, load, stored, peak = sys.argv[1:7]
try:
    j = json.loads(open(load).read().strip().splitlines()[-1])
except Exception:
    sys.exit(0)
words = open(stored).read().split()
counts = dict(zip(words[0::2], (int(w) for w in words[1::2])))
calls = j["calls"]
seconds = (j["log_ms"] + j["release_ms"]) / 1000.0
values = {
    "kept": counts.get("stored", 0) / calls if calls else 0,
    "stored_per_s_M": counts.get("stored", 0) / seconds / 1e6 if seconds else 0,
    "refused_share": j["refused"] / calls if calls else 0,
    "refused_p99_us": j["p99_refused_ns"] / 1000.0,
    "taken_p999_us": j["p999_taken_ns"] / 1000.0,
    "log_ms": j["log_ms"],
    "release_ms": j["release_ms"],
    "untold": j["taken"] - counts.get("stored", 0),
    "disorder": counts.get("disorder", 0),
}
try:
    values["peak_mb"] = int(open(peak).read().split()[-1]) / 1024.0
except Exception:
    pass
if "channels_made" in j:
    values.update({
        "chan_made": j["channels_made"],
        "chan_refused": j["channels_refused"],
        "given_up": j["losses_discarded"] + j["losses_exit_left"] + j["losses_dropped"],
        "streams": counts.get("streams", 0),
        "unclosed": counts.get("unclosed", 0),
        "files": counts.get("files", 0),
    })
for key, value in values.items():
    print(f"{row}\t{label}\t{run}\t{key}\t{value}")
EOF
}

{
    echo "versions:"
    sed 's/^/  /' "$out/versions.txt"
    echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
} | tee "$out/tables.txt" >&2
IFS=, read -r -a row_list <<< "$rows"
for row in "${row_list[@]}"; do
    for run in $(seq "$runs"); do
        for label in "${labels[@]}"; do
            run_one "$row" "$label" "$run"
        done
    done
    log "row $row done"
done

# Medians (the mean of the two middle values for an even count), with the range.
python3 - "$out/results.tsv" <<'EOF' | tee -a "$out/tables.txt"
import collections, statistics, sys
cells = collections.defaultdict(list)
rows, labels, metrics = [], [], []
for line in open(sys.argv[1]).read().splitlines()[1:]:
    row, label, run, metric, value = line.split("\t")
    cells[(row, label, metric)].append(float(value))
    for seen, item in ((rows, row), (labels, label), (metrics, metric)):
        if item not in seen:
            seen.append(item)
for row in rows:
    print(f"\n{row} (mode:cores:threads)")
    print("  " + "metric".ljust(16) + "".join(label.ljust(30) for label in labels))
    for metric in metrics:
        line = "  " + metric.ljust(16)
        for label in labels:
            values = cells.get((row, label, metric), [])
            if values:
                text = f"{statistics.median(values):.4g} [{min(values):.4g}..{max(values):.4g}]"
            else:
                text = "-"
            line += text.ljust(30)
        print(line)
EOF
# The first version beside each other, run by run (paired.py; more sets can be pooled with it later).
if ((${#labels[@]} > 1)); then
    echo | tee -a "$out/tables.txt"
    python3 "$here/paired.py" "$out/results.tsv" | tee -a "$out/tables.txt" || true
fi
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$out/tables.txt" >&2
