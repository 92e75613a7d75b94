#!/usr/bin/env python3
"""Start-up and memory of the desktop window under Xvfb.

For each run: the time from starting the program to the first frame of the
loaded page in window `main` (the program logs that moment at info level), then,
after the process tree has settled, the resident memory of the program and its
web-view helper processes (RSS summed, and PSS, which counts shared pages once).

    bench/window_startup_bench.py build/apps/kavex/kavex [--runs 5] [--settle 3]

Targets: first frame under 500 ms, memory under 150 MiB. Reports; never gates.
"""
import argparse
import os
import select
import signal
import statistics
import subprocess
import sys
import tempfile
import time


def start_xvfb():
    read_fd, write_fd = os.pipe()
    proc = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
        pass_fds=(write_fd,),
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    os.close(write_fd)
    ready, _, _ = select.select([read_fd], [], [], 10)
    if not ready:
        proc.kill()
        sys.exit("Xvfb did not start")
    display = os.read(read_fd, 64).decode().strip()
    os.close(read_fd)
    return proc, f":{display}"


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
    try:
        with open(f"/proc/{pid}/{path}") as f:
            for line in f:
                if line.startswith(key):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def one_run(binary, env, settle):
    start = time.monotonic()
    proc = subprocess.Popen([binary], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    first_frame = None
    deadline = start + 30
    while time.monotonic() < deadline:
        ready, _, _ = select.select([proc.stdout], [], [], deadline - time.monotonic())
        if not ready:
            break
        line = proc.stdout.readline()
        if not line:
            break
        if "first frame" in line:
            first_frame = (time.monotonic() - start) * 1000
            break
    time.sleep(settle)
    tree = children_of(proc.pid)
    rss = sum(memory_kib(p, "VmRSS:", "status") for p in tree)
    pss = sum(memory_kib(p, "Pss:", "smaps_rollup") for p in tree)
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    return first_frame, rss / 1024, pss / 1024, len(tree)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--settle", type=float, default=3.0)
    args = parser.parse_args()

    xvfb, display = start_xvfb()
    home = tempfile.mkdtemp(prefix="kavex-bench-home-")
    env = dict(os.environ)
    env.update(
        DISPLAY=display,
        HOME=home,
        XDG_DATA_HOME=os.path.join(home, "data"),
        XDG_CACHE_HOME=os.path.join(home, "cache"),
        XDG_CONFIG_HOME=os.path.join(home, "config"),
        KAVEX_DATA_DIR=os.path.join(home, "kavex"),
        NO_AT_BRIDGE="1",
        WEBKIT_DISABLE_COMPOSITING_MODE="1",
        KAVEX_LOG="info",
    )
    results = []
    try:
        for i in range(args.runs):
            frame, rss, pss, procs = one_run(args.binary, env, args.settle)
            results.append((frame, rss, pss))
            shown = "none" if frame is None else f"{frame:.0f} ms"
            print(f"run {i + 1}: first frame {shown}, RSS {rss:.1f} MiB, PSS {pss:.1f} MiB ({procs} processes)")
    finally:
        xvfb.terminate()
        xvfb.wait()
    frames = [r[0] for r in results if r[0] is not None]
    if frames:
        print(f"first frame: median {statistics.median(frames):.0f} ms, min {min(frames):.0f}, max {max(frames):.0f}"
              f" (target < 500 ms)")
    print(f"memory after settling: RSS median {statistics.median(r[1] for r in results):.1f} MiB, "
          f"PSS median {statistics.median(r[2] for r in results):.1f} MiB (target < 150 MiB)")


if __name__ == "__main__":
    main()
