#!/usr/bin/env python3
"""Paired comparison of filesink.sh results, one or several sets pooled.

    Benchmarks/EndToEnd/paired.py [--metric M] [--base NAME] [--same OLD=NEW ...] RESULTS.tsv...

Runs of one set are interleaved (A B C, A B C, ...), so the versions' runs with the same number met the same moment
of the machine: each such pair gives a ratio, base / other, and the table shows per row and other version the
geometric mean of the ratios with its 95% bootstrap interval, and in how many of the pairs the base's value is the
higher. A run of one version varies by 10 to 25% (the disk's flush takes most of it), so a median of a few runs can
be a few percent off either way, and the better of two versions' medians is above either's true figure more often
than not; an interval that holds 1.000 says the two are level as far as the runs can tell.

A version is named by its label less the letter (A-3f496d7 is 3f496d7). --base names the version compared to the
others (default: the first of the first set); --same OLD=NEW counts OLD's runs as NEW's (two commits with one code).
--metric: a metric of results.tsv (default stored_per_s_M; for log_ms and release_ms a ratio over 1 means longer).
"""
import argparse
import collections
import math
import random
import statistics
import sys

RESAMPLES = 2000


def version_of(label, same):
    name = label.split("-", 1)[1] if "-" in label[:2] else label
    return same.get(name, name)


def load_pairs(paths, metric, same, base):
    """Log ratios base / other, per row and other version, from runs of one set with the same number."""
    logs = collections.defaultdict(lambda: collections.defaultdict(list))
    for path in paths:
        runs = collections.defaultdict(dict)
        with open(path) as results:
            for line in results.read().splitlines()[1:]:
                row, label, run, name, value = line.split("\t")
                if name == metric:
                    runs[(row, run)][version_of(label, same)] = float(value)
                    if base is None:
                        base = version_of(label, same)
        for (row, _), values in runs.items():
            if values.get(base, 0) <= 0:
                continue
            for version, value in values.items():
                if version != base and value > 0:
                    logs[row][version].append(math.log(values[base] / value))
    return base, logs


def interval(values, rng):
    means = sorted(statistics.mean(rng.choices(values, k=len(values))) for _ in range(RESAMPLES))
    return means[int(RESAMPLES * 0.025)], means[int(RESAMPLES * 0.975) - 1]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--metric", default="stored_per_s_M")
    parser.add_argument("--base")
    parser.add_argument("--same", action="append", default=[], metavar="OLD=NEW")
    parser.add_argument("results", nargs="+")
    options = parser.parse_args()
    same = {}
    for pair in options.same:
        if "=" not in pair:
            parser.error(f"--same takes OLD=NEW, not {pair}")
        old, new = pair.split("=", 1)
        same[old] = new
    try:
        base, logs = load_pairs(options.results, options.metric, same, options.base)
    except (OSError, ValueError) as error:
        print(f"paired.py: {error}", file=sys.stderr)
        return 2
    if not logs:
        print(f"paired.py: no pairs of {base} with another version for {options.metric}", file=sys.stderr)
        return 1
    # A fixed seed: the same results give the same intervals.
    rng = random.Random(1)
    print(f"{options.metric}, {base} / other: geometric mean of the paired ratios [95% interval], "
          f"pairs where {base} is higher")
    for row in logs:
        cells = []
        for version, values in logs[row].items():
            low, high = interval(values, rng)
            higher = sum(value > 0 for value in values)
            cells.append(f"{version} {math.exp(statistics.mean(values)):.3f} "
                         f"[{math.exp(low):.3f}..{math.exp(high):.3f}] {higher}/{len(values)}")
        print("  " + row.ljust(10) + "   ".join(cell.ljust(36) for cell in cells))
    return 0


if __name__ == "__main__":
    sys.exit(main())
