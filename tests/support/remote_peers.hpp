#pragma once
// The remote backup's real peers, started by the tests themselves: a private
// apache2 with mod_dav, mod_dav_fs and mod_auth_basic on 127.0.0.1 (its own
// ServerRoot, DavLockDB and password file), nginx with Debian's dav-ext
// module and lighttpd with its mod_webdav (each with a -c/-f configuration
// and a prefix of its own), rclone's WebDAV server, s3rver from npm, and
// npm's aws4 signer for a cross-check of our Signature V4. Each is skipped
// with the reason only when it cannot be started here.
//
// A test program that uses this calls kavex_uses_remote_peers(TARGET).

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/base64.hpp"
#include "support/free_port.hpp"
#include "core/digest.hpp"
#include "support/build_tree.hpp"

#ifndef KAVEX_REMOTE_PEERS_DIR
#error "a test program using the remote peers calls kavex_uses_remote_peers in its CMakeLists.txt"
#endif

namespace kavex::test::remote_peers {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A child in a process group of its own, its standard output and error read
// through one pipe (and, when asked, its standard input written through
// another); killed with its group when dropped.
class Child {
public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { stop(); }

    bool start(const std::vector<std::string>& argv, bool piped_input = false) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        int input[2] = {-1, -1};
        if (piped_input && ::pipe2(input, O_CLOEXEC) != 0) return false;
        // Made before the fork: the child of a threaded process may only exec.
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            ::dup2(fds[1], 1);
            ::dup2(fds[1], 2);
            if (piped_input) ::dup2(input[0], 0);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        out_ = fds[0];
        if (piped_input) {
            ::close(input[0]);
            in_ = input[1];
        }
        return pid_ > 0;
    }
    // Ends the child's input (a child that watches it then stops).
    void close_input() {
        if (in_ >= 0) ::close(in_);
        in_ = -1;
    }
    // Waits for the child to end by itself; false after the time-out.
    bool wait_for_exit(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return true;
            }
            ::usleep(10000);
        }
        return false;
    }
    // Output up to the line that holds `marker`, or none once the child ended or the time ran out.
    std::optional<std::string> wait_for_line(std::string_view marker, std::chrono::milliseconds limit = 15s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto at = output_.find(marker); at != std::string::npos) {
                auto end = output_.find('\n', at);
                if (end != std::string::npos) return output_.substr(0, end);
            }
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            output_.append(buf, static_cast<std::size_t>(n));
        }
        return std::nullopt;
    }
    [[nodiscard]] bool running() {
        if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0) return true;
        // Reaped now (or gone before): its number may soon be another
        // process's, whose group stop() must not kill.
        pid_ = -1;
        return false;
    }
    [[nodiscard]] const std::string& output() const { return output_; }
    void stop() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (out_ >= 0) ::close(out_);
        out_ = -1;
        close_input();
    }

private:
    int pid_ = -1;
    int out_ = -1;
    int in_ = -1;
    std::string output_;
};

// Whether something accepts connections on 127.0.0.1:port.
inline bool accepts(std::uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = kavex::test_ports::loopback_address(port);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

inline std::uint16_t free_port() { return kavex::test_ports::unused_loopback_port(); }

inline fs::path private_root(std::string_view prefix) {
    std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return {};
    // Run as root, apache serves as "daemon", which must reach and write the tree.
    ::chmod(pattern.c_str(), 0755);
    return pattern;
}

inline void hand_tree_to(const fs::path& root, uid_t uid, gid_t gid) {
    ::chown(root.c_str(), uid, gid);
    for (const auto& e : fs::recursive_directory_iterator(root)) ::lchown(e.path().c_str(), uid, gid);
}

// A server run from a private folder on 127.0.0.1: why it could not start,
// the folder (removed with it), its port and its process (stopped with it).
struct PrivateServer {
    std::string missing;
    fs::path root;
    std::uint16_t port = 0;
    Child child;

    [[nodiscard]] std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }

    PrivateServer() = default;
    PrivateServer(const PrivateServer&) = delete;
    PrivateServer& operator=(const PrivateServer&) = delete;
    ~PrivateServer() {
        child.stop();
        std::error_code ec;
        if (!root.empty()) fs::remove_all(root, ec);
    }
};

