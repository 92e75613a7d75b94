#pragma once
// The real Codex CLI and Claude Code (from npm, pinned in tests/clients) for
// the end-to-end tests that check that what this system writes and leaves is
// what the clients read: find them (a test skips, saying why, only when the
// install could not happen), run them as real child processes on a client
// home of the test's own, and ask the real Codex what it lists.
//
// A test program that uses this calls kavex_uses_real_clients(TARGET) in its
// CMakeLists.txt. A test then does, for example:
//
//   auto codex = real_clients::codex();
//   KAVEX_NEED_REAL_CLIENT(codex);
//   real_clients::ClientHome home(root);          // HOME, CODEX_HOME, ... under root
//   real_clients::write_codex_provider(home, base_url, key);   // or our own writers
//   auto answer = real_clients::codex_exec(codex, home, "say hi");
//   auto listed = real_clients::codex_threads(codex, home, {.archived = false});
//   auto resumed = real_clients::codex_exec_resume(codex, home, listed->at(0).id, "and again");
//
// The clients talk only to the test's fakes: the Codex provider and Claude
// Code's base URL point at loopback, their update checks and telemetry are
// switched off, and a TLS fake's CA is trusted through the clients' own
// settings (CODEX_CA_CERTIFICATE, NODE_EXTRA_CA_CERTS).

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "platform/process.hpp"
#include "support/build_tree.hpp"

namespace kavex::test::real_clients {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#ifndef KAVEX_REAL_CLIENTS_DIR
#error "a test program using the real clients calls kavex_uses_real_clients in its CMakeLists.txt"
#endif

// An installed client, or why it is not there.
struct Client {
    fs::path program;
    std::string missing;
    explicit operator bool() const { return missing.empty(); }
};

inline std::string install_status() {
    std::ifstream in(kavex::test::built(KAVEX_REAL_CLIENTS_STATUS));
    std::string text((std::istreambuf_iterator<char>(in)), {});
    return text.empty() ? "the real clients were never installed (build the target kavex_real_clients)" : text;
}

inline Client find_client(std::string_view name) {
    const fs::path program =
        fs::path(kavex::test::in_source(KAVEX_REAL_CLIENTS_DIR)) / "node_modules" / ".bin" / std::string(name);
    std::error_code ec;
    if (fs::exists(program, ec)) return {program, {}};
    const std::string status = install_status();
    return {{},
            std::string(name) + " is not installed in " + kavex::test::in_source(KAVEX_REAL_CLIENTS_DIR) + ": " +
                (status == "ok" ? "the install finished without it" : status)};
}

inline Client codex() { return find_client("codex"); }
inline Client claude() { return find_client("claude"); }

// Ends the test as skipped, with the reason, when the client is missing.
#define KAVEX_NEED_REAL_CLIENT(client)                                                    \
    do {                                                                                  \
        if (!(client)) GTEST_SKIP() << "the real client is not available: " << (client).missing; \
    } while (0)

// A client home under `root`: HOME, CODEX_HOME (HOME/.codex), Claude Code's
// folder (HOME/.claude), and the folder the client works in.
struct ClientHome {
    fs::path home;
    fs::path codex_home;
    fs::path claude_dir;
    fs::path work;
    std::optional<fs::path> ca_file;  // a PEM file the clients trust besides the system's roots
    // False: CODEX_HOME is left unset, as most users have it, and Codex finds
    // (or makes) home/.codex itself.
    bool codex_home_named = true;

