#!/usr/bin/env python3
"""Start-up and memory of the desktop window under Xvfb, beside a bare window.

Each round starts the program and, in alternating order, a bare WebKitGTK
window that serves the same embedded front end (bench/bare_window.cpp, which
does nothing else). For each start: the time from starting the process to the
first frame of the loaded page (both log that moment), then, after the process
tree has settled, its memory: private (pages of its own, summed over the
program and its web-view helper processes), RSS summed, and PSS. Every start
has a fresh home and data folder, one shared X server and session bus, and
the file vault (a session without a keyring), so no prompt can stall a run.

    bench/window_startup_bench.py build/apps/kavex/kavex build/bench/bare_window [--rounds 21] [--settle 3]
        [--warmup 2] [--cpus 8,9] [--breakdown]

Targets: first frame within 1.05x of the bare window's, private memory within
5 MiB of it. Reports; never gates. Beside them, per process (the program or
bare window, and the web view's helpers): the CPU each used by the first
frame and its private memory once settled, and of that memory what was
written (heap, stacks, relocated data) apart from the pages of code and data
mapped from the programs' own files (a large program's code is private to it,
and the kernel maps it around each page it runs, 64 KiB at a time).

Beside the first frame, the moments before it (see MOMENTS): the window's
"page loaded" and the page's own load, scripts and first paints, each process
beside the bare window's in the same round, so work the program adds shows
apart from where the window's paint happens to land.

The first-frame figure is the median of each round's ratio (the program's
start over the bare window's in the same round, so a slower moment of a
shared machine weighs on both), with its quartiles and the interval that
holds the true median at 95% (order statistics, no assumed distribution).
The first rounds warm the page cache and are left out. --cpus pins the
X server, the bus and every start to those cores. --breakdown adds, at the
first frame, the program's private memory beside the bare window's by
mapping group (bench/smaps_breakdown.py).
"""
import argparse
import json
import os
import random
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

import smaps_breakdown


