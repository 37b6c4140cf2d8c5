#!/usr/bin/env bash
# Runs Google Benchmark programs of several builds interleaved (A B C, A B C, ...) and prints, per benchmark, the
# median of each build's real time and counters over every run, side by side, with the first build's ratio to the rest.
#
#   scripts/bench-compare.sh [--rounds N] [--filter REGEX] [--cpus LIST] [--out DIR] PROGRAM... -- BUILD_DIR...
#
# PROGRAM is a benchmark's name (found under each BUILD_DIR/Benchmarks); a build that lacks it is left out of its
# table. --cpus pins every run with taskset. Raw results stay in DIR (default: a new temporary folder).
set -euo pipefail

rounds=5
filter="."
cpus=""
out=""
programs=()
builds=()
while (($#)); do
    case "$1" in
        --rounds) rounds="$2"; shift ;;
        --filter) filter="$2"; shift ;;
        --cpus) cpus="$2"; shift ;;
        --out) out="$2"; shift ;;
        --) shift; builds=("$@"); break ;;
        -*) echo "bench-compare.sh: unknown option $1" >&2; exit 2 ;;
        *) programs+=("$1") ;;
    esac
    shift
done
if ((${#programs[@]} == 0 || ${#builds[@]} == 0)); then
    echo "bench-compare.sh: name the programs, then -- and the build folders" >&2
    exit 2
fi
out="${out:-$(mktemp -d /tmp/bench-compare.XXXXXX)}"
mkdir -p "$out"
pin=()
[[ -n "$cpus" ]] && pin=(taskset -c "$cpus")

for program in "${programs[@]}"; do
    for ((round = 1; round <= rounds; round++)); do
        for index in "${!builds[@]}"; do
            binary="$(find "${builds[$index]}/Benchmarks" -name "$program" -type f -executable | head -1)"
            [[ -n "$binary" ]] || continue
            "${pin[@]}" "$binary" --benchmark_filter="$filter" --benchmark_format=json \
                --benchmark_out="$out/$program.$index.$round.json" --benchmark_out_format=json >/dev/null 2>&1 ||
                echo "$program failed in ${builds[$index]} (round $round)" >&2
        done
    done
done

python3 - "$out" "${builds[@]}" <<'PY'
import glob, json, os, statistics, sys
out, builds = sys.argv[1], sys.argv[2:]
standard = {"name", "family_index", "per_family_instance_index", "run_name", "run_type", "repetitions",
            "repetition_index", "threads", "iterations", "real_time", "cpu_time", "time_unit", "aggregate_name",
            "aggregate_unit", "label", "error_occurred", "error_message"}
values = {}  # (program, benchmark, metric) -> build index -> [value]
for path in glob.glob(os.path.join(out, "*.json")):
    program, index, _round, _ = os.path.basename(path).rsplit(".", 3)
    try:
        data = json.load(open(path))
    except ValueError:
        continue
    for bench in data.get("benchmarks", []):
        if bench.get("run_type") == "aggregate":
            continue
        name = bench["name"]
        scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[bench.get("time_unit", "ns")]
        row = {"real_ns": bench["real_time"] * scale}
        row.update({k: v for k, v in bench.items() if k not in standard and isinstance(v, (int, float))})
        for metric, value in row.items():
            values.setdefault((program, name, metric), {}).setdefault(int(index), []).append(value)
print("median over every run of every round; ratio = build 0 / build k")
for k, build in enumerate(builds):
    print(f"  b{k}: {build}")
print(f"{'benchmark : metric':78}" + "".join(f"{'b' + str(k):>13}" for k in range(len(builds))) +
      "".join(f"{'b0/b' + str(k):>8}" for k in range(1, len(builds))))
for key in sorted(values):
    medians = [statistics.median_low(values[key][k]) if k in values[key] else None for k in range(len(builds))]
    cells = "".join(f"{m:13.4g}" if m is not None else f"{'-':>13}" for m in medians)
    ratios = "".join(f"{medians[0] / m:8.2f}" if m and medians[0] is not None else f"{'-':>8}" for m in medians[1:])
    print(f"{(key[0] + '/' + key[1] + ' : ' + key[2])[-78:]:78}{cells}{ratios}")
PY
