#!/usr/bin/env python3
"""Two builds of bench/recorded_write_bench.cpp side by side in one run: each
build's recorded_write_bench runs in turn (the order turning each round),
pinned to the same CPU, and for every side and size the medians over the runs
are printed with the ratio of the second build to the first; then, per build,
each side's CPU per part at the largest size over that at the smallest (1.0:
the write costs in proportion to the file), and each side over the plain
replace of the same file in the same run (the load of a shared machine hits
both alike).

Usage: recorded_write_pair.py FIRST_BINARY SECOND_BINARY [runs] [writes] [cpu] [sizes]
(defaults 7, 15, 2, "400,4000"): FIRST is the build compared against (an
older revision's), SECOND the one measured."""
import statistics
import sys

from bench_pair import builds, pinned_sides, turns

FLOOR = "plain replace"


def run(binary, writes, sizes, cpu):
    found = {}
    for name, size, wall, cpu_s in pinned_sides(binary, [str(writes), *sizes], cpu,
                                                r"^side (.+?) (\d+) wall ([0-9.]+) cpu ([0-9.]+)"):
        found[(name, int(size))] = (float(wall), float(cpu_s))
    return found


def main():
    first, second = builds(__doc__)
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 7
    writes = int(sys.argv[4]) if len(sys.argv) > 4 else 15
    cpu = sys.argv[5] if len(sys.argv) > 5 else "2"
    sizes = (sys.argv[6] if len(sys.argv) > 6 else "400,4000").split(",")
    results = {first: {}, second: {}}
    over_floor = {first: {}, second: {}}
    for binary in turns(first, second, runs):
        found = run(binary, writes, sizes, cpu)
        for key, value in found.items():
            results[binary].setdefault(key, []).append(value)
            floor = found.get((FLOOR, key[1]))
            if floor and key[0] != FLOOR:
                over_floor[binary].setdefault(key, []).append((value[0] / floor[0], value[1] / floor[1]))

    def med(values, i):
        return statistics.median(v[i] for v in values)

    print(f"{runs} runs of each build, {writes} writes a side, pinned to CPU {cpu}; medians, ms a write")
    for key, a in results[first].items():
        b = results[second].get(key)
        if not b:
            continue
        print(f"  {key[0]} {key[1]}: first wall {med(a, 0) * 1e3:.2f} CPU {med(a, 1) * 1e3:.2f};"
              f" second wall {med(b, 0) * 1e3:.2f} CPU {med(b, 1) * 1e3:.2f};"
              f" second / first: wall {med(b, 0) / med(a, 0):.2f}x, CPU {med(b, 1) / med(a, 1):.2f}x")
    for key in results[second]:
        if key not in results[first]:
            b = results[second][key]
            print(f"  {key[0]} {key[1]}: second only, wall {med(b, 0) * 1e3:.2f} CPU {med(b, 1) * 1e3:.2f}")
    small, large = int(sizes[0]), int(sizes[-1])
    for label, binary in (("first", first), ("second", second)):
        names = sorted({name for name, _ in results[binary]})
        for name in names:
            lo, hi = results[binary].get((name, small)), results[binary].get((name, large))
            if not lo or not hi:
                continue
            growth = (med(hi, 1) / large) / (med(lo, 1) / small)
            line = f"  {label}: {name}: CPU per part at {large} / at {small}: {growth:.2f}x"
            for size in (small, large):
                ratios = over_floor[binary].get((name, size))
                if ratios:
                    line += f"; over {FLOOR} at {size}: wall {med(ratios, 0):.2f}x CPU {med(ratios, 1):.2f}x"
            print(line)


if __name__ == "__main__":
    main()
