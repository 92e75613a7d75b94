#!/usr/bin/env python3
"""Uploads to a distant apache2 WebDAV share beside curl's PUT of the same bytes, at a round trip of 50 and 200 ms,
in one run. The distance is a user-space delay line between two TUN devices (shared/tools/delayline.py; this kernel
has no netem), the share apache2 in a network namespace of its own behind it; remote_link_bench measures each side,
turn about. Needs root and /dev/net/tun; takes down what it set up, whatever happens.
Usage: remote_link_bench.py BUILD_DIR [MIB] [ROUNDS] [DELAYLINE]  (default 100 MiB, 3 rounds; DELAYLINE defaults to
shared/tools/delayline.py beside the repository)."""
import os, pwd, shutil, signal, socket, subprocess, sys, tempfile, time

HERE = os.path.dirname(os.path.abspath(__file__))
USER, PASSWORD = "bench", "bench-dav-password"
NEAR, FAR = "10.231.77.1", "10.231.77.2"
PORT = 8080
ONE_WAY_MS = (25, 100)  # round trips of 50 and 200 ms


def sh(*argv):
    subprocess.run(argv, check=True)


def apache_conf(root, documents):
    modules = "/usr/lib/apache2/modules"
    lines = [f'ServerRoot "{root}"', f"ServerName {FAR}", f"Listen {FAR}:{PORT}", f'PidFile "{root}/httpd.pid"',
             f'ErrorLog "{root}/error.log"', "LogLevel warn", f"Mutex file:{root} default"]
    for m in ("mpm_prefork", "authz_core", "authz_user", "authn_core", "authn_file", "auth_basic", "dav", "dav_fs"):
        lines.append(f"LoadModule {m}_module {modules}/mod_{m}.so")
    daemon = pwd.getpwnam("daemon")
    lines += ["StartServers 2", "MinSpareServers 2", "MaxSpareServers 4", "KeepAlive Off", "LimitRequestBody 0",
              f'DocumentRoot "{documents}"', f'DavLockDB "{root}/lock/DavLock"', f'<Directory "{documents}">',
              "  Dav On", "  AuthType Basic", '  AuthName "kavex"', "  AuthBasicProvider file",
              f'  AuthUserFile "{root}/htpasswd"', "  Require valid-user", "</Directory>",
              "User daemon", f"Group #{daemon.pw_gid}"]
    return "\n".join(lines) + "\n", daemon


def htpasswd():
    import base64, hashlib
    return f"{USER}:{{SHA}}{base64.b64encode(hashlib.sha1(PASSWORD.encode()).digest()).decode()}\n"


def serving(host, port):
    try:
        with socket.create_connection((host, port), timeout=0.5):
            return True
    except OSError:
        return False


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    measure = os.path.join(sys.argv[1], "bench", "remote_link_bench")
    mib = sys.argv[2] if len(sys.argv) > 2 else "100"
    rounds = sys.argv[3] if len(sys.argv) > 3 else "3"
    line = sys.argv[4] if len(sys.argv) > 4 else os.path.join(HERE, "..", "..", "shared", "tools", "delayline.py")
    if not os.path.exists(line):
        line = os.path.join(HERE, "..", "shared", "tools", "delayline.py")
    missing = [what for what, ok in (("root", os.geteuid() == 0), ("/dev/net/tun", os.path.exists("/dev/net/tun")),
                                     ("apache2", os.path.exists("/usr/sbin/apache2")), ("curl", shutil.which("curl")),
                                     ("delayline.py", os.path.exists(line)), (measure, os.path.exists(measure))) if not ok]
    if missing:
        print("not measured, missing: " + ", ".join(missing), file=sys.stderr)
        return 1

    tag = str(os.getpid() % 100000)
    near, far, ns = "kxn" + tag, "kxf" + tag, "kavex-link-" + tag
    root = tempfile.mkdtemp(prefix="kavex-link-")
    os.chmod(root, 0o755)
    delay_file = os.path.join(root, "delay_ms")
    line_proc = apache = None
    try:
        sh("ip", "tuntap", "add", "dev", near, "mode", "tun")
        sh("ip", "tuntap", "add", "dev", far, "mode", "tun")
        sh("ip", "netns", "add", ns)
        sh("ip", "link", "set", far, "netns", ns)
        with open(delay_file, "w") as f:
            f.write(str(ONE_WAY_MS[0]))
        line_proc = subprocess.Popen([sys.executable, line, near, f"{far}@{ns}", str(ONE_WAY_MS[0])],
                                     env={**os.environ, "DELAY_FILE": delay_file}, stdout=subprocess.PIPE, text=True)
        if line_proc.stdout.readline().strip() != "attached":
            raise RuntimeError("the delay line did not attach")
        sh("ip", "addr", "add", NEAR, "peer", FAR, "dev", near)
        sh("ip", "link", "set", near, "up")
        sh("ip", "netns", "exec", ns, "sh", "-c",
           f"ip addr add {FAR} peer {NEAR} dev {far}; ip link set {far} up; ip link set lo up")

        documents = os.path.join(root, "dav")
        os.makedirs(documents)
        os.makedirs(os.path.join(root, "lock"))
        conf, daemon = apache_conf(root, documents)
        with open(os.path.join(root, "httpd.conf"), "w") as f:
            f.write(conf)
        with open(os.path.join(root, "htpasswd"), "w") as f:
            f.write(htpasswd())
        for top, dirs, files in os.walk(root):
            for name in [top] + [os.path.join(top, n) for n in dirs + files]:
                os.lchown(name, daemon.pw_uid, daemon.pw_gid)
        apache = subprocess.Popen(["ip", "netns", "exec", ns, "/usr/sbin/apache2", "-DFOREGROUND", "-f",
                                   os.path.join(root, "httpd.conf")], start_new_session=True)
        deadline = time.monotonic() + 20
        while not serving(FAR, PORT):
            if apache.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("apache2 did not start: " + open(os.path.join(root, "error.log")).read())
            time.sleep(0.1)

        origin = f"http://{FAR}:{PORT}"
        for one_way in ONE_WAY_MS:
            with open(delay_file, "w") as f:
                f.write(str(one_way))
            time.sleep(2)  # the line reads its delay every second
            out = subprocess.run([measure, origin, USER, PASSWORD, mib, rounds], capture_output=True, text=True)
            if out.returncode != 0:
                raise RuntimeError(out.stderr)
            print(f"round trip {2 * one_way} ms: {out.stdout.strip()}", flush=True)
        return 0
    finally:
        if apache is not None and apache.poll() is None:
            os.killpg(apache.pid, signal.SIGTERM)
            apache.wait(timeout=20)
        if line_proc is not None and line_proc.poll() is None:
            line_proc.terminate()
            line_proc.wait(timeout=10)
        subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)
        subprocess.run(["ip", "link", "del", near], stderr=subprocess.DEVNULL)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
