// One program that stands in for every outside tool the installers run
// (msiexec.exe, powershell.exe, winget.exe, node, npm, a terminal, ...). A
// test plants a small wrapper script per name:
//
//   #!/bin/sh
//   exec fake_tool --as NAME --dir DIR -- "$@"
//
// Each run appends one JSON line to DIR/calls.jsonl: {"tool","args","cwd",
// "pid","ppid","env","files"}, "files" giving the SHA-256 (hex) of each
// argument that names a regular file, as it was when the tool ran. It then answers by the first rule of DIR/table.json
// whose "tool" is NAME, whose "match" texts all occur among the arguments
// and whose file conditions hold:
//
//   {"rules":[{"tool":"npm","match":["install"],"if_exists":F,"unless_exists":F,
//              "create":[{"path":P,"text":T,"mode":493}],"remove":[P],
//              "npm_install":{"package":"@openai/codex","program":P,"version_output":"codex-cli {version}"},
//              "sleeper_pid_file":F,"kill_parent":false,"sleep_ms":0,
//              "await_files":[F],"await_ms":0,
//              "stdout":T,"stderr":T,"exit":0}]}
//
// in this order: files created and removed, the npm install, a background
// "sleep 1000" (its pid written to the file), the parent killed, the pause,
// the wait (at most await_ms) until every file of await_files exists (a
// barrier: tools started one after another never all get there), the output,
// the exit code. No rule: exit 0 silently. In texts and paths
// "{dir}", "{prefix}" (the value of a --prefix= argument) and "{version}"
// (what the npm install chose) are replaced.
//
// The npm install reads --registry=, finds the package argument (NAME or
// NAME@VERSION), asks the registry for the package document over https
// (trusting DIR/ca.pem when it is there) and writes the program as a shell
// script printing version_output; a refused, missing or failing registry
// makes it print an npm error and exit 1.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/digest.hpp"
#include "core/http/client.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace kavex;

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    if (from.empty()) return text;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

struct Context {
    std::string name;
    fs::path dir;
    std::vector<std::string> args;
    std::string prefix;
    std::string version;

    std::string fill(std::string text) const {
        text = replace_all(std::move(text), "{dir}", dir.string());
        text = replace_all(std::move(text), "{prefix}", prefix);
        return replace_all(std::move(text), "{version}", version);
    }
    std::optional<std::string> arg_value(const std::string& flag) const {
        for (const auto& a : args)
            if (a.rfind(flag, 0) == 0) return a.substr(flag.size());
        return std::nullopt;
    }
};

// The SHA-256 (hex) of a file, read in pieces: an argument may be a program
// of hundreds of megabytes (a sanitized build of the install worker), which
// read whole, a character at a time, took the tool most of a minute.
std::string file_sha256_hex(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    Sha256 hash;
    std::string piece(1 << 16, '\0');
    while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0)
        hash.update(std::string_view(piece.data(), static_cast<std::size_t>(in.gcount())));
    return encode_hex(hash.finish());
}

void record(const Context& c) {
    json::Object call;
    call.insert_or_assign("tool", json::Value(c.name));
    json::Array args;
    for (const auto& a : c.args) args.push_back(json::Value(a));
    call.insert_or_assign("args", json::Value(std::move(args)));
    std::error_code ec;
    call.insert_or_assign("cwd", json::Value(fs::current_path(ec).string()));
    call.insert_or_assign("pid", json::Value::from_u64(static_cast<std::uint64_t>(::getpid())));
    call.insert_or_assign("ppid", json::Value::from_u64(static_cast<std::uint64_t>(::getppid())));
    json::Object env;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq != std::string::npos) env.insert_or_assign(entry.substr(0, eq), json::Value(entry.substr(eq + 1)));
    }
    call.insert_or_assign("env", json::Value(std::move(env)));
    json::Object files;
    for (const auto& a : c.args)
        if (fs::is_regular_file(a, ec)) files.insert_or_assign(a, json::Value(file_sha256_hex(a)));
    call.insert_or_assign("files", json::Value(std::move(files)));
    std::string line = json::compact_text(json::Value(std::move(call))) + "\n";
    int fd = ::open((c.dir / "calls.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
        (void)::write(fd, line.data(), line.size());
        ::close(fd);
    }
}

bool rule_matches(const json::Value& rule, const Context& c) {
    if (rule["tool"].as_str() != c.name) return false;
    if (const auto* match = rule["match"].if_array()) {
        for (const auto& m : *match) {
            bool found = false;
            for (const auto& a : c.args) found = found || a.find(m.as_str()) != std::string::npos;
            if (!found) return false;
        }
    }
    std::error_code ec;
    if (auto f = rule["if_exists"].as_str(); !f.empty() && !fs::exists(c.fill(std::string(f)), ec)) return false;
    if (auto f = rule["unless_exists"].as_str(); !f.empty() && fs::exists(c.fill(std::string(f)), ec)) return false;
    return true;
}

void write_program(const fs::path& path, const std::string& text, unsigned mode) {
    std::error_code ec;
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}

