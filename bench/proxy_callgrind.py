#!/usr/bin/env python3
"""Instructions the proxy process spends per proxied request, under callgrind.

    python3 bench/proxy_callgrind.py BUILD_DIR [REQUESTS] [CONNECTIONS]

The bench server (bench/proxy_bench_server, one task thread, usage rows
written) runs under valgrind's callgrind in front of nginx answering a small
Chat Completions body. After a warm-up its counters are zeroed, REQUESTS
same-dialect requests go through it over CONNECTIONS kept-alive connections,
and the counters are dumped: all threads' instructions divided by the
requests, and apart those of the usage writer's thread (which, slowed down
as everything is here, writes fewer rows per transaction than at full speed). Unlike requests per second on a shared machine, the figure does not
move with load. The dump stays in the printed folder for callgrind_annotate.
"""
import glob, json, os, re, socket, subprocess, sys, tempfile, threading, time

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
REQUESTS = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
CONNS = int(sys.argv[3]) if len(sys.argv) > 3 else 8
TMP = tempfile.mkdtemp(prefix="kavex-proxy-callgrind-")
CHAT = json.dumps({"id": "chatcmpl-$request_id", "object": "chat.completion", "model": "bench-model",
                   "choices": [{"index": 0, "message": {"role": "assistant", "content": "Hello there."},
                                "finish_reason": "stop"}],
                   "usage": {"prompt_tokens": 12, "completion_tokens": 3, "total_tokens": 15}})
BODY = b'{"model":"x","messages":[{"role":"user","content":"hi"}]}'
procs = []


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_port(port, timeout=60):
    end = time.time() + timeout
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError(f"nothing listens on {port}")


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


def load(port, token, count):
    request = (f"POST /opencode/v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
               f"Authorization: Bearer {token}\r\nContent-Length: {len(BODY)}\r\n\r\n").encode() + BODY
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

    threads = [threading.Thread(target=client, args=(count // CONNS,)) for _ in range(CONNS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if failures:
        raise RuntimeError(f"{len(failures)} answers were not 200: {failures[:5]}")
    return (count // CONNS) * CONNS


def main():
    up = free_port()
    d = os.path.join(TMP, "upstream")
    os.makedirs(d)
    with open(os.path.join(d, "nginx.conf"), "w") as f:
        f.write(f"""worker_processes 2; daemon off; master_process on; pid {d}/nginx.pid; error_log {d}/error.log;
events {{ worker_connections 4096; }}
http {{ access_log off; keepalive_requests 1000000;
  server {{ listen 127.0.0.1:{up}; location / {{ default_type application/json; return 200 '{CHAT}'; }} }} }}
""")
    procs.append(subprocess.Popen(["nginx", "-c", os.path.join(d, "nginx.conf"), "-p", d],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    kp = free_port()
    out = os.path.join(TMP, "callgrind.out")
    server = subprocess.Popen(["valgrind", "--tool=callgrind", "--separate-threads=yes", f"--callgrind-out-file={out}",
                               os.path.join(BUILD, "bench", "proxy_bench_server"), str(kp),
                               f"http://127.0.0.1:{up}/v1", os.path.join(TMP, "kavex"), "1"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    procs.append(server)
    token = server.stdout.readline().strip()
    wait_port(up)
    wait_port(kp)
    load(kp, token, 400)
    time.sleep(1)
    subprocess.run(["callgrind_control", "-z", str(server.pid)], check=True, capture_output=True)
    done = load(kp, token, REQUESTS)
    time.sleep(0.5)  # the usage writer's batch
    subprocess.run(["callgrind_control", "-d", str(server.pid)], check=True, capture_output=True)
    # The dump asked for above is the first numbered one, a file per thread:
    # what the zeroed counters gathered since.
    total = writer = 0
    for dump in glob.glob(out + ".1-*"):
        with open(dump) as f:
            text = f.read()
        n = int(re.search(r"^(?:summary|totals): (\d+)", text, re.M).group(1))
        total += n
        if "UsageWriter::run()" in text:
            writer += n
    print(json.dumps({"requests": done, "instructions_per_request": round(total / done),
                      "request_threads": round((total - writer) / done), "usage_writer": round(writer / done),
                      "dumps": out + ".1-*"}))


try:
    main()
finally:
    for p in procs:
        p.terminate()
    for p in procs:
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()