    explicit ClientHome(const fs::path& root)
        : home(root / "home"), codex_home(home / ".codex"), claude_dir(home / ".claude"), work(root / "work") {
        fs::create_directories(codex_home);
        fs::create_directories(claude_dir);
        fs::create_directories(work);
    }
};

// The whole environment a client gets: the home, the system's tools and
// node's folder on PATH, nothing else of this process (no real home, no
// proxy), and the clients' own switches for update checks and telemetry.
inline std::map<std::string, std::string> client_environment(const ClientHome& home) {
    std::string path = "/usr/local/bin:/usr/bin:/bin";
    if (auto node = platform::resolve_program(platform::new_hidden_command("node")))
        path = node->parent_path().string() + ":" + path;
    std::map<std::string, std::string> env{
        {"PATH", path},
        {"HOME", home.home.string()},
        {"CLAUDE_CONFIG_DIR", home.claude_dir.string()},
        {"XDG_CONFIG_HOME", (home.home / ".config").string()},
        {"XDG_CACHE_HOME", (home.home / ".cache").string()},
        {"XDG_DATA_HOME", (home.home / ".local" / "share").string()},
        {"TMPDIR", fs::temp_directory_path().string()},
        {"LANG", "C.UTF-8"},
        {"NO_COLOR", "1"},
        {"TERM", "dumb"},
        {"DISABLE_AUTOUPDATER", "1"},
        {"DISABLE_TELEMETRY", "1"},
        {"DISABLE_ERROR_REPORTING", "1"},
        {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
    };
    if (home.codex_home_named) env["CODEX_HOME"] = home.codex_home.string();
    if (home.ca_file) {
        env["CODEX_CA_CERTIFICATE"] = home.ca_file->string();
        env["NODE_EXTRA_CA_CERTS"] = home.ca_file->string();
    }
    return env;
}

struct Run {
    int status = -1;  // exit code; 128 + N when ended by signal N; -1 when it could not run
    std::string out;
    std::string err;
};

// Runs the client in the home's work folder with `args`, its output captured.
inline Run run_client(const Client& client, const ClientHome& home, std::vector<std::string> args,
                      std::chrono::seconds limit = 120s) {
    platform::ChildCommand command = platform::new_hidden_command(client.program);
    for (auto& a : args) command.arg(std::move(a));
    command.replace_env(client_environment(home));
    command.working_folder = home.work;
    command.standard_input.kind = platform::StdioKind::null_device;
    auto ran = platform::run_command_with_limits(command, limit);
    if (!ran) return {-1, {}, ran.error().message()};
    return {static_cast<int>(ran->status), std::move(ran->stdout_bytes), std::move(ran->stderr_bytes)};
}

// `codex exec` on a new session: the answer on standard output.
inline Run codex_exec(const Client& codex, const ClientHome& home, std::string prompt) {
    return run_client(codex, home, {"exec", "--skip-git-repo-check", std::move(prompt)});
}

// `codex exec resume` of a session Codex finds by id: the history it sends
// goes to the provider with the new prompt.
inline Run codex_exec_resume(const Client& codex, const ClientHome& home, std::string thread_id, std::string prompt) {
    return run_client(codex, home, {"exec", "resume", "--skip-git-repo-check", std::move(thread_id), std::move(prompt)});
}

// `claude -p`: the answer on standard output.
inline Run claude_print(const Client& claude, const ClientHome& home, std::string prompt) {
    return run_client(claude, home, {"-p", std::move(prompt)});
}

// A config.toml of the test's own with one provider at `base_url` (…/v1)
// that Codex uses with `key`, for tests that need Codex to answer without
// going through this system's writers.
inline void write_codex_provider(const ClientHome& home, const std::string& base_url, const std::string& key,
                                 const std::string& provider = "fake") {
    std::ofstream(home.codex_home / "config.toml", std::ios::trunc)
        << "model = \"gpt-5.1\"\nmodel_provider = \"" << provider << "\"\n\n[model_providers." << provider
        << "]\nname = \"" << provider << "\"\nbase_url = \"" << base_url
        << "\"\nwire_api = \"responses\"\nexperimental_bearer_token = \"" << key << "\"\n";
}

// One thread as the real Codex lists it.
struct CodexThread {
    std::string id;
    std::string path;            // its rollout file
    std::string model_provider;
    std::string preview;         // the first user message as Codex shows it
    std::string source;          // "exec", "cli", ...
};

struct ThreadQuery {
    bool archived = false;
    // As the user's own Codex lists them: under the provider its config.toml
    // names (model_providers is then not sent).
    bool current_provider = false;
    std::vector<std::string> model_providers;  // empty: every provider
    std::vector<std::string> source_kinds = {"cli", "vscode", "exec", "appServer"};
};

namespace detail {

// The lines a child writes on its standard output until `done` says enough or
// the time runs out; what is sent goes to its standard input first, one line each.
inline std::vector<std::string> converse(const Client& client, const ClientHome& home, std::vector<std::string> args,
                                         const std::vector<std::string>& send,
                                         const std::function<bool(const std::string&)>& done,
                                         std::chrono::seconds limit, std::string* err_text) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return {};
    std::vector<std::string> env_text;
    for (const auto& [k, v] : client_environment(home)) env_text.push_back(k + "=" + v);
    const std::string program = client.program.string();
    args.insert(args.begin(), program);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) ::dup2(null, 2);
        ::close(in[1]);
        ::close(out[0]);
        if (::chdir(home.work.c_str()) != 0) ::_exit(126);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        ::setpgid(0, 0);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    for (const auto& line : send) {
        std::string l = line + "\n";
        if (::write(in[1], l.data(), l.size()) != static_cast<ssize_t>(l.size())) break;
    }
    std::vector<std::string> lines;
    std::string pending;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool finished = false;
    while (!finished && std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (::poll(&p, 1, static_cast<int>(std::max<long>(1, left.count()))) <= 0) continue;
        char buf[65536];
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            lines.push_back(pending.substr(0, nl));
            pending.erase(0, nl + 1);
            if (done(lines.back())) finished = true;
        }
    }
    if (!finished && err_text) *err_text = "the client did not answer in time";
    ::close(in[1]);
    ::close(out[0]);
    // Closing its input ends the server (given 2 s, woken by its end); whatever
    // it left running goes with its group.
    if (const int ended = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); ended >= 0) {
        pollfd p{ended, POLLIN, 0};
        while (::poll(&p, 1, 2000) < 0 && errno == EINTR) {
        }
        ::close(ended);
    }
    if (int status = 0; ::waitpid(pid, &status, WNOHANG) == pid) return lines;
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return lines;
}

}  // namespace detail

