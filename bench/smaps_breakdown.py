#!/usr/bin/env python3
"""Where a process's private memory is, mapping by mapping, from /proc/<pid>/smaps.

Each mapping is put in one group: the program's own file (its code, its
read-only data as relocated, its writable data), its zero-filled data after
it, each shared library's code and data, the main heap, the main stack, the
threads' stacks (the mapping each thread's stack pointer is in), glibc's
per-thread malloc arenas (anonymous mappings at 64 MiB boundaries), and other
anonymous or special mappings. For each group: Private_Clean (pages read
from a file that no other process maps) and Private_Dirty (pages written).

    bench/smaps_breakdown.py PID [PID ...]

Also used by window_startup_bench.py --breakdown, which sets the groups of
the program beside those of the bare window at their first frames.
"""
import os
import sys

ARENA_ALIGN = 64 << 20


def thread_stack_pointers(pid):
    # /proc/<pid>/task/<tid>/syscall ends with the thread's stack and program
    # pointers while it waits in a system call (as every idle thread does).
    pointers = []
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return pointers
    for tid in tids:
        if tid == str(pid):
            continue
        try:
            with open(f"/proc/{pid}/task/{tid}/syscall") as f:
                fields = f.read().split()
            if len(fields) >= 3:
                pointers.append(int(fields[-2], 16))
        except (OSError, ValueError):
            continue
    return pointers


def read_mappings(pid):
    mappings, current = [], None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split(None, 5)
            if "-" in head[0] and len(head) >= 5 and not head[0].endswith(":"):
                start, end = (int(x, 16) for x in head[0].split("-"))
                current = {"start": start, "end": end, "perms": head[1], "path": head[5].strip() if len(head) > 5 else "",
                           "clean": 0, "dirty": 0}
                mappings.append(current)
            elif head[0] == "Private_Clean:":
                current["clean"] = int(head[1])
            elif head[0] == "Private_Dirty:":
                current["dirty"] = int(head[1])
    return mappings


def section_of(perms):
    if "x" in perms:
        return "code"
    if perms.startswith("rw"):
        return "data"
    if perms.startswith("r"):
        return "read-only (relro)"
    return "reserved"


def groups_of(pid):
    """{group: [private_clean_kib, private_dirty_kib]} of one process."""
    try:
        exe = os.readlink(f"/proc/{pid}/exe")
        mappings = read_mappings(pid)
    except OSError:
        return {}
    stacks = thread_stack_pointers(pid)
    groups = {}
    program_end = None
    for m in mappings:
        path = m["path"]
        if path == exe:
            group = "program " + section_of(m["perms"])
            program_end = m["end"]
        elif path == "" and m["start"] == program_end and m["perms"].startswith("rw"):
            group = "program zero-filled data"
        elif ".so" in os.path.basename(path):
            name = os.path.basename(path).split(".so")[0]
            group = f"lib {name} {section_of(m['perms'])}"
        elif path == "[heap]":
            group = "heap (main arena)"
        elif path == "[stack]":
            group = "main thread stack"
        elif path == "":
            if any(m["start"] <= sp < m["end"] for sp in stacks):
                group = "thread stacks"
            elif m["start"] % ARENA_ALIGN == 0 and m["perms"].startswith("rw"):
                group = "malloc arenas of threads"
            elif m["perms"].startswith("---"):
                group = "reserved"
            else:
                group = "anonymous other"
        else:
            group = "other " + os.path.basename(path.split(" ")[0])
        entry = groups.setdefault(group, [0, 0])
        entry[0] += m["clean"]
        entry[1] += m["dirty"]
    return groups


def print_groups(groups, total_line="total"):
    for name, (clean, dirty) in sorted(groups.items(), key=lambda kv: -(kv[1][0] + kv[1][1])):
        if clean + dirty:
            print(f"  {name:<40} clean {clean / 1024:7.2f} MiB  dirty {dirty / 1024:7.2f} MiB")
    clean = sum(v[0] for v in groups.values())
    dirty = sum(v[1] for v in groups.values())
    print(f"  {total_line:<40} clean {clean / 1024:7.2f} MiB  dirty {dirty / 1024:7.2f} MiB")


def main():
    for pid in sys.argv[1:]:
        print(f"process {pid}:")
        print_groups(groups_of(int(pid)))


if __name__ == "__main__":
    main()
