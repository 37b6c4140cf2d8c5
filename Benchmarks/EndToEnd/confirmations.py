#!/usr/bin/env python3
"""Reads the k3load programs' records of their server's confirmations in one run (lines "<id> <from ns> <to ns>
<1 confirmed | 0 not>" on standard input, one per stretch a program waited for a confirmation) and prints one metric
a line, "name value":

  unconfirmed_while_others_ms  the longest any program went without a confirmation while others were confirmed: the
                               time of one of its stretches less the silences within it (below), so that a server
                               that confirms nobody, held up or given no processor, does not count, and one that
                               passes a program over while it confirms the others does
  others_confirmed_max         the most confirmations of other programs within one stretch of a program
  wait_max_ms                  the longest stretch of any program, silences and all
  silence_max_ms               the longest time the server confirmed nobody
  unconfirmed_programs         programs whose last stretch ended without a confirmation (at the end of its release)

A silence is a time of more than SILENCE_MS between two confirmations of any programs (or before the first and after
the last): the server confirms a program in a few milliseconds while it runs, and 64 programs' windows in a few tens.
"""
import bisect
import sys

SILENCE_MS = 200


def main():
    stretches = []
    for line in sys.stdin:
        fields = line.split()
        if len(fields) != 4:
            continue
        stretches.append((int(fields[0]), int(fields[1]), int(fields[2]), fields[3] == "1"))
    if not stretches:
        return
    confirmations = sorted((end, program) for program, _, end, confirmed in stretches if confirmed)
    times = [time for time, _ in confirmations]
    first = min(begin for _, begin, _, _ in stretches)
    last = max(end for _, _, end, _ in stretches)
    bounds = [first] + times + [last]
    silences = [(a, b) for a, b in zip(bounds, bounds[1:]) if b - a > SILENCE_MS * 1e6]
    starts = [a for a, _ in silences]

    while_others = 0
    others_max = 0
    for program, begin, end, _ in stretches:
        silent = 0
        at = max(bisect.bisect_right(starts, begin) - 1, 0)
        while at < len(silences) and silences[at][0] < end:
            silent += max(0, min(end, silences[at][1]) - max(begin, silences[at][0]))
            at += 1
        while_others = max(while_others, end - begin - silent)
        inside = confirmations[bisect.bisect_right(times, begin):bisect.bisect_left(times, end)]
        others_max = max(others_max, sum(1 for _, other in inside if other != program))

    ended = {}
    for program, _, _, confirmed in sorted(stretches, key=lambda s: s[2]):
        ended[program] = confirmed
    print("unconfirmed_while_others_ms %.1f" % (while_others / 1e6))
    print("others_confirmed_max %d" % others_max)
    print("wait_max_ms %.1f" % (max(end - begin for _, begin, end, _ in stretches) / 1e6))
    print("silence_max_ms %.1f" % (max((b - a for a, b in silences), default=0) / 1e6))
    print("unconfirmed_programs %d" % sum(1 for confirmed in ended.values() if not confirmed))


if __name__ == "__main__":
    main()
