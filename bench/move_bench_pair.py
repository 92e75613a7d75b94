#!/usr/bin/env python3
"""Two builds of bench/move_bench.cpp side by side in one run: each build's
move_bench runs in turn (the order turning each round), pinned to the same
CPU, on the same number of threads, and the medians of every side's wall and
CPU time are printed with the ratio of the second build to the first, and,
for each build, the median over the runs of each side's time over the time
of its floors in the same run (the load of a shared machine hits both alike).

Usage: move_bench_pair.py FIRST_BINARY SECOND_BINARY [threads] [runs] [sides] [cpu]
(defaults 45, 7, "back", 2): FIRST is the build compared against (an older
revision's), SECOND the one measured."""
import statistics
import sys

from bench_pair import builds, pinned_sides, turns


def floors_of(name):
    """The floors a side is measured against: those of the same direction."""
    if name.startswith("move "):
        return ["floor of the move", "recoverable floor of the move"]
    if name.startswith("way back "):
        return ["floor of the way back", "recoverable floor of the way back"]
    return []


def run(binary, threads, sides, cpu):
    found = {}
    for name, wall, cpu_s in pinned_sides(binary, [str(threads), "1", sides], cpu,
                                          r"^side (.+?) wall ([0-9.]+) cpu ([0-9.]+)"):
        found[name] = (float(wall), float(cpu_s))
    return found


def main():
    first, second = builds(__doc__)
    threads = int(sys.argv[3]) if len(sys.argv) > 3 else 45
    runs = int(sys.argv[4]) if len(sys.argv) > 4 else 7
    sides = sys.argv[5] if len(sys.argv) > 5 else "back"
    cpu = sys.argv[6] if len(sys.argv) > 6 else "2"
    results = {first: {}, second: {}}
    ratios = {first: {}, second: {}}
    for binary in turns(first, second, runs):
        found = run(binary, threads, sides, cpu)
        for name, value in found.items():
            results[binary].setdefault(name, []).append(value)
            for floor in floors_of(name):
                if floor in found:
                    wall, cpu_s = found[floor]
                    ratios[binary].setdefault((name, floor), []).append((value[0] / wall, value[1] / cpu_s))
    print(f"{threads} threads, {runs} runs of each build, pinned to CPU {cpu}")
    for name in results[first]:
        a = results[first][name]
        b = results[second].get(name, [])
        if not b:
            continue
        wall_a, cpu_a = statistics.median(v[0] for v in a), statistics.median(v[1] for v in a)
        wall_b, cpu_b = statistics.median(v[0] for v in b), statistics.median(v[1] for v in b)
        print(f"  {name}: first wall {wall_a:.3f} s CPU {cpu_a:.3f} s; second wall {wall_b:.3f} s CPU {cpu_b:.3f} s;"
              f" second / first: wall {wall_b / wall_a:.2f}x, CPU {cpu_b / cpu_a:.2f}x")
    for (name, floor), a in ratios[first].items():
        b = ratios[second].get((name, floor), [])
        if not b:
            continue
        print(f"  {name} / {floor}, median of the runs: first wall {statistics.median(v[0] for v in a):.2f}x"
              f" CPU {statistics.median(v[1] for v in a):.2f}x; second wall {statistics.median(v[0] for v in b):.2f}x"
              f" CPU {statistics.median(v[1] for v in b):.2f}x")


if __name__ == "__main__":
    main()
