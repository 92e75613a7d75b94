#!/usr/bin/env python3
"""Writes the order file the program's link puts its start's functions by.

Runs the program under callgrind under Xvfb, as the window bench starts it,
twice (a first start in an empty home, then a later start in the home it
left), each until the window's first frame and then while it settles, and
lists the functions of the program's own file that ran (their link names,
one a line). The
link (apps/kavex/CMakeLists.txt) puts them side by side at the front of the
code, so the start maps a few hundred KiB of the program's code instead of
pages all over it. Names that are gone by the next change are skipped by the
linker; run this again when the start's code has moved a lot.

    bench/window_start_order.py build/apps/kavex/kavex apps/kavex/window-start-order.txt
"""
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import window_startup_bench as bench  # noqa: E402

# Under callgrind the program runs some 50 times slower: this covers the
# bench's settling time of the window after its first frame.
SETTLE_SECONDS = 20


def functions_run(dump, program):
    # fn= names a function with costs, cfn= one it called; ob= and cob= the
    # file of each.
    names, seen = [], set()
    ob = cob = None
    with open(dump, errors="replace") as f:
        for line in f:
            if line.startswith("ob="):
                ob = line[3:].strip()
            elif line.startswith("cob="):
                cob = line[4:].strip()
            elif line.startswith("fn=") or line.startswith("cfn="):
                is_call = line.startswith("cfn=")
                # Callgrind marks a function's recursion levels with 'N.
                name = re.sub(r"'\d+$", "", line.split("=", 1)[1].strip())
                where = cob if is_call and cob else ob
                if is_call:
                    cob = None
                if os.path.realpath(where or "") != program or name in seen:
                    continue
                if re.match(r"^0x[0-9a-f]+$", name) or name.startswith("("):
                    continue
                seen.add(name)
                names.append(name)
    return names


def run_to_first_frame(program, env, root, dump):
    # The functions of one start, up to its first frame.
    proc = subprocess.Popen(["valgrind", "--tool=callgrind", "--demangle=no", "--compress-strings=no",
                             "--compress-pos=no", f"--callgrind-out-file={dump}", program],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    deadline = time.monotonic() + 600
    drawn = False
    while time.monotonic() < deadline and not drawn:
        ready, _, _ = select.select([proc.stdout], [], [], 5)
        if ready:
            line = proc.stdout.readline()
            if not line:
                break
            drawn = "first frame" in line
    if drawn:
        # The costs up to this moment, then those of the start's later steps
        # (the tray, the watchers) while the window settles, then the end.
        subprocess.run(["callgrind_control", "--dump=first-frame", str(proc.pid)], check=True,
                       stdout=subprocess.DEVNULL)
        time.sleep(SETTLE_SECONDS)
        subprocess.run(["callgrind_control", "--dump=settled", str(proc.pid)], check=True,
                       stdout=subprocess.DEVNULL)
        proc.send_signal(signal.SIGTERM)
    else:
        proc.kill()
    try:
        proc.wait(timeout=120)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    if not drawn:
        sys.exit("the program drew no frame under callgrind")
    if not os.path.exists(dump + ".1") or not os.path.exists(dump + ".2"):
        sys.exit("callgrind wrote no dump at the first frame")
    names = functions_run(dump + ".1", program) + functions_run(dump + ".2", program)
    for leftover in os.listdir(root):
        if leftover.startswith(os.path.basename(dump)):
            os.remove(os.path.join(root, leftover))
    return names


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    program, out = os.path.realpath(sys.argv[1]), sys.argv[2]
    xvfb, display = bench.start_xvfb()
    bus_daemon, bus = bench.start_session_bus()
    root = tempfile.mkdtemp(prefix="kavex-order-")
    try:
        # A first start in an empty home, then a later one in the home it left.
        env = bench.fresh_env(display, bus, root, "program")
        first = run_to_first_frame(program, env, root, os.path.join(root, "callgrind.out"))
        later = run_to_first_frame(program, env, root, os.path.join(root, "callgrind.out"))
        # Sorted by name, so that the list of a start that changed little
        # changes little: which functions sit together is what counts.
        names = sorted(set(first) | set(later))
        with open(out, "w") as f:
            f.write("".join(n + "\n" for n in names))
        print(f"{len(names)} functions of {program} ran by the first frame and while the window settled; written to {out}")
    finally:
        for daemon in (bus_daemon, xvfb):
            daemon.terminate()
            daemon.wait()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
