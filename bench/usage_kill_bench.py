#!/usr/bin/env python3
"""What a kill -9 of the proxy under load loses of its usage rows.

    python3 bench/usage_kill_bench.py BUILD_DIR [BEFORE_BUILD_DIR]

The test helper kavex_usage_kill_helper (a test build's src/proxy/) writes rows
through the proxy's usage writer from THREADS threads, each working WORK_US
microseconds between its rows as a request would, and kills itself with
SIGKILL after a run of 0.5 to 1.5 s. What was lost is the time between the kill
and the newest row stored: the writer promises at most 100 ms. Every round
also checks that the file is sound and that only the newest rows are missing.
With BEFORE_BUILD_DIR (the same helper built from the code before a change)
the two run in alternating rounds of one run.
"""
import datetime, json, os, shutil, sqlite3, statistics, subprocess, sys, tempfile, time

ROUNDS = int(os.environ.get("ROUNDS", "30"))
THREADS = os.environ.get("THREADS", "6")
WORK_US = os.environ.get("WORK_US", "300")
BOUND_MS = 100


def helper(build):
    return os.path.join(os.path.abspath(build), "src", "proxy", "kavex_usage_kill_helper")


def one_kill(program, run_ms):
    folder = tempfile.mkdtemp(prefix="kavex-usage-kill-")
    try:
        started_us = time.time() * 1e6
        done = subprocess.run([program, folder, THREADS, WORK_US, str(run_ms)], capture_output=True, text=True)
        if done.returncode != -9:
            raise RuntimeError(f"the helper was not killed: {done.returncode} {done.stderr}")
        killed_us = int(done.stdout.strip())
        db = sqlite3.connect(os.path.join(folder, "usage.sqlite"))
        if db.execute("PRAGMA integrity_check").fetchone()[0] != "ok":
            raise RuntimeError("the usage database is damaged")
        rows = db.execute("SELECT client, time FROM requests").fetchall()
        db.close()
        numbers = {}
        for client, _ in rows:
            thread, n = client.split("-")
            numbers.setdefault(thread, []).append(int(n))
        if any(sorted(n) != list(range(len(n))) for n in numbers.values()):
            raise RuntimeError("rows other than the newest were lost")
        # No row stored at all: everything since the start was lost.
        newest_us = max((datetime.datetime.fromisoformat(t).timestamp() * 1e6 for _, t in rows), default=started_us)
        return (killed_us - newest_us) / 1000, len(rows)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def summary(lost):
    lost = sorted(lost)
    return {"p50_ms": round(statistics.median(lost), 1), "p90_ms": round(lost[int(0.9 * (len(lost) - 1))], 1),
            "max_ms": round(lost[-1], 1), "over_bound": sum(1 for x in lost if x > BOUND_MS), "rounds": len(lost)}


def main():
    builds = {"after": helper(sys.argv[1] if len(sys.argv) > 1 else "build-test")}
    if len(sys.argv) > 2:
        builds = {"before": helper(sys.argv[2]), **builds}
    lost = {name: [] for name in builds}
    for i in range(ROUNDS):
        run_ms = 500 + (i * 337) % 1000
        for name, program in builds.items():
            lost[name].append(one_kill(program, run_ms)[0])
    report = {name: summary(v) for name, v in lost.items()}
    report["bound_ms"] = BOUND_MS
    report["load_average"] = os.getloadavg()
    if "before" in report:
        report["ratio_after_to_before_p90"] = round(report["after"]["p90_ms"] / report["before"]["p90_ms"], 3)
    print(json.dumps(report, indent=2))


main()