def start_daemon(argv, name):
    # Starts a daemon that writes what names it (a display, a bus address) to
    # the descriptor given as "{fd}" in its arguments once it is ready.
    read_fd, write_fd = os.pipe()
    proc = subprocess.Popen(
        [arg.replace("{fd}", str(write_fd)) for arg in argv],
        pass_fds=(write_fd,),
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    os.close(write_fd)
    ready, _, _ = select.select([read_fd], [], [], 10)
    if not ready:
        proc.kill()
        sys.exit(f"{name} did not start")
    answer = os.read(read_fd, 512).decode().strip()
    os.close(read_fd)
    return proc, answer


def start_xvfb():
    # On a shared machine the low display numbers come and go with other
    # servers' runs: a number of its own, which counts once a client has
    # opened it.
    for _ in range(5):
        number = random.randrange(1000, 30000)
        proc, display = start_daemon(["Xvfb", f":{number}", "-displayfd", "{fd}", "-screen", "0", "1280x800x24",
                                      "-nolisten", "tcp"], "Xvfb")
        opened = subprocess.run(["xdpyinfo", "-display", f":{display}"], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL).returncode == 0
        if opened and proc.poll() is None:
            return proc, f":{display}"
        print(f"Xvfb on :{number}: {'opened, then ended' if opened else 'its display did not open'}; again",
              file=sys.stderr)
        proc.kill()
        proc.wait()
        time.sleep(1)
    sys.exit("Xvfb started, but no client could open its display")


def start_session_bus():
    # One session bus for every start, as a desktop session has: without one
    # GLib would launch a bus of its own in each process.
    return start_daemon(["dbus-daemon", "--session", "--nofork", "--print-address={fd}"], "dbus-daemon")


def children_of(pid):
    by_parent = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            by_parent.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            continue
    tree, todo = [], [pid]
    while todo:
        p = todo.pop()
        tree.append(p)
        todo.extend(by_parent.get(p, []))
    return tree


def memory_kib(pid, key, path):
    total = 0
    try:
        with open(f"/proc/{pid}/{path}") as f:
            for line in f:
                if line.startswith(key):
                    total += int(line.split()[1])
    except OSError:
        pass
    return total


def cpu_ms(pid):
    # Time on a CPU so far, from the scheduler's own account (nanoseconds).
    try:
        with open(f"/proc/{pid}/schedstat") as f:
            return int(f.read().split()[0]) / 1e6
    except (OSError, ValueError, IndexError):
        return 0.0


def kind_of(pid, root):
    # The program (or bare window) itself, or the web view's helper by its name.
    if pid == root:
        return "main"
    try:
        with open(f"/proc/{pid}/comm") as f:
            name = f.read().strip()
    except OSError:
        return "other"
    return "web" if "WebProcess" in name or "WebKitWeb" in name else "network" if "Network" in name else name


# The moments of a start, in the order they come, each in ms after the process
# was started: "page loaded" and "first frame" as the process logs them (the
# window's own events), the rest from the page's own timings, which it logs
# after its first frame: when its navigation began, its load's moments and,
# where the engine records them, its first paints. The page's clock is the
# web process's wall clock as the engine keeps it, which can sit some ms off
# the bench's: program and bare window are off alike, so their difference holds.
MOMENTS = ("navigation_start", "dom_content_loaded", "load", "page_loaded", "first_paint",
           "first_contentful_paint", "first_frame")


def page_moments(line, start_wall):
    try:
        timings = json.loads(line.split("page timings", 1)[1].strip())
        origin = float(timings.pop("origin"))
    except (ValueError, KeyError, IndexError):
        return {}
    timings["navigation_start"] = 0
    return {k: origin + float(v) - start_wall for k, v in timings.items() if k in MOMENTS}


def lines_until(proc, deadline):
    # The process's lines as they come, until it ends or the deadline passes.
    while time.monotonic() < deadline:
        ready, _, _ = select.select([proc.stdout], [], [], deadline - time.monotonic())
        if not ready:
            return
        line = proc.stdout.readline()
        if not line:
            return
        yield line


def one_run(binary, env, settle, breakdown=False):
    start_wall = time.time() * 1000
    start = time.monotonic()
    proc = subprocess.Popen([binary], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    first_frame = None
    moments = {}
    said = []
    for line in lines_until(proc, start + 30):
        if "page loaded" in line:
            moments["page_loaded"] = (time.monotonic() - start) * 1000
        if "first frame" in line:
            first_frame = (time.monotonic() - start) * 1000
            moments["first_frame"] = first_frame
            break
        said = (said + [line.rstrip()])[-5:]
    if first_frame is None:
        print(f"{binary} drew no frame; its last lines: {said}", file=sys.stderr)
    groups = smaps_breakdown.groups_of(proc.pid) if breakdown else {}
    kinds = {}
    for p in children_of(proc.pid):
        kinds.setdefault(kind_of(p, proc.pid), [0.0, 0.0, 0.0])[0] += cpu_ms(p)
    # The page's timings follow the first frame at once; the settling time counts from here.
    settled_at = time.monotonic() + settle
    for line in lines_until(proc, settled_at if first_frame is not None else 0):
        if "page timings" in line:
            moments.update(page_moments(line, start_wall))
            break
    time.sleep(max(settled_at - time.monotonic(), 0))
    tree = children_of(proc.pid)
    for p in tree:
        entry = kinds.setdefault(kind_of(p, proc.pid), [0.0, 0.0, 0.0])
        entry[1] += memory_kib(p, "Private_", "smaps_rollup") / 1024
        entry[2] += memory_kib(p, "Private_Dirty", "smaps_rollup") / 1024
    private = sum(memory_kib(p, "Private_", "smaps_rollup") for p in tree)
    dirty = sum(memory_kib(p, "Private_Dirty", "smaps_rollup") for p in tree)
    rss = sum(memory_kib(p, "VmRSS:", "status") for p in tree)
    pss = sum(memory_kib(p, "Pss:", "smaps_rollup") for p in tree)
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    return first_frame, private / 1024, rss / 1024, pss / 1024, len(tree), kinds, dirty / 1024, groups, moments


def fresh_env(display, bus, root, name):
    # Each start gets an empty home and data folder, as a first start has.
    home = tempfile.mkdtemp(prefix=f"{name}-", dir=root)
    env = dict(os.environ)
    env.update(
        DISPLAY=display,
        HOME=home,
        XDG_RUNTIME_DIR=home,
        XDG_DATA_HOME=os.path.join(home, "data"),
        XDG_CACHE_HOME=os.path.join(home, "cache"),
        XDG_CONFIG_HOME=os.path.join(home, "config"),
        KAVEX_DATA_DIR=os.path.join(home, "kavex"),
        KAVEX_VAULT_FILE=os.path.join(home, "kavex", "vault.json"),
        NO_AT_BRIDGE="1",
        WEBKIT_DISABLE_COMPOSITING_MODE="1",
        KAVEX_LOG="info",
        DBUS_SESSION_BUS_ADDRESS=bus,
    )
    return env


def by_process(name, runs):
    # Per process: CPU used by the first frame, and private memory once settled.
    for kind in sorted({k for r in runs for k in r[4]}):
        cpu = statistics.median(r[4].get(kind, [0.0, 0.0, 0.0])[0] for r in runs)
        private = statistics.median(r[4].get(kind, [0.0, 0.0, 0.0])[1] for r in runs)
        dirty = statistics.median(r[4].get(kind, [0.0, 0.0, 0.0])[2] for r in runs)
        print(f"{name:>8} {kind:>8}: CPU by the first frame {cpu:.0f} ms, private {private:.1f} MiB "
              f"(written {dirty:.1f} MiB)")


def summary(name, runs):
    frames = [r[0] for r in runs if r[0] is not None]
    frame = statistics.median(frames) if frames else float("nan")
    private = statistics.median(r[1] for r in runs)
    dirty = statistics.median(r[5] for r in runs)
    rss = statistics.median(r[2] for r in runs)
    pss = statistics.median(r[3] for r in runs)
    missing = len(runs) - len(frames)
    print(f"{name:>8}: first frame median {frame:.0f} ms (min {min(frames, default=float('nan')):.0f}, "
          f"max {max(frames, default=float('nan')):.0f}{f', {missing} without a frame' if missing else ''}); "
          f"private {private:.1f} MiB (written {dirty:.1f} MiB), RSS {rss:.1f} MiB, PSS {pss:.1f} MiB")
    return frame, private, dirty


def median_interval(values):
    # Ranks whose values hold the median at 95% (binomial order statistics).
    n = len(values)
    if n < 6:
        return float("nan"), float("nan")
    ordered = sorted(values)
    half = 0.98 * n ** 0.5
    low = max(int(n / 2 - half), 0)
    high = min(int(n / 2 + half + 1), n - 1)
    return ordered[low], ordered[high]


def frame_ratio(results):
    # Each round's program start over the bare window's start in that round.
    ratios = [p[0] / b[0] for p, b in zip(results["program"], results["bare"]) if p[0] and b[0]]
    if not ratios:
        print("first frame: no round with both frames")
        return
    middle = statistics.median(ratios)
    quartiles = statistics.quantiles(ratios, n=4) if len(ratios) > 1 else [middle] * 3
    low, high = median_interval(ratios)
    print(f"first frame: program / bare = {middle:.3f}x over {len(ratios)} rounds (quartiles "
          f"{quartiles[0]:.3f}-{quartiles[2]:.3f}, median within {low:.3f}-{high:.3f} at 95%; target within 1.05x)")


def moments(results, loads):
    # Each moment of the start, program beside bare window: medians, and the
    # median of each round's difference (program - bare) with its 95% interval,
    # so added work shows apart from where the window's paint lands.
    print(f"moments of the start, ms after the process started (medians; load average during the rounds "
          f"{statistics.median(loads):.1f}, {min(loads):.1f}-{max(loads):.1f}):")
    print(f"  {'moment':<24} {'program':>8} {'bare':>8} {'added':>8} {'95% interval':>16}")
    for name in MOMENTS:
        pairs = [(p[7][name], b[7][name]) for p, b in zip(results["program"], results["bare"])
                 if name in p[7] and name in b[7]]
        if not pairs:
            continue
        added = [p - b for p, b in pairs]
        low, high = median_interval(added)
        print(f"  {name:<24} {statistics.median(p for p, _ in pairs):8.0f} {statistics.median(b for _, b in pairs):8.0f} "
              f"{statistics.median(added):+8.0f} {low:+7.0f}..{high:+.0f}  ({len(pairs)} rounds)")


def breakdown(results):
    # Median of each mapping group's private memory at the first frame, the
    # program beside the bare window, largest differences first.
    names = {g for r in results["program"] + results["bare"] for g in r[6]}
    rows = []
    for g in names:
        row = []
        for side in ("program", "bare"):
            for column in (0, 1):
                row.append(statistics.median(r[6].get(g, [0, 0])[column] for r in results[side]) / 1024)
        rows.append((g, *row))
    rows.sort(key=lambda r: -abs(r[1] + r[2] - r[3] - r[4]))
    print("private memory of the program's process at its first frame beside the bare window's, by mapping "
          "(MiB, medians; clean = read from a file, dirty = written; groups within 0.05 MiB of the bare "
          "window's left out):")
    print(f"  {'group':<40} {'program clean':>13} {'dirty':>7} {'bare clean':>11} {'dirty':>7} {'added':>7}")
    totals = [0.0] * 4
    for g, pc, pd, bc, bd in rows:
        totals = [t + v for t, v in zip(totals, (pc, pd, bc, bd))]
        if abs(pc + pd - bc - bd) >= 0.05:
            print(f"  {g:<40} {pc:13.2f} {pd:7.2f} {bc:11.2f} {bd:7.2f} {pc + pd - bc - bd:+7.2f}")
    pc, pd, bc, bd = totals
    print(f"  {'sum of the medians':<40} {pc:13.2f} {pd:7.2f} {bc:11.2f} {bd:7.2f} {pc + pd - bc - bd:+7.2f}")


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("bare")
    parser.add_argument("--rounds", type=int, default=21)
    parser.add_argument("--settle", type=float, default=3.0)
    parser.add_argument("--warmup", type=int, default=2, help="rounds run first and left out")
    parser.add_argument("--cpus", help="cores to pin every process of the bench to, e.g. 8,9")
    parser.add_argument("--breakdown", action="store_true", help="private memory by mapping at the first frame")
    args = parser.parse_args()

    if args.cpus:
        # Inherited by the X server, the bus and every start.
        os.sched_setaffinity(0, {int(c) for c in args.cpus.split(",")})
    print(f"load average at start {load_average()}; cores {sorted(os.sched_getaffinity(0))}", flush=True)
    xvfb, display = start_xvfb()
    bus_daemon, bus = start_session_bus()
    root = tempfile.mkdtemp(prefix="kavex-bench-")
    results = {"program": [], "bare": []}
    loads = []
    try:
        for i in range(args.warmup + args.rounds):
            order = [("program", args.binary), ("bare", args.bare)]
            if i % 2:
                order.reverse()
            warm = i < args.warmup
            for name, binary in order:
                frame, private, rss, pss, procs, kinds, dirty, groups, marks = one_run(
                    binary, fresh_env(display, bus, root, name), args.settle, args.breakdown)
                if not warm:
                    results[name].append((frame, private, rss, pss, kinds, dirty, groups, marks))
                    loads.append(float(load_average().split()[0]))
                shown = "none" if frame is None else f"{frame:.0f} ms"
                label = "warm-up" if warm else f"round {i + 1 - args.warmup}"
                print(f"{label} {name}: first frame {shown}, private {private:.1f} MiB, "
                      f"RSS {rss:.1f} MiB, PSS {pss:.1f} MiB ({procs} processes)", flush=True)
    finally:
        for daemon in (bus_daemon, xvfb):
            daemon.terminate()
            daemon.wait()
        shutil.rmtree(root, ignore_errors=True)
    print(f"load average at the end {load_average()}")
    program_frame, program_private, program_dirty = summary("program", results["program"])
    bare_frame, bare_private, bare_dirty = summary("bare", results["bare"])
    by_process("program", results["program"])
    by_process("bare", results["bare"])
    frame_ratio(results)
    moments(results, loads)
    print(f"private memory: program - bare = {program_private - bare_private:+.1f} MiB (target within +5 MiB); "
          f"of it written (not the programs' code and data as read from their files) {program_dirty - bare_dirty:+.1f} MiB")
    if args.breakdown:
        breakdown(results)


if __name__ == "__main__":
    main()
