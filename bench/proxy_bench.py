#!/usr/bin/env python3
"""The local proxy under load, side by side with nginx as a plain reverse proxy.

    python3 bench/proxy_bench.py BUILD_DIR [--before BEFORE_BUILD_DIR]
    python3 bench/proxy_bench.py BUILD_DIR --kernel [BEFORE_BUILD_DIR]
    python3 bench/proxy_bench.py BUILD_DIR --callgrind [REQUESTS] [--before BEFORE_BUILD_DIR]
    python3 bench/proxy_bench.py BUILD_DIR --memory BEFORE_BUILD_DIR

Upstream: nginx answering a small Chat Completions body (two workers). In front
of it, pinned to the same one core and loaded in turn: nginx with one worker and kept-alive
upstream connections, and the proxy (bench/proxy_bench_server, on its serving
thread as in the program, usage rows written). wrk (2 threads) measures requests per second and latency
at 1, 8, 32 and 100 connections, directly and through each; the upstream and
wrk run on the cores of BENCH_LOAD_CORES (default: any), the two proxies on
BENCH_CORE, the proxy's usage writer on BENCH_WRITER_CORE when that is given
(BENCH_LOAD_ONLY: nothing after this table; BENCH_CONNS: other counts). Each
count gives the ratios of the proxy to nginx: requests per second, CPU time
per request, and the p50 and p99 each adds to the direct one. Only
2xx answers count as requests: past 32 requests in flight the proxy refuses
at once with 429, and past 64 connections it closes new ones, so at 100
connections wrk's own figure would count those refusals as throughput; they
are given apart (non2xx, socket_errors). At 100 connections nginx runs a second
time with the same 32 requests in flight (limit_conn, refusing with 429), the
like-for-like anchor for that row; it has no counterpart of the proxy's 64
connections, past which the proxy closes new ones. Streams: the fake
model provider answers an event stream with a pause between events; a client
times the first byte, every later chunk and the last byte, directly and through
the proxy. Memory: the proxy's resident set idle, while 32 clients each send
an 8 MiB request, and a second later (once quiet, the proxy hands freed memory
back). The usage row's cost, and what the usage writer costs a request thread
on the same core, come from usage_write_bench, pinned to the proxy's core.

The machine is shared, so each wrk figure is the median of ROUNDS runs that
alternate between nginx and the proxy; the CPU time each proxy process spends
per request (all its threads, the usage writer's included) and its context
switches per request come with them, and for our proxy the heap allocations
per request (operator new, counted by the bench server).
Anthropic Messages to Chat Completions:
the proxy's "claude" route to the same Chat Completions upstream, converting
both ways (compare with the Node router's figure measured on this machine).

With --before, the proxy built from the code before a change (BEFORE_BUILD_DIR)
runs beside this build's, in the same rounds, and the table gives the ratios
of the two.

With --kernel, what each request asks of the kernel: system calls by kind,
context switches and CPU migrations (perf's tracepoints), and user and
kernel time, for nginx, this build's proxy and BEFORE_BUILD_DIR's, in turn.
With BENCH_PROFILE set, one more run of each under perf record says where the
time of each thread goes per request (user; kernel by system call; waking
other tasks).

With --callgrind, the instructions the proxy process spends per request
instead: the bench server runs under valgrind's callgrind in front of nginx;
after a warm-up its counters are zeroed, REQUESTS (2000) same-dialect requests
go through it over 8 kept-alive connections, and the counters are dumped. All
threads' instructions per request are given, and apart those of the usage
writer's thread (which, slowed down as everything is there, writes fewer rows
per transaction than at full speed). The warm-up fills the usage table past
the rows it keeps, so the rows measured are deleted as well as inserted, as
in a proxy that has run a while. The anchor, nginx as the same reverse proxy
(one process), runs under callgrind too, and the ratios to it come beside.
Unlike requests per second on a shared machine, the figure does not move
with load; the dumps are kept for
callgrind_annotate. With --before, BEFORE_BUILD_DIR's server runs in turn
with this build's, ROUNDS rounds, and the medians come with their ratio.

With --memory, only the memory figure of 32 clients sending 8 MiB each, for
this build and BEFORE_BUILD_DIR (the same bench built from the code before a
change), in alternating rounds (ROUNDS, 5) of one run.
"""
import glob, json, os, re, shutil, socket, statistics, subprocess, sys, tempfile, threading, time

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
TMP = tempfile.mkdtemp(prefix="kavex-proxy-bench-")
# Every answer has an id of its own ($request_id), as a real provider's has,
# so each proxied request writes a usage row of its own.
CHAT = json.dumps({"id": "chatcmpl-$request_id", "object": "chat.completion", "model": "bench-model",
                   "choices": [{"index": 0, "message": {"role": "assistant", "content": "Hello there."},
                                "finish_reason": "stop"}],
                   "usage": {"prompt_tokens": 12, "completion_tokens": 3, "total_tokens": 15}})