// A failed request as npm 11 reports it: its code, then the request.
std::string npm_network_error(const http::TransportError& e, const std::string& url) {
    std::string code = "EFETCH";
    std::string reason = e.display();
    switch (e.kind) {
        case http::ErrorKind::Tls:
            code = "SELF_SIGNED_CERT_IN_CHAIN";
            reason = "self-signed certificate in certificate chain";
            break;
        case http::ErrorKind::Dns: code = "ENOTFOUND"; break;
        case http::ErrorKind::Connect: code = "ECONNREFUSED"; break;
        case http::ErrorKind::Timeout: code = "ETIMEDOUT"; break;
        case http::ErrorKind::Reset: code = "ECONNRESET"; break;
        default: break;
    }
    return "npm error code " + code + "\nnpm error errno " + code + "\nnpm error request to " + url +
           " failed, reason: " + reason;
}

// The npm install of a rule; false (after printing npm's error) when it fails.
bool npm_install(const json::Value& answer, Context& c) {
    const std::string package(answer["package"].as_str());
    auto registry = c.arg_value("--registry=");
    if (!registry) {
        std::cerr << "npm ERR! no registry given\n";
        return false;
    }
    std::optional<std::string> wanted;
    for (const auto& a : c.args) {
        if (a == package) wanted.reset();
        else if (a.rfind(package + "@", 0) == 0) wanted = a.substr(package.size() + 1);
    }
    boost::asio::io_context io;
    auto guard = boost::asio::make_work_guard(io);
    std::thread runner([&io] { io.run(); });
    http::Network network;
    network.executor = io.get_executor();
    network.system_proxy_allowed = false;
    // Its own roots, and those NODE_EXTRA_CA_CERTS adds, as node's are.
    network.ca_bundle_pem = read_file(c.dir / "ca.pem");
    if (const char* extra = std::getenv("NODE_EXTRA_CA_CERTS"); extra && *extra)
        network.ca_bundle_pem += "\n" + read_file(extra);
    std::string document_url = *registry + "/" + replace_all(package, "/", "%2f");
    std::optional<json::Value> document;
    std::string failure;
    if (auto client = http::Client::create(network, {})) {
        auto got = client->fetch_sync(http::Request::get(document_url));
        if (!got) failure = npm_network_error(got.error(), document_url);
        else if (got->status() != 200)
            failure = "npm error code E404\nnpm error 404 Not Found - GET " + document_url + " - Not found\nnpm error 404";
        else if (auto v = json::parse_json_value(got->body)) document = std::move(*v);
        else failure = "npm ERR! invalid package document";
    } else {
        failure = "npm ERR! " + client.error().display();
    }
    guard.reset();
    io.stop();
    runner.join();
    if (!document) {
        std::cerr << failure << "\n";
        return false;
    }
    std::string version = wanted ? *wanted : std::string((*document)["dist-tags"]["latest"].as_str());
    if ((*document)["versions"].get(version) == nullptr) {
        std::cerr << "npm ERR! notarget No matching version found for " << package << "@" << version << "\n";
        return false;
    }
    c.version = version;
    const std::string output = c.fill(std::string(answer["version_output"].as_str()));
    write_program(c.fill(std::string(answer["program"].as_str())), "#!/bin/sh\necho '" + output + "'\n", 0755);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Context c;
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--as" && i + 1 < argc) c.name = argv[++i];
        else if (a == "--dir" && i + 1 < argc) c.dir = argv[++i];
        else if (a == "--") {
            ++i;
            break;
        }
    }
    for (; i < argc; ++i) c.args.emplace_back(argv[i]);
    if (auto p = c.arg_value("--prefix=")) c.prefix = *p;
    record(c);

    auto table = json::parse_json_value(read_file(c.dir / "table.json"));
    if (!table) return 0;
    const json::Value* rule = nullptr;
    if (const auto* rules = (*table)["rules"].if_array())
        for (const auto& r : *rules)
            if (rule_matches(r, c)) {
                rule = &r;
                break;
            }
    if (rule == nullptr) return 0;

    if (const auto* creates = (*rule)["create"].if_array())
        for (const auto& f : *creates)
            write_program(c.fill(std::string(f["path"].as_str())), c.fill(std::string(f["text"].as_str())),
                          static_cast<unsigned>(f["mode"].as_u64().value_or(0644)));
    if (const auto* removes = (*rule)["remove"].if_array())
        for (const auto& f : *removes) {
            std::error_code ec;
            fs::remove(c.fill(std::string(f.as_str())), ec);
        }
    if (const auto* npm = (*rule).get("npm_install"); npm && !npm->is_null()) {
        if (!npm_install(*npm, c)) return 1;
    }
    if (auto pid_file = (*rule)["sleeper_pid_file"].as_str(); !pid_file.empty()) {
        pid_t sleeper = ::fork();
        if (sleeper == 0) {
            ::execl("/bin/sleep", "sleep", "1000", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        std::ofstream(c.fill(std::string(pid_file))) << sleeper << "\n";
    }
    if ((*rule)["kill_parent"].as_bool()) ::kill(::getppid(), SIGKILL);
    if (auto ms = (*rule)["sleep_ms"].as_u64(); ms && *ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(*ms));
    if (const auto* awaited = (*rule)["await_files"].if_array()) {
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::milliseconds((*rule)["await_ms"].as_u64().value_or(0));
        auto all_there = [&] {
            for (const auto& f : *awaited)
                if (!fs::exists(c.fill(std::string(f.as_str())))) return false;
            return true;
        };
        while (!all_there() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::cout << c.fill(std::string((*rule)["stdout"].as_str()));
    std::cerr << c.fill(std::string((*rule)["stderr"].as_str()));
    std::cout.flush();
    return static_cast<int>((*rule)["exit"].as_u64().value_or(0));
}
