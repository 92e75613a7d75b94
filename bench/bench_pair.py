"""What the scripts that run two builds of a benchmark side by side share: the
two binaries from the command line, the order they take turns in (turning
each round, so that a drift of the machine's load hits both alike), and one
run pinned to a CPU, read for the lines of its sides."""
import re
import subprocess
import sys


def builds(doc):
    """FIRST and SECOND from the command line; the usage when they are missing."""
    if len(sys.argv) < 3:
        sys.exit(doc)
    return sys.argv[1], sys.argv[2]


def turns(first, second, runs):
    """Each build once per round, the first to run turning each round."""
    for r in range(runs):
        yield from ([first, second] if r % 2 == 0 else [second, first])


def pinned_sides(binary, args, cpu, pattern):
    """The matches of `pattern` in the output of one run pinned to `cpu`."""
    out = subprocess.run(["taskset", "-c", cpu, binary, *args], check=True, capture_output=True, text=True).stdout
    found = re.findall(pattern, out, re.M)
    if not found:
        sys.exit(f"{binary} printed no side:\n{out}")
    return found