BODY = '{"model":"x","messages":[{"role":"user","content":"hi"}]}'
ANTHROPIC_BODY = '{"model":"x","max_tokens":100,"messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}]}'
ROUNDS = int(os.environ.get("ROUNDS", "3"))
# The Node router converting Anthropic Messages to Chat Completions, measured
# once on this machine (it is not installed for the bench).
NODE_ROUTER_RPS = 1090
# nginx (one worker) and the proxy share one core; they are loaded in turn, so
# each has it alone while measured, and neither gains from a quieter core.
CORE = os.environ.get("BENCH_CORE", "3")
# The bench server's task threads: one for the table's figures; the desktop
# program runs as many as the machine has cores (BENCH_THREADS, with BENCH_CORE
# a list of as many cores). The proxy serves on a thread of its own beside
# them, so their number should not move its figures; with --before a build
# that served on the task threads shows what their hand-overs cost.
THREADS = os.environ.get("BENCH_THREADS", "1")
LOAD_CORES = os.environ.get("BENCH_LOAD_CORES")
# The usage writer's core (BENCH_WRITER_CORE), apart from the serving thread's:
# its batched commits then no longer hold up the answers on BENCH_CORE, as in
# the program, where the system runs the two threads on two cores.
WRITER_CORE = os.environ.get("BENCH_WRITER_CORE")
SECONDS = int(os.environ.get("BENCH_SECONDS", "5"))
# The connection counts measured (BENCH_CONNS, e.g. "32,100" for a quick look).
CONNS = tuple(int(c) for c in os.environ.get("BENCH_CONNS", "1,8,32,100").split(","))
# The proxy's request permits (ProxyLimits), which nginx is given at 100 connections.
PERMITS = 32
procs = []


def on_load_cores(cmd):
    return (["taskset", "-c", LOAD_CORES] + cmd) if LOAD_CORES else cmd


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_port(port, timeout=10):
    end = time.time() + timeout
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {port}")


