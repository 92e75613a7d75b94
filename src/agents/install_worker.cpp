#include "agents/install_worker.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "core/paths.hpp"
#include "core/writer_mark.hpp"
#include "install/worker_protocol.hpp"
#include "platform/elevation.hpp"
#include "platform/environment.hpp"
#include "platform/file.hpp"
#include "platform/loopback_tcp.hpp"
#include "platform/process.hpp"
#include "platform/user.hpp"

namespace kavex::agents {

namespace {

using install::WorkerEvent;

// Set before the final line goes out: from then on the desktop closing the
// connection is the normal end, not a reason to end with 1.
std::atomic<bool> final_line_sent{false};

// The home the programs this worker runs get in place of the user's: set once
// before anything runs, removed however the worker ends (no destructor runs
// after std::_Exit).
constexpr std::string_view kPrivateHomePrefix = "kavex-worker-home-";
std::filesystem::path private_home;

void remove_private_home() {
    if (private_home.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(private_home, ignored);
}

[[noreturn]] void end_worker(int code) {
    std::fflush(stderr);
    remove_private_home();
    std::_Exit(code);
}

// Programs started as root with the user's HOME or CODEX_HOME leave files
// the user cannot change there (Codex makes folders and links in its home
// even for "--version", npm its cache and logs). Everything this worker runs
// gets a private home instead; the request's Codex home is only checked.
Status use_private_home() {
    const std::filesystem::path temp = platform::temp_folder();
    // The homes of killed workers go first: they carry their worker's mark.
    auto made = make_work_folder(temp, kPrivateHomePrefix);
    if (!made) return fail(io_error(made.error()));
    // Removed by end_worker, whichever way the worker ends.
    private_home = made->release();
    for (const char* name : {"HOME", "CODEX_HOME"}) ::setenv(name, private_home.c_str(), 1);
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) ::unsetenv(name);
    return {};
}

void set_or_remove(const char* name, const std::optional<std::string>& value) {
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
}

// The variables through which the environment the worker was started with
// could point it at programs or folders of the user's: the search path (set
// to the fixed one), the temporary folder, the Windows profile and program
// folders, and npm's and Node.js's own settings.
void keep_only_system_search_places(const std::string& system_path) {
    for (const auto& v : platform::process_environment()) {
        std::string upper = v.name;
        for (char& c : upper)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (upper == "TMPDIR" || upper == "TMP" || upper == "TEMP" || upper == "LOCALAPPDATA" || upper == "APPDATA" ||
            upper == "PROGRAMFILES" || upper == "PROGRAMFILES(X86)" || upper == "NODE_OPTIONS" ||
            upper == "NODE_PATH" || upper == "LD_PRELOAD" || upper == "LD_LIBRARY_PATH" ||
            upper.starts_with("NPM_CONFIG_"))
            ::unsetenv(v.name.c_str());
    }
    ::setenv("PATH", system_path.c_str(), 1);
}

// One line at a time, from whichever thread reports; a line that cannot be
// written ends the worker, as nobody is left to tell.
class ProgressLines {
public:
    explicit ProgressLines(platform::LoopbackConnection& conn) : conn_(conn) {}
    void send(const install::InstallProgress& p) {
        auto line = install::encode_worker_event_line(WorkerEvent{p});
        std::lock_guard lock(mutex_);
        if (!line || conn_.write_all(*line)) end_worker(1);
    }
    Status send_final(const WorkerEvent& event) {
        auto line = TRY(install::encode_worker_event_line(event));
        std::lock_guard lock(mutex_);
        final_line_sent.store(true);
        if (auto ec = conn_.write_all(line)) return fail(io_error(ec));
        return {};
    }

private:
    platform::LoopbackConnection& conn_;
    std::mutex mutex_;
};

}  // namespace

KavexError run_install_worker(std::span<const std::string> args, const WorkerEnv& env) {
    auto parsed = install::parse_worker_args(args);
    if (!parsed) return std::move(parsed.error());
    const install::WorkerArgs worker = std::move(*parsed);

    install::InstallSetup probe_setup = install::InstallSetup::system();
    if (env.is_elevated) probe_setup.is_elevated = env.is_elevated;
    if (auto elevated = install::require_elevation(probe_setup); !elevated) return std::move(elevated.error());

    if (auto ec = platform::assign_kill_on_close_job()) return io_error(ec);

    auto connected = platform::LoopbackConnection::connect(worker.port, env.connect_limit);
    if (!connected) return io_error(connected.error());
    platform::LoopbackConnection conn = std::move(*connected);
    if (auto ec = conn.set_timeouts(env.write_limit, env.read_limit)) return io_error(ec);
    // Only the process that started this worker may drive it: the listener
    // must be one of its sockets, and it must be an ancestor of this process.
    auto owned = platform::loopback_socket_belongs_to(worker.port, 0, static_cast<int>(worker.parent));
    if (!owned || !*owned || !platform::is_ancestor_process(static_cast<int>(worker.parent)))
        return new_error(ErrorCode::INSTALL_PERMISSION_REQUIRED,
                         "The installer connection does not belong to the desktop that started it.");

    auto hello = install::encode_hello_line(install::Hello{worker.nonce, home_dir().string(), true});
    if (!hello) return std::move(hello.error());
    if (auto ec = conn.write_all(*hello)) return io_error(ec);

    auto line = conn.read_line(install::kMaxLine + 1);
    if (!line) return io_error(line.error());
    if (auto checked = install::check_line(*line); !checked) return std::move(checked.error());
    auto request = install::decode_install_request_line(*line);
    if (!request) return std::move(request.error());

    keep_only_system_search_places(env.system_path);
    platform::start_only_protected_programs(platform::current_user_id());
    if (auto home = use_private_home(); !home) return std::move(home.error());
    // A mirror only serves the Node.js package, whose digest comes from the
    // configured checksum sites; a registry would choose the code that npm
    // installs and runs with these rights, so only the configured ones serve.
    set_or_remove("CODEX_SETUP_NODE_MIRROR", request->node_mirror);
    ::unsetenv("CODEX_SETUP_NPM_REGISTRY");

    if (auto ec = platform::watch_process_end(static_cast<int>(worker.parent), [] { end_worker(1); }))
        return io_error(ec);
    // The desktop closing the connection is its way of ending the worker.
    if (auto ec = conn.watch_peer_close([] {
            if (!final_line_sent.load()) end_worker(1);
        }))
        return io_error(ec);

    async::Runtime runtime;
    http::Network network;
    network.executor = runtime.executor();
    network.ca_bundle_pem = env.ca_bundle_pem;
    network.host_overrides = env.host_overrides;
    auto client = install::make_install_client(network, {}, &runtime.blocking_pool());
    if (!client) return internal_error(client.error().message());

    ProgressLines lines(conn);
    install::ProgressSink progress = [&lines](const install::InstallProgress& p) { lines.send(p); };
    codex::CodexInstallHost host = env.host();
    host.setup.for_another_user = true;
    host.setup.ca_bundle_pem = env.ca_bundle_pem;
    host.codex_home = request->codex_home;
    // The user's stored variables (their own search path among them) and
    // tools folder stay out.
    for (install::ToolHost* tools : {&host.setup.tools, &host.updater.cli.tools}) {
        tools->stored_environment = [](platform::EnvironmentStore) { return install::StoredSource(); };
        tools->own_bin.reset();
    }
    WorkerEvent final_event = install::WorkerProgress{};
    if (request->node_only) {
        auto result = runtime.block_on(codex::node_only_install_flow(*client, host.setup, progress));
        final_event = install::WorkerNodeFinished{std::move(result)};
    } else {
        std::optional<std::string> pinned;
        if (!request->pinned.empty()) pinned = request->pinned;
        auto result = runtime.block_on(codex::codex_cli_install_flow(*client, host, pinned, progress));
        final_event = install::WorkerFinished{std::move(result)};
    }
    // Before the outcome: the desktop ends the worker as soon as it has it.
    remove_private_home();
    if (auto sent = lines.send_final(final_event); !sent) return std::move(sent.error());
    end_worker(0);
}

void maybe_run_install_worker(std::span<const std::string> args, const WorkerEnv& env) {
    if (args.size() < 2 || args[1] != install::kWorkerSwitch) return;
    KavexError error = run_install_worker(args.subspan(2), env);
    std::fprintf(stderr, "%s\n", error.display().c_str());
    end_worker(1);
}

}  // namespace kavex::agents