// A password file of one user, as apache, nginx and lighttpd read it ({SHA}).
inline void write_htpasswd(const fs::path& file, std::string_view user, std::string_view password) {
    const std::string sha = kavex::sha1_hex(password);
    std::string raw;
    for (std::size_t i = 0; i + 1 < sha.size(); i += 2) raw += static_cast<char>(std::stoi(sha.substr(i, 2), nullptr, 16));
    std::ofstream(file) << user << ":{SHA}" << kavex::base64_encode(raw) << "\n";
}

// Waits until the server takes connections on its port; the reason otherwise.
inline std::string wait_until_serving(PrivateServer& server, std::string_view name, const fs::path& log) {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (!accepts(server.port)) {
        if (!server.child.running() || std::chrono::steady_clock::now() > deadline)
            return std::string(name) + " did not start: " + read_text(log) + server.child.output();
        ::usleep(5000);
    }
    return {};
}

// apache2 serving WebDAV at "/" of its DocumentRoot, behind Basic
// authentication of one user: one connection at a time, or, `concurrent`,
// several at once in processes of its own, as a served apache does.
struct Apache : PrivateServer {
    fs::path documents;  // what the server stores, file by file

    Apache(std::string_view user, std::string_view password, bool concurrent = false) {
        const fs::path program = "/usr/sbin/apache2";
        const fs::path modules = "/usr/lib/apache2/modules";
        if (!fs::exists(program) || !fs::exists(modules / "mod_dav_fs.so")) {
            missing = "apache2 with mod_dav_fs is not installed (scripts/install-deps.sh installs it)";
            return;
        }
        root = private_root("kavex-dav-");
        documents = root / "dav";
        fs::create_directories(documents);
        fs::create_directories(root / "lock");
        write_htpasswd(root / "htpasswd", user, password);
        port = free_port();
        const std::string r = root.string();
        std::ofstream conf(root / "httpd.conf");
        conf << "ServerRoot \"" << r << "\"\nServerName 127.0.0.1\nListen 127.0.0.1:" << port << "\n"
             << "PidFile \"" << r << "/httpd.pid\"\nErrorLog \"" << r << "/error.log\"\nLogLevel warn\n"
             << "Mutex file:" << r << " default\n";
        for (const char* m : {"mpm_prefork", "authz_core", "authz_user", "authn_core", "authn_file", "auth_basic",
                              "dav", "dav_fs"})
            conf << "LoadModule " << m << "_module " << (modules / (std::string("mod_") + m + ".so")).string() << "\n";
        if (concurrent)
            conf << "StartServers 3\nMinSpareServers 3\nMaxSpareServers 6\nServerLimit 8\nMaxRequestWorkers 8\n";
        conf << "KeepAlive Off\nDocumentRoot \"" << documents.string() << "\"\nDavLockDB \"" << r
             << "/lock/DavLock\"\n<Directory \"" << documents.string() << "\">\n  Dav On\n  AuthType Basic\n"
             << "  AuthName \"kavex\"\n  AuthBasicProvider file\n  AuthUserFile \"" << r << "/htpasswd\"\n"
             << "  Require valid-user\n</Directory>\n";
        if (::geteuid() == 0) {
            const passwd* daemon = ::getpwnam("daemon");
            if (daemon == nullptr) {
                missing = "no user \"daemon\" for apache2 to serve as";
                return;
            }
            conf << "User daemon\nGroup #" << daemon->pw_gid << "\n";
            conf.close();
            hand_tree_to(root, daemon->pw_uid, daemon->pw_gid);
        }
        conf.close();
        if (!child.start({program.string(), concurrent ? "-DFOREGROUND" : "-X", "-f", (root / "httpd.conf").string()})) {
            missing = "apache2 could not be started";
            return;
        }
        missing = wait_until_serving(*this, "apache2", root / "error.log");
    }
    // Sets the stored file's times back, so that the server's ETag of it is
    // strong again (apache calls one weak within a second of a change).
    void age(const fs::path& relative) const {
        const fs::path file = documents / relative;
        const auto t = fs::last_write_time(file) - 10s;
        fs::last_write_time(file, t);
    }
};

// rclone's WebDAV server on a folder of its own, behind Basic authentication
// of one user. Unlike apache it keeps what came of an upload cut off halfway,
// and it ignores If-Match and If-None-Match.
struct Rclone : PrivateServer {
    fs::path documents;  // what the server stores, file by file