def nginx(conf_body, workers, name, cpu=None, under=None):
    """nginx with `conf_body` in its http block; with `under` (a command such
    as valgrind's) one process run by it, unpinned."""
    d = os.path.join(TMP, name)
    os.makedirs(d)
    conf = os.path.join(d, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""worker_processes {workers};
daemon off; master_process {"off" if under else "on"}; pid {d}/nginx.pid; error_log {d}/error.log;
events {{ worker_connections 4096; }}
http {{ access_log off; client_body_temp_path {d}; proxy_temp_path {d};
        client_max_body_size 16m; keepalive_requests 1000000;
{conf_body} }}
""")
    cmd = ["nginx", "-c", conf, "-p", d]
    if under:
        cmd = under + cmd
    elif cpu is not None:
        cmd = ["taskset", "-c", str(cpu)] + cmd
    else:
        cmd = on_load_cores(cmd)
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    procs.append(p)
    return p


def wrk(url, conns, token=None, seconds=SECONDS, body=BODY):
    script = os.path.join(TMP, "post.lua")
    with open(script, "w") as f:
        f.write('wrk.method = "POST"\nwrk.body = %s\nwrk.headers["Content-Type"] = "application/json"\n' % json.dumps(body))
        if token:
            f.write('wrk.headers["Authorization"] = "Bearer %s"\n' % token)
    threads = min(2, conns)
    out = subprocess.run(on_load_cores(["wrk", f"-t{threads}", f"-c{conns}", f"-d{seconds}s", "--latency", "-s", script,
                                        url]), capture_output=True, text=True).stdout
    # wrk's Requests/sec counts every answer, refusals too: a proxy that
    # answers 429 (all request permits taken) or closes connections past its
    # limit at once would gain from it. Only 2xx answers count as throughput;
    # the refused ones and the broken connections are given beside.
    total = re.search(r"(\d+) requests in ([\d.]+)(us|ms|s|m)\b", out)
    seconds = float(total.group(2)) * {"us": 1e-6, "ms": 1e-3, "s": 1.0, "m": 60.0}[total.group(3)]
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    refused = int(errors.group(1)) if errors else 0
    sockets = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    rps = (int(total.group(1)) - refused) / seconds

    def lat(pct):
        m = re.search(rf"\s{pct}%\s+([\d.]+)(us|ms|s)", out)
        v, unit = float(m.group(1)), m.group(2)
        return v / 1000 if unit == "us" else v * 1000 if unit == "s" else v

    return {"rps": round(rps, 1), "answered": int(total.group(1)) - refused, "p50_ms": lat(50), "p99_ms": lat(99), "non2xx": refused,
            "socket_errors": sum(int(n) for n in sockets.groups()) if sockets else 0}


def cpu_times(pid):
    """User and system time of a process, all its threads."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    tick = os.sysconf("SC_CLK_TCK")
    return int(fields[11]) / tick, int(fields[12]) / tick


def cpu_seconds(pid):
    return sum(cpu_times(pid))


def nginx_worker(name):
    with open(os.path.join(TMP, name, "nginx.pid")) as f:
        master = f.read().strip()
    return int(subprocess.run(["pgrep", "-P", master], capture_output=True, text=True).stdout.split()[0])


def context_switches(pid):
    """Voluntary and involuntary context switches of a process, all its threads."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/status") as f:
                total += sum(int(v) for v in re.findall(r"ctxt_switches:\s+(\d+)", f.read()))
        except FileNotFoundError:
            pass
    return total


def allocations(server):
    """Heap allocations the bench server made so far (it answers a line on stdin)."""
    server.stdin.write("\n")
    server.stdin.flush()
    return int(server.stdout.readline())


def timed_wrk(pid, *args, server=None, **kwargs):
    """A wrk run with what `pid` spent per request: CPU time in microseconds,
    context switches and (for the bench server) heap allocations."""
    user, system = cpu_times(pid)
    switches = context_switches(pid)
    allocs = allocations(server) if server else 0
    r = wrk(*args, **kwargs)
    done = r["rps"] * kwargs.get("seconds", SECONDS)
    user_after, system_after = cpu_times(pid)
    r["cpu_us_per_request"] = round((user_after + system_after - user - system) * 1e6 / done, 1)
    # Kernel time apart: sockets, wake-ups of peers, the usage writer's file writes.
    r["kernel_us_per_request"] = round((system_after - system) * 1e6 / done, 1)
    r["switches_per_request"] = round((context_switches(pid) - switches) / done, 3)
    if server:
        r["allocations_per_request"] = round((allocations(server) - allocs) / done, 1)
    return r


def median_run(runs):
    """The run of median requests per second, with its own latencies."""
    runs = sorted(runs, key=lambda r: r["rps"])
    out = dict(runs[len(runs) // 2])
    out["rps_all"] = [r["rps"] for r in runs]
    return out


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


def timed_stream(port, path, token=None, body='{"model":"x","stream":true}'):
    """(first byte, [gaps between chunks], last byte) in ms, from the request's send."""
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    head = f"POST {path} HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: {len(body)}\r\nConnection: close\r\n"
    if token:
        head += f"Authorization: Bearer {token}\r\n"
    start = time.perf_counter()
    s.sendall((head + "\r\n" + body).encode())
    stamps = []
    while True:
        data = s.recv(65536)
        if not data:
            break
        stamps.append((time.perf_counter() - start) * 1000)
    s.close()
    gaps = [b - a for a, b in zip(stamps, stamps[1:])]
    return stamps[0], gaps, stamps[-1]


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def reverse_conf(upstream, port, permits=None):
    """nginx's configuration as a reverse proxy on `port` to `upstream`.
    With `permits`, it refuses with 429 at once past that many requests in
    flight, as the proxy does past its request permits (nginx counts a
    connection once its request head is read, as the proxy takes a permit; every
    client of the bench comes from one address, which is the key counted)."""
    limit = (f"limit_conn_zone $binary_remote_addr zone=inflight:1m;\n"
             f"server {{ listen 127.0.0.1:{port}; limit_conn inflight {permits}; limit_conn_status 429;"
             if permits else f"server {{ listen 127.0.0.1:{port};")
    return f"""upstream up {{ server 127.0.0.1:{upstream}; keepalive 64; }}
{limit} location / {{ proxy_pass http://up; proxy_http_version 1.1;
  proxy_set_header Connection ""; proxy_buffering on; }} }}"""


def reverse_nginx(upstream, name, permits=None):
    """nginx as a reverse proxy (reverse_conf) with one worker on the proxy's core; its port."""
    port = free_port()
    nginx(reverse_conf(upstream, port, permits), 1, name, cpu=CORE)
    return port


def threads_named(pid, prefix):
    """The ids of the threads of `pid` whose name begins with `prefix`."""
    found = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as f:
                if f.read().strip().startswith(prefix):
                    found.append(int(task))
        except FileNotFoundError:
            pass
    return found


def bench_server(build, port, upstream, name):
    """A proxy_bench_server of `build` on the proxy's core; its process and access token.
    With BENCH_WRITER_CORE, its usage writer's threads move to that core, as
    the program's writer runs on a core of its own beside the serving thread."""
    server = subprocess.Popen(["taskset", "-c", CORE, os.path.join(build, "bench", "proxy_bench_server"), str(port),
                               f"http://127.0.0.1:{upstream}/v1", os.path.join(TMP, name), THREADS],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    procs.append(server)
    token = server.stdout.readline().strip()
    if WRITER_CORE:
        writers = threads_named(server.pid, "kavex-usage")
        if not writers:
            raise RuntimeError(f"{build}: no usage writer thread named kavex-usage to move to core {WRITER_CORE}")
        for tid in writers:
            subprocess.run(["taskset", "-p", "-c", WRITER_CORE, str(tid)], check=True, capture_output=True)
    return server, token


# What each proxy asks of the kernel per request, from perf's syscall
# tracepoints: counted in runs of their own, since switching the tracepoints on
# slows every system call on the machine.
SYSCALLS = ("recvfrom", "recvmsg", "readv", "sendmsg", "writev", "epoll_wait", "epoll_ctl", "futex", "pwrite64", "fdatasync",
            "mmap", "munmap", "madvise", "brk")


def kernel_counts(pid, url, conns, token=None):
    out = os.path.join(TMP, "perf.csv")
    events = ["raw_syscalls:sys_enter", "context-switches", "cpu-migrations", "page-faults"] + \
             [f"syscalls:sys_enter_{n}" for n in SYSCALLS]
    before = cpu_times(pid)
    done = subprocess.run(["perf", "stat", "-x,", "-o", out, "-e", ",".join(events), "-p", str(pid), "--",
                           sys.executable, __file__, "--wrk-count", url, str(conns), token or ""],
                          capture_output=True, text=True)
    requests = int(done.stdout.split()[-1])
    after = cpu_times(pid)
    counts = {}
    with open(out) as f:
        for line in f:
            fields = line.strip().split(",")
            if len(fields) > 2 and fields[0].replace(".", "").isdigit():
                name = fields[2].replace("syscalls:sys_enter_", "").replace("raw_syscalls:sys_enter", "syscalls")
                counts[name] = round(float(fields[0]) / requests, 3)
    counts["user_us"] = round((after[0] - before[0]) * 1e6 / requests, 1)
    counts["kernel_us"] = round((after[1] - before[1]) * 1e6 / requests, 1)
    return counts


def kernel_main():
    """--kernel [BEFORE_BUILD_DIR]: syscalls, context switches and the user
    and kernel time of each request, nginx, this build's proxy (and the one of
    BEFORE_BUILD_DIR) in turn, ROUNDS rounds, median of each figure."""
    at = sys.argv.index("--kernel")
    before = os.path.abspath(sys.argv[at + 1]) if len(sys.argv) > at + 1 else None
    up = free_port()
    nginx(f"""server {{ listen 127.0.0.1:{up}; location / {{ default_type application/json; return 200 '{CHAT}'; }} }}""",
          2, "upstream")
    ngx = reverse_nginx(up, "reverse")
    proxies = {}
    for name, build in (("kavex", BUILD), ("kavex_before", before)):
        if build:
            port = free_port()
            server, token = bench_server(build, port, up, name)
            wait_port(port)
            proxies[name] = (server.pid, f"http://127.0.0.1:{port}/opencode/v1/chat/completions", token)
    wait_port(ngx)
    time.sleep(0.5)
    proxies["nginx"] = (nginx_worker("reverse"), f"http://127.0.0.1:{ngx}/v1/chat/completions", None)
    for conns in CONNS:
        runs = {name: [] for name in proxies}
        for _ in range(ROUNDS):
            for name, (pid, url, token) in proxies.items():
                runs[name].append(kernel_counts(pid, url, conns, token))
        row = {name: {k: statistics.median(r[k] for r in rs) for k in rs[0]} for name, rs in runs.items()}
        if os.environ.get("BENCH_PROFILE"):
            for name, (pid, url, token) in proxies.items():
                row[name]["where_us"] = where_time_goes(pid, url, conns, token)
        print(f"c={conns}", json.dumps(row), flush=True)


def where_time_goes(pid, url, conns, token=None):
    """Where a process's time goes per request, from perf's samples with
    call chains: each thread's user time, and its kernel time by the system
    call it was spent in; the time spent waking other tasks (where this
    machine's wake-up and IPI time lands) apart."""
    data = os.path.join(TMP, "perf.data")
    done = subprocess.run(["perf", "record", "-q", "-g", "-o", data, "-p", str(pid), "--",
                           sys.executable, __file__, "--wrk-count", url, str(conns), token or ""],
                          capture_output=True, text=True)
    requests = int(done.stdout.split()[-1])
    script = subprocess.run(["perf", "script", "-i", data, "-F", "tid,period,ip,sym"], capture_output=True,
                            text=True).stdout
    spent = {}

    def add(sample, chain):
        tid, period = sample
        where = "user"
        if chain and chain[0][1]:
            # The system call is the frame below the kernel's entry (its
            # wrapper may be inlined, leaving __sys_sendmsg, do_writev, ...).
            names = [sym for sym, _ in chain]
            call = None
            if "do_syscall_64" in names and names.index("do_syscall_64") > 0:
                call = re.sub(r"^_*(x64_sys_|do_sys_|sys_|ksys_|do_)", "", names[names.index("do_syscall_64") - 1])
            where = "kernel " + (call or "interrupts/other")
        thread = spent.setdefault(tid, {})
        thread[where] = thread.get(where, 0) + period
        if chain and chain[0][0] in ("_raw_spin_unlock_irqrestore", "try_to_wake_up"):
            thread["of it, waking others"] = thread.get("of it, waking others", 0) + period

    sample, chain = None, []
    for line in script.splitlines() + [""]:
        if not line.strip():
            if sample:
                add(sample, chain)
            sample, chain = None, []
        elif not line.startswith("\t"):
            fields = line.split()
            sample, chain = (fields[0], int(fields[1])), []
        else:
            fields = line.split(None, 1)
            chain.append(((fields[1] if len(fields) > 1 else "").split("+")[0].strip(), fields[0].startswith("ffff")))
    # perf's period is in nanoseconds of CPU clock.
    out = {}
    for tid, thread in sorted(spent.items(), key=lambda t: -sum(v for k, v in t[1].items() if not k.startswith("of"))):
        total = sum(v for k, v in thread.items() if not k.startswith("of"))
        if total / 1e3 / requests < 0.1:
            continue
        out[f"thread {tid}"] = {"total": round(total / 1e3 / requests, 2),
                                **{k: round(v / 1e3 / requests, 2) for k, v in
                                   sorted(thread.items(), key=lambda kv: -kv[1]) if v / 1e3 / requests >= 0.1}}
    return out


def main():
    report = {}
    up = free_port()
    nginx(f"""server {{ listen 127.0.0.1:{up}; location / {{ default_type application/json; return 200 '{CHAT}'; }} }}""",
          2, "upstream")
    ngx = reverse_nginx(up, "reverse")
    # Past 32 requests in flight the proxy refuses at once: at 100 connections
    # nginx is also measured refusing past as many, beside the nginx without.
    limited = reverse_nginx(up, "reverse-limited", PERMITS)
    kp = free_port()
    server, token = bench_server(BUILD, kp, up, "kavex")
    # The same proxy built from the code before a change, in the same rounds.
    before = None
    if "--before" in sys.argv:
        bp = free_port()
        before_server, before_token = bench_server(os.path.abspath(sys.argv[sys.argv.index("--before") + 1]), bp, up,
                                                   "kavex-before")
        before = (before_server, bp, before_token)
    for port in (up, ngx, limited, kp) + ((before[1],) if before else ()):
        wait_port(port)
    time.sleep(0.5)
    report["proxy_rss_idle_kib"] = rss_kib(server.pid)

    path = "/v1/chat/completions"
    reverse = nginx_worker("reverse")
    reverse_limited = nginx_worker("reverse-limited")
    for conns in CONNS:
        runs = {"direct": [], "nginx_proxy": [], "kavex_proxy": [], "kavex_anthropic_to_chat": []}
        if before:
            runs["kavex_before"] = []
        for _ in range(ROUNDS):
            runs["direct"].append(wrk(f"http://127.0.0.1:{up}{path}", conns))
            runs["nginx_proxy"].append(timed_wrk(reverse, f"http://127.0.0.1:{ngx}{path}", conns))
            if conns > PERMITS:
                runs.setdefault("nginx_limited_proxy", []).append(
                    timed_wrk(reverse_limited, f"http://127.0.0.1:{limited}{path}", conns))
            runs["kavex_proxy"].append(
                timed_wrk(server.pid, f"http://127.0.0.1:{kp}/opencode{path}", conns, token, server=server))
            if before:
                b_server, b_port, b_token = before
                runs["kavex_before"].append(timed_wrk(b_server.pid, f"http://127.0.0.1:{b_port}/opencode{path}", conns,
                                                      b_token, server=b_server))
            runs["kavex_anthropic_to_chat"].append(
                wrk(f"http://127.0.0.1:{kp}/claude/v1/messages", conns, token, body=ANTHROPIC_BODY))
        row = {name: median_run(r) for name, r in runs.items()}
        row["ratio_kavex_to_nginx"] = round(row["kavex_proxy"]["rps"] / row["nginx_proxy"]["rps"], 3)
        row["ratios_kavex_to_nginx_by_round"] = [round(k["rps"] / n["rps"], 3) for k, n in
                                                 zip(runs["kavex_proxy"], runs["nginx_proxy"])]
        row["cpu_per_request_kavex_to_nginx"] = round(
            row["kavex_proxy"]["cpu_us_per_request"] / row["nginx_proxy"]["cpu_us_per_request"], 3)
        row["added_p50_ms_kavex"] = round(row["kavex_proxy"]["p50_ms"] - row["direct"]["p50_ms"], 3)
        row["added_p99_ms_kavex"] = round(row["kavex_proxy"]["p99_ms"] - row["direct"]["p99_ms"], 3)
        row["added_p50_ms_nginx"] = round(row["nginx_proxy"]["p50_ms"] - row["direct"]["p50_ms"], 3)
        row["added_p99_ms_nginx"] = round(row["nginx_proxy"]["p99_ms"] - row["direct"]["p99_ms"], 3)
        if "nginx_limited_proxy" in row:
            row["ratio_kavex_to_nginx_limited"] = round(row["kavex_proxy"]["rps"] / row["nginx_limited_proxy"]["rps"], 3)
            row["cpu_per_request_kavex_to_nginx_limited"] = round(
                row["kavex_proxy"]["cpu_us_per_request"] / row["nginx_limited_proxy"]["cpu_us_per_request"], 3)
        if before:
            row["ratio_kavex_to_before"] = round(row["kavex_proxy"]["rps"] / row["kavex_before"]["rps"], 3)
            row["ratio_before_to_nginx"] = round(row["kavex_before"]["rps"] / row["nginx_proxy"]["rps"], 3)
            row["cpu_per_request_kavex_to_before"] = round(
                row["kavex_proxy"]["cpu_us_per_request"] / row["kavex_before"]["cpu_us_per_request"], 3)
        row["anthropic_to_chat_vs_node_router"] = round(row["kavex_anthropic_to_chat"]["rps"] / NODE_ROUTER_RPS, 2)
        report[f"c{conns}"] = row
        print(f"c={conns}", json.dumps(row), flush=True)

    if os.environ.get("BENCH_LOAD_ONLY"):  # the table above alone, for quick comparisons
        return

    # Streams through the fake provider: 20 ms between events.
    fake_env = dict(os.environ, FAKE_EVENT_DELAY_MS="20")
    fake = subprocess.Popen([os.path.join(BUILD, "tests", "fakes", "fake_model_provider")], stdout=subprocess.PIPE,
                            text=True, env=fake_env)
    procs.append(fake)
    fake_port = int(json.loads(fake.stdout.readline())["origin"].rsplit(":", 1)[1])
    sp = free_port()
    _, stoken = bench_server(BUILD, sp, fake_port, "kavex-stream")
    wait_port(sp)
    direct, proxied = [], []
    for _ in range(100):
        direct.append(timed_stream(fake_port, "/v1/chat/completions"))
        proxied.append(timed_stream(sp, "/opencode/v1/chat/completions", stoken))
    streams = {}
    for name, idx in (("first_byte", 0), ("last_byte", 2)):
        d = [r[idx] for r in direct]
        p = [r[idx] for r in proxied]
        streams[name] = {"direct_p50": round(pct(d, 50), 3), "proxy_p50": round(pct(p, 50), 3),
                         "direct_p99": round(pct(d, 99), 3), "proxy_p99": round(pct(p, 99), 3)}
    dg = [g for r in direct for g in r[1]]
    pg = [g for r in proxied for g in r[1] if g > 1]
    streams["inter_chunk"] = {"direct_p50": round(pct(dg, 50), 3), "proxy_p50": round(pct(pg, 50), 3),
                              "direct_p99": round(pct(dg, 99), 3), "proxy_p99": round(pct(pg, 99), 3)}
    report["sse"] = streams
    print("sse", json.dumps(streams), flush=True)

    # 32 clients at once, each with an 8 MiB request.
    report["proxy_rss_peak_32x8MiB_kib"], report["proxy_rss_after_kib"] = big_requests(server.pid, kp, token)

    usage = subprocess.run(["taskset", "-c", CORE, os.path.join(BUILD, "bench", "usage_write_bench"),
                            "--benchmark_format=json",
                            "--benchmark_min_time=0.5"], capture_output=True, text=True).stdout
    report["usage_write_us"] = {b["name"]: {"real": round(b["real_time"], 2), "cpu": round(b["cpu_time"], 2),
                                            **{k: round(b[k], 2) for k in ("writer_us_per_row", "queueing_us_per_row",
                                                                           "p50_us", "p99_us", "max_us") if k in b}}
                                for b in json.loads(usage)["benchmarks"]}
    print(json.dumps(report, indent=2))


def big_requests(pid, port, token, clients=32):
    """Peak resident set of the proxy while `clients` send an 8 MiB request
    each at once, and its resident set a second later."""
    big = '{"model":"x","pad":"' + "x" * (8 * 1024 * 1024 - 40) + '"}'
    peak = [rss_kib(pid)]
    stop = threading.Event()

    def sample():
        while not stop.is_set():
            peak.append(rss_kib(pid))
            time.sleep(0.005)

    def send():
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall((f"POST /opencode/v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                   f"Authorization: Bearer {token}\r\nContent-Length: {len(big)}\r\nConnection: close\r\n\r\n").encode()
                  + big.encode())
        while s.recv(65536):
            pass
        s.close()

    sampler = threading.Thread(target=sample)
    sampler.start()
    threads = [threading.Thread(target=send) for _ in range(clients)]
    for c in threads:
        c.start()
    for c in threads:
        c.join()
    stop.set()
    sampler.join()
    time.sleep(1)
    return max(peak), rss_kib(pid)


def memory_main():
    """--memory BEFORE_BUILD: the 32 x 8 MiB figure alone, for this build and
    another (the code before a change), in alternating rounds of one run."""
    before = os.path.abspath(sys.argv[sys.argv.index("--memory") + 1])
    rounds = int(os.environ.get("ROUNDS", "5"))
    up = free_port()
    nginx(f"""server {{ listen 127.0.0.1:{up}; location / {{ default_type application/json; return 200 '{CHAT}'; }} }}""",
          2, "upstream")
    servers = {}
    for name, build in (("before", before), ("after", BUILD)):
        port = free_port()
        server, token = bench_server(build, port, up, name)
        servers[name] = (server, port, token)
        wait_port(port)
    wait_port(up)
    peaks = {"before": [], "after": []}
    for _ in range(rounds):
        for name, (server, port, token) in servers.items():
            peaks[name].append(big_requests(server.pid, port, token)[0])
    # How much of a second copy coexists depends on how the requests overlap,
    # so the largest peak counts beside the median.
    report = {name: {"peak_kib_median": statistics.median(v), "peak_kib_max": max(v), "peak_kib_all": v}
              for name, v in peaks.items()}
    for figure in ("median", "max"):
        report[f"ratio_after_to_before_{figure}"] = round(
            report["after"][f"peak_kib_{figure}"] / report["before"][f"peak_kib_{figure}"], 3)
    print(json.dumps(report, indent=2))


def read_answer(sock, buf):
    """One whole answer with a content-length from a kept-alive connection."""
    while b"\r\n\r\n" not in buf:
        buf += sock.recv(65536)
    head, rest = buf.split(b"\r\n\r\n", 1)
    status = int(head.split(b" ", 2)[1])
    length = int(re.search(rb"(?i)content-length:\s*(\d+)", head).group(1))
    while len(rest) < length:
        rest += sock.recv(65536)
    return status, rest[length:]


def load(port, token, count, conns=8):
    request = (f"POST /opencode/v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
               f"Authorization: Bearer {token}\r\nContent-Length: {len(BODY)}\r\n\r\n").encode() + BODY.encode()
    failures = []

    def client(n):
        s = socket.create_connection(("127.0.0.1", port))
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        buf = b""
        for _ in range(n):
            s.sendall(request)
            status, buf = read_answer(s, buf)
            if status != 200:
                failures.append(status)
        s.close()

    threads = [threading.Thread(target=client, args=(count // conns,)) for _ in range(conns)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if failures:
        raise RuntimeError(f"{len(failures)} answers were not 200: {failures[:5]}")
    return (count // conns) * conns


def callgrind_total(dump_text):
    return int(re.search(r"^(?:summary|totals): (\d+)", dump_text, re.M).group(1))


def counted_load(server, port, token, warm_up, requests, settle=0.0):
    """`warm_up` requests, then `requests` with callgrind's counters zeroed
    before and dumped after; the server then ends. The requests answered."""
    load(port, token, warm_up)
    time.sleep(1)
    subprocess.run(["callgrind_control", "-z", str(server.pid)], check=True, capture_output=True)
    done = load(port, token, requests)
    time.sleep(settle)
    subprocess.run(["callgrind_control", "-d", str(server.pid)], check=True, capture_output=True)
    server.terminate()
    server.wait()
    return done


def callgrind_run(build, up, requests, name):
    """One callgrind run of BUILD's bench server in front of the upstream on port UP."""
    kp = free_port()
    # The dumps outlive the run; their names are written out in each, so
    # callgrind_annotate reads a dump alone.
    out = os.path.join(tempfile.mkdtemp(prefix="kavex-proxy-callgrind-"), "callgrind.out")
    server = subprocess.Popen(["valgrind", "--tool=callgrind", "--separate-threads=yes", "--compress-strings=no",
                               f"--callgrind-out-file={out}",
                               os.path.join(build, "bench", "proxy_bench_server"), str(kp),
                               f"http://127.0.0.1:{up}/v1", os.path.join(TMP, name), "1"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    procs.append(server)
    token = server.stdout.readline().strip()
    wait_port(kp)
    # The usage writer's batch is written before the dump.
    done = counted_load(server, kp, token, CALLGRIND_WARM_UP, requests, settle=0.5)
    # The dump asked for is the first numbered one, a file per thread: what
    # the zeroed counters gathered since.
    total = writer = 0
    for dump in glob.glob(out + ".1-*"):
        with open(dump) as f:
            text = f.read()
        n = callgrind_total(text)
        total += n
        if "UsageWriter::run()" in text:
            writer += n
    return {"requests": done, "instructions_per_request": round(total / done),
            "request_threads": round((total - writer) / done), "usage_writer": round(writer / done),
            "dumps": out + ".1-*"}


# Requests before the counters start: past the 10,000 usage rows kept and the
# 1,000 of slack before a prune, so that every row counted also costs the
# delete that a proxy which has run a while pays for it.
CALLGRIND_WARM_UP = 11600


def callgrind_nginx(up, requests):
    """nginx's instructions per request as the same reverse proxy (one
    process, so one dump holds them all), counted as callgrind_run counts the
    proxy's."""
    port = free_port()
    out = os.path.join(tempfile.mkdtemp(prefix="kavex-nginx-callgrind-"), "callgrind.out")
    server = nginx(reverse_conf(up, port), 1, "reverse-callgrind",
                   under=["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}"])
    wait_port(port, timeout=30)
    done = counted_load(server, port, "none", 400, requests)
    with open(out + ".1") as f:
        return round(callgrind_total(f.read()) / done)


def with_nginx_ratios(row, nginx_per_request):
    row["nginx_instructions_per_request"] = nginx_per_request
    for k in ("instructions_per_request", "request_threads", "usage_writer"):
        row[f"{k}_to_nginx"] = round(row[k] / nginx_per_request, 3)
    return row


def callgrind_main():
    """--callgrind [REQUESTS] [--before BEFORE_BUILD_DIR]: instructions per request; with --before, both
    builds in turn for ROUNDS rounds, the medians and their ratio."""
    at = sys.argv.index("--callgrind")
    requests = int(sys.argv[at + 1]) if len(sys.argv) > at + 1 and sys.argv[at + 1].isdigit() else 2000
    up = free_port()
    nginx(f"""server {{ listen 127.0.0.1:{up}; location / {{ default_type application/json; return 200 '{CHAT}'; }} }}""",
          2, "upstream")
    wait_port(up)
    nginx_per_request = callgrind_nginx(up, requests)
    if "--before" not in sys.argv:
        print(json.dumps(with_nginx_ratios(callgrind_run(BUILD, up, requests, "kavex"), nginx_per_request)))
        return
    before = os.path.abspath(sys.argv[sys.argv.index("--before") + 1])
    runs = {"kavex": [], "kavex_before": []}
    for r in range(ROUNDS):
        for name, build in (("kavex", BUILD), ("kavex_before", before)):
            runs[name].append(callgrind_run(build, up, requests, f"{name}-{r}"))
    keys = ("instructions_per_request", "request_threads", "usage_writer")
    table = {name: {k: statistics.median(x[k] for x in rs) for k in keys} | {
        "request_threads_all": [x["request_threads"] for x in rs], "dumps": [x["dumps"] for x in rs]}
             for name, rs in runs.items()}
    for k in keys:
        table[f"{k}_kavex_to_before"] = round(table["kavex"][k] / table["kavex_before"][k], 4)
    for name in runs:
        with_nginx_ratios(table[name], nginx_per_request)
    print(json.dumps(table))


def wrk_count_main():
    """--wrk-count URL CONNS TOKEN: one wrk run, its 2xx answers printed (for perf stat to wrap)."""
    at = sys.argv.index("--wrk-count")
    url, conns, token = sys.argv[at + 1], int(sys.argv[at + 2]), sys.argv[at + 3] or None
    print(wrk(url, conns, token)["answered"])


try:
    if "--wrk-count" in sys.argv:
        wrk_count_main()
    elif "--kernel" in sys.argv:
        kernel_main()
    elif "--callgrind" in sys.argv:
        callgrind_main()
    elif "--memory" in sys.argv:
        memory_main()
    else:
        main()
finally:
    for p in procs:
        p.terminate()
    for p in procs:
        try:
            p.wait(timeout=5)
        except subprocess.TimeoutExpired:
            p.kill()
    shutil.rmtree(TMP, ignore_errors=True)