// The result of one request to the real Codex's app server in the home (after
// its initialize), or an error text when it did not answer.
inline std::expected<json::Value, std::string> codex_app_server_call(const Client& codex, const ClientHome& home,
                                                                     const std::string& method, json::Value params) {
    json::Object request{{"method", json::Value(method)}, {"id", json::Value(2)}, {"params", std::move(params)}};
    const std::vector<std::string> send = {
        R"({"method":"initialize","id":1,"params":{"clientInfo":{"name":"kavex-tests","version":"1"}}})",
        R"({"method":"initialized"})", json::compact_text(json::Value(std::move(request)))};
    std::string err;
    auto lines = detail::converse(
        codex, home, {"app-server"}, send,
        [](const std::string& line) { return line.starts_with(R"({"id":2,)") || line.find(R"("id":2,)") != std::string::npos; },
        60s, &err);
    for (const auto& line : lines) {
        auto message = json::parse_json_value(line);
        if (!message || !message->get("id") || (*message)["id"].as_i64() != 2) continue;
        if (const json::Value* error = message->get("error")) return std::unexpected(json::compact_text(*error));
        return (*message)["result"];
    }
    return std::unexpected(err.empty() ? "the app server gave no answer to " + method : err);
}

// The threads the real Codex lists (its app server's thread/list) in the
// home, newest first; an error text when it did not answer.
inline std::expected<std::vector<CodexThread>, std::string> codex_threads(const Client& codex, const ClientHome& home,
                                                                          const ThreadQuery& query = {}) {
    json::Object params;
    params.insert_or_assign("archived", json::Value(query.archived));
    json::Array providers, kinds;
    for (const auto& p : query.model_providers) providers.emplace_back(p);
    for (const auto& k : query.source_kinds) kinds.emplace_back(k);
    if (!query.current_provider) params.insert_or_assign("modelProviders", json::Value(std::move(providers)));
    params.insert_or_assign("sourceKinds", json::Value(std::move(kinds)));
    auto result = codex_app_server_call(codex, home, "thread/list", json::Value(std::move(params)));
    if (!result) return std::unexpected(result.error());
    const json::Value* data = result->get("data");
    if (!data || !data->is_array()) return std::unexpected("thread/list answered without data: " + json::compact_text(*result));
    std::vector<CodexThread> out;
    for (const auto& t : *data->if_array())
        out.push_back({std::string(t["id"].as_str()), std::string(t["path"].as_str()),
                       std::string(t["modelProvider"].as_str()), std::string(t["preview"].as_str()),
                       std::string(t["source"].as_str())});
    return out;
}

// One skill as the real Codex lists it for the home's work folder.
struct CodexSkill {
    std::string name;
    std::string description;
    std::string path;   // its SKILL.md
    std::string scope;  // "user", "system", ...
};

// The skills the real Codex finds (its app server's skills/list).
inline std::expected<std::vector<CodexSkill>, std::string> codex_skills(const Client& codex, const ClientHome& home) {
    auto result = codex_app_server_call(codex, home, "skills/list", json::Value(json::Object{}));
    if (!result) return std::unexpected(result.error());
    const json::Value* data = result->get("data");
    if (!data || !data->is_array()) return std::unexpected("skills/list answered without data: " + json::compact_text(*result));
    std::vector<CodexSkill> out;
    for (const auto& folder : *data->if_array())
        if (const json::Value* skills = folder.get("skills"); skills && skills->is_array())
            for (const auto& s : *skills->if_array())
                out.push_back({std::string(s["name"].as_str()), std::string(s["description"].as_str()),
                               std::string(s["path"].as_str()), std::string(s["scope"].as_str())});
    return out;
}

}  // namespace kavex::test::real_clients