    Rclone(std::string_view user, std::string_view password) {
        const fs::path program = "/usr/bin/rclone";
        if (!fs::exists(program)) {
            missing = "rclone is not installed (scripts/install-deps.sh installs it)";
            return;
        }
        root = private_root("kavex-rclone-");
        documents = root / "dav";
        fs::create_directories(documents);
        std::ofstream(root / "rclone.conf").close();
        if (!child.start({program.string(), "serve", "webdav", documents.string(), "--addr", "127.0.0.1:0", "--user",
                          std::string(user), "--pass", std::string(password), "--config",
                          (root / "rclone.conf").string()})) {
            missing = "rclone could not be started";
            return;
        }
        auto line = child.wait_for_line("WebDav Server started on http://127.0.0.1:");
        if (!line) {
            missing = "rclone did not start: " + child.output();
            return;
        }
        const auto at = line->rfind(':');
        port = static_cast<std::uint16_t>(std::stoi(line->substr(at + 1)));
    }
};

// nginx (Debian's nginx-light) with the dav-ext module, serving WebDAV with
// locks at "/" behind Basic authentication of one user, in one process
// (master_process off) from a prefix of its own. It keeps a lock for
// `lock_seconds` whatever a client asks, and reads neither If-Match nor
// If-None-Match on a PUT.
struct Nginx : PrivateServer {
    fs::path documents;

    Nginx(std::string_view user, std::string_view password, int lock_seconds = 60) {
        const fs::path program = "/usr/sbin/nginx";
        const fs::path dav_ext = "/usr/lib/nginx/modules/ngx_http_dav_ext_module.so";
        if (!fs::exists(program) || !fs::exists(dav_ext)) {
            missing = "nginx with libnginx-mod-http-dav-ext is not installed (scripts/install-deps.sh installs it)";
            return;
        }
        root = private_root("kavex-nginx-");
        documents = root / "dav";
        fs::create_directories(documents);
        fs::create_directories(root / "temp");
        fs::create_directories(root / "logs");
        write_htpasswd(root / "htpasswd", user, password);
        port = free_port();
        const std::string r = root.string();
        std::ofstream conf(root / "nginx.conf");
        conf << "load_module " << dav_ext.string() << ";\ndaemon off;\nmaster_process off;\nworker_processes 1;\n"
             << "pid " << r << "/nginx.pid;\nerror_log " << r << "/logs/error.log warn;\n"
             << "events { worker_connections 64; }\nhttp {\n  access_log off;\n";
        for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
            conf << "  " << temp << "_temp_path " << r << "/temp;\n";
        conf << "  dav_ext_lock_zone zone=kavex:1m timeout=" << lock_seconds << "s;\n"
             << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << documents.string() << ";\n"
             << "    client_max_body_size 0;\n    location / {\n      auth_basic \"kavex\";\n"
             << "      auth_basic_user_file " << r << "/htpasswd;\n"
             << "      dav_methods PUT DELETE MKCOL COPY MOVE;\n      dav_ext_methods PROPFIND OPTIONS LOCK UNLOCK;\n"
             << "      dav_ext_lock zone=kavex;\n      dav_access user:rw group:rw all:r;\n    }\n  }\n}\n";
        conf.close();
        if (!child.start({program.string(), "-c", (root / "nginx.conf").string(), "-p", r})) {
            missing = "nginx could not be started";
            return;
        }
        missing = wait_until_serving(*this, "nginx", root / "logs" / "error.log");
    }
};

// lighttpd with mod_webdav (Debian's lighttpd-mod-webdav, its locks in
// SQLite) and mod_auth, behind Basic authentication of one user. Its GET
// answers carry no ETag, and its OPTIONS answer is chunked and never ends.
struct Lighttpd : PrivateServer {
    fs::path documents;

    Lighttpd(std::string_view user, std::string_view password) {
        const fs::path program = "/usr/sbin/lighttpd";
        const fs::path modules = "/usr/lib/lighttpd";
        if (!fs::exists(program) || !fs::exists(modules / "mod_webdav.so")) {
            missing = "lighttpd with lighttpd-mod-webdav is not installed (scripts/install-deps.sh installs it)";
            return;
        }
        root = private_root("kavex-lighttpd-");
        documents = root / "dav";
        fs::create_directories(documents);
        fs::create_directories(root / "temp");
        write_htpasswd(root / "htpasswd", user, password);
        port = free_port();
        const std::string r = root.string();
        std::ofstream conf(root / "lighttpd.conf");
        conf << "server.document-root = \"" << documents.string() << "\"\nserver.bind = \"127.0.0.1\"\n"
             << "server.port = " << port << "\nserver.modules = (\"mod_auth\", \"mod_authn_file\", \"mod_webdav\")\n"
             << "server.upload-dirs = (\"" << r << "/temp\")\nserver.errorlog = \"" << r << "/error.log\"\n"
             << "server.pid-file = \"" << r << "/lighttpd.pid\"\n"
             << "auth.backend = \"htpasswd\"\nauth.backend.htpasswd.userfile = \"" << r << "/htpasswd\"\n"
             << "auth.require = (\"/\" => (\"method\" => \"basic\", \"realm\" => \"kavex\", \"require\" => \"valid-user\"))\n"
             << "webdav.activate = \"enable\"\nwebdav.is-readonly = \"disable\"\n"
             << "webdav.sqlite-db-name = \"" << r << "/locks.db\"\n";
        conf.close();
        if (!child.start({program.string(), "-D", "-f", (root / "lighttpd.conf").string(), "-m", modules.string()})) {
            missing = "lighttpd could not be started";
            return;
        }
        missing = wait_until_serving(*this, "lighttpd", root / "error.log");
    }
};

inline std::string npm_status() {
    std::string status = read_text(kavex::test::built(KAVEX_REMOTE_PEERS_STATUS));
    if (status == "ok") return {};
    return status.empty() ? "the npm packages of tests/remote_peers were not installed" : status;
}

inline std::optional<fs::path> node_program() {
    for (const char* p : {"/usr/bin/node", "/usr/local/bin/node"}) {
        if (fs::exists(p)) return fs::path(p);
    }
    return std::nullopt;
}

// s3rver with one bucket, its default key pair ("S3RVER" for both); over TLS
// with the given certificate and key files (PEM) when they are named.
struct S3rver : PrivateServer {
    explicit S3rver(std::string_view bucket, const fs::path& cert = {}, const fs::path& key = {}) {
        const auto node = node_program();
        if (!node) {
            missing = "Node.js is not installed";
            return;
        }
        if (missing = npm_status(); !missing.empty()) return;
        root = private_root("kavex-s3-");
        const fs::path cli =
            fs::path(kavex::test::in_source(KAVEX_REMOTE_PEERS_DIR)) / "node_modules/s3rver/bin/s3rver.js";
        std::vector<std::string> argv{node->string(), cli.string(), "-d", root.string(), "-a", "127.0.0.1", "-p", "0", "-s"};
        if (!cert.empty()) argv.insert(argv.end(), {"--cert", cert.string(), "--key", key.string()});
        argv.insert(argv.end(), {"--configure-bucket", std::string(bucket)});
        if (!child.start(argv)) {
            missing = "s3rver could not be started";
            return;
        }
        auto line = child.wait_for_line("listening on");
        if (!line) {
            missing = "s3rver did not start: " + child.output();
            return;
        }
        port = static_cast<std::uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
    }
};

// What npm's aws4 signs for the request, given as the JSON options of
// aws4.sign with the credentials beside them: the authorization header, or
// the failure's output.
inline std::string aws4_authorization(const std::string& request_json, const std::string& credentials_json) {
    const auto node = node_program();
    if (!node) return "Node.js is not installed";
    const fs::path aws4 = fs::path(kavex::test::in_source(KAVEX_REMOTE_PEERS_DIR)) / "node_modules/aws4";
    const std::string script = "const a=require(process.argv[1]);const r=a.sign(JSON.parse(process.argv[2]),"
                               "JSON.parse(process.argv[3]));process.stdout.write(r.headers.Authorization+'\\n')";
    Child run;
    if (!run.start({node->string(), "-e", script, aws4.string(), request_json, credentials_json}))
        return "node could not be started";
    auto line = run.wait_for_line("AWS4-HMAC-SHA256");
    if (!line) return run.output();
    return line->substr(line->find("AWS4-HMAC-SHA256"));
}

}  // namespace kavex::test::remote_peers
