#include "agents/tool_install.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "agents/claude_detect.hpp"
#include "codex/user_path.hpp"
#include "core/digest.hpp"
#include "core/paths.hpp"
#include "core/redact.hpp"
#include "core/text.hpp"
#include "install/node_install.hpp"
#include "platform/file.hpp"
#include "platform/user.hpp"

namespace kavex::agents {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using install::CodexInstallResult;
using install::ProgressSink;

namespace {

constexpr std::string_view kClaudePackage = "@anthropic-ai/claude-code";

std::string claude_program_name(install::PathStyle style) {
    return style == install::PathStyle::windows ? "claude.exe" : "claude";
}

// The desktop's value of a variable for the worker: as read, an empty value
// included; none when unset or not text.
std::optional<std::string> forwarded(const install::ToolHost& tools, std::string_view name) {
    return install::process_env_text(tools, name);
}

Result<fs::path> make_work_folder(const fs::path& runtime) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        fs::path dir = runtime / ("claude-install-" + random_alnum(6));
        std::error_code ec;
        if (fs::create_directory(dir, ec)) return dir;
        if (ec) {
            KavexError e = io_error(ec);
            return fail(e.code(), e.message() + " at path \"" + dir.string() + "\"");
        }
    }
    return fail(io_error(std::make_error_code(std::errc::file_exists)));
}

std::string quoted_path(const fs::path& p) {
    std::string out;
    for (char c : p.string()) {
        if (c == '\\') out += "\\\\";
        else out.push_back(c);
    }
    return "\"" + out + "\"";
}

// The tools folder's bin on the user's Path, recorded, once it holds the
// Node.js the system installed there.
Status add_user_tools_entry(clients::Manifest& manifest, const fs::path& tools) {
    auto node = platform::stat_follow(tools / "bin" / "node");
    if (!node || node->kind != platform::FileKind::regular) return {};
    TRY(codex::add_user_path_entry(manifest, (tools / "bin").string()));
    return {};
}

// The manifest and the Path after an install: the record kept even when the
// Path step fails.
Status finish_install(const CodexInstallResult& result, const fs::path& tools) {
    auto manifest = TRY(clients::load_manifest());
    record_install_path(manifest, result, bin_dir());
    Status added = add_user_tools_entry(manifest, tools);
    if (added) {
        if (auto codex = codex::add_codex_to_user_path(manifest); !codex) added = fail(std::move(codex.error()));
    }
    if (!added) {
        (void)clients::save_manifest(manifest);
        return fail(std::move(added.error()));
    }
    return clients::save_manifest(manifest);
}

install::InstallRequest worker_request(const install::ToolHost& tools, std::string pinned, bool node_only,
                                       bool forward_registry) {
    install::InstallRequest r;
    r.pinned = std::move(pinned);
    r.node_only = node_only;
    r.path = install::WindowsOsString::from_utf8(install::tool_process_environment(tools));
    r.codex_home = codex_home();
    r.node_mirror = forwarded(tools, "CODEX_SETUP_NODE_MIRROR");
    if (forward_registry) r.npm_registry = forwarded(tools, "CODEX_SETUP_NPM_REGISTRY");
    return r;
}

// g++ 12 takes the frame of a coroutine that awaits `a || b` for one made by
// another allocator (GCC bug 109224); the frame's own new and delete do match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The worker's outcome within `limit`, counted from the written request.
template <class T, class Await>
async::Task<Result<T>> within(std::chrono::nanoseconds limit, Await work, KavexError timed_out) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(limit);
    auto race = std::move(work) || timer.async_wait(asio::use_awaitable);
    auto raced = co_await async::on_one_strand(std::move(race));
    if (raced.index() == 1) co_return fail(std::move(timed_out));
    co_return std::get<0>(std::move(raced));
}

#pragma GCC diagnostic pop

// The HTTP client of one installation run in this process: the environment's
// network on `executor`, 20 s to connect, and the install layer's limits per
// request. Those bound each request's wait for its response head (at most
// 30 s) and a download's body by its stall and total limits, rather than
// the whole exchange, so a Node.js package that is still arriving after 30 s
// is not cut off. INTERNAL when it cannot be built.
Result<install::InstallClient> installation_client(const AgentInstallEnv& env, asio::thread_pool& pool,
                                                   const asio::any_io_executor& executor) {
    http::Network network = env.network;
    network.executor = executor;
    return install::make_install_client(network, {}, &pool);
}

}  // namespace

bool AgentInstallEnv::default_system_program(const fs::path& program) {
    if (platform::current_user_id() == 0) return false;
    auto real = platform::canonical_path(program);
    return real && platform::changeable_only_by(*real, 0);
}

Status put_user_tools_on_path(const fs::path& tools) {
    auto manifest = TRY(clients::load_manifest());
    const auto before = manifest.path_entries.size();
    TRY(add_user_tools_entry(manifest, tools));
    if (manifest.path_entries.size() == before) return {};
    return clients::save_manifest(manifest);
}

void record_install_path(clients::Manifest& manifest, const CodexInstallResult& result, const fs::path& root) {
    if (!lies_under(result.path, root)) return;
    if (result.source == "existing installation") return;
    const std::string text = utf8_lossy(result.path.string());
    if (std::find(manifest.binaries.begin(), manifest.binaries.end(), text) == manifest.binaries.end())
        manifest.binaries.push_back(text);
    auto file = platform::open_read(result.path, false);
    if (!file) return;
    auto bytes = platform::read_to_end_limited(*file, UINT64_MAX);
    if (!bytes) return;
    manifest.binary_sha256[text] = sha256_hex(*bytes);
}

async::Task<Result<install::CodexCliInstallResult>> install_codex_cli(const AgentInstallEnv& env,
                                                                    asio::thread_pool& pool, std::string pinned,
                                                                    ProgressSink progress) {
    codex::CodexInstallHost host = env.codex_host();
    host.setup.ca_bundle_pem = env.network.ca_bundle_pem;
    std::optional<std::string> pin;
    if (!pinned.empty()) pin = pinned;
    Result<install::CodexCliInstallResult> result = fail(ErrorCode::INTERNAL, "no installation ran");
    auto windows = [&host] { return install::windows_installer_available(host.setup.tools); };
    bool in_place = false;
    if (!co_await async::run_blocking(pool, windows)) {
        // Without the Windows Installer the administrator is asked only where
        // the system's own npm or CLI is to change: what was found decides.
        auto elevated = desktop_is_elevated(env.launch);
        if (!elevated) co_return fail(std::move(elevated.error()));
        if (!*elevated) {
            auto client = installation_client(env, pool, co_await asio::this_coro::executor);
            if (!client) co_return fail(std::move(client.error()));
            auto found = co_await codex::codex_cli_precheck(*client, host, progress);
            if (!found) co_return fail(std::move(found.error()));
            if (!codex::cli_install_needs_administrator(*found, host, env.system_program)) {
                in_place = true;
                result = co_await codex::codex_cli_install_after(*client, host, pin, progress, std::move(*found));
            }
        }
    }
    if (!in_place) {
        // The authorisation stage only where the system will ask for it: an
        // elevated process installs in place and nobody is asked anything.
        auto connection = co_await connect_elevated_worker(env.launch, pool,
                                                           [&progress] { install::report(progress, "permissions"); });
        if (!connection) co_return fail(std::move(connection.error()));
        if (!*connection) {
            auto client = installation_client(env, pool, co_await asio::this_coro::executor);
            if (!client) co_return fail(std::move(client.error()));
            result = co_await codex::codex_cli_install_flow(*client, host, pin, progress);
        } else {
            WorkerConnection conn = std::move(**connection);
            const auto request = worker_request(host.setup.tools, pinned, false, true);
            if (auto sent = co_await send_install_request(conn, request); !sent) co_return fail(std::move(sent.error()));
            auto awaiting = await_installer_worker_codex_result(conn, progress);
            KavexError timed_out = new_error(ErrorCode::DOWNLOAD_FAILED,
                                             "The administrator installation timed out. Choose Retry to check and resume.");
            result = co_await within<install::CodexCliInstallResult>(env.codex_worker_limit, std::move(awaiting),
                                                                     std::move(timed_out));
        }
    }
    if (!result) co_return result;
    const CodexInstallResult installed = result->install;
    const fs::path tools = host.setup.tools_folder;
    auto finish = [&installed, &tools] { return finish_install(installed, tools); };
    if (auto done = co_await async::run_blocking(pool, finish); !done) co_return fail(std::move(done.error()));
    co_return result;
}

async::Task<Result<install::NodeInstallResult>> install_node_22(const AgentInstallEnv& env,
                                                               asio::thread_pool& pool, ProgressSink progress,
                                                               std::optional<KavexError> unbuildable_client) {
    const codex::CodexInstallHost host = env.codex_host();
    auto in_place = [&]() -> async::Task<Result<install::NodeInstallResult>> {
        auto client = installation_client(env, pool, co_await asio::this_coro::executor);
        if (!client) co_return fail(unbuildable_client ? std::move(*unbuildable_client) : std::move(client.error()));
        co_return co_await install::install_node_lts(22, *client, host.setup, progress);
    };
    // Without the Windows Installer, Node.js goes into the user's own tools
    // folder, which needs nobody's authorisation.
    auto windows = [&host] { return install::windows_installer_available(host.setup.tools); };
    if (!co_await async::run_blocking(pool, windows)) {
        auto node = co_await in_place();
        if (!node) co_return node;
        const fs::path tools = host.setup.tools_folder;
        auto on_path = [&tools] { return put_user_tools_on_path(tools); };
        if (auto done = co_await async::run_blocking(pool, on_path); !done) co_return fail(std::move(done.error()));
        co_return node;
    }
    auto connection = co_await connect_elevated_worker(env.launch, pool);
    if (!connection) co_return fail(std::move(connection.error()));
    if (!*connection) co_return co_await in_place();
    WorkerConnection conn = std::move(**connection);
    const auto request = worker_request(host.setup.tools, "", true, false);
    if (auto sent = co_await send_install_request(conn, request); !sent) co_return fail(std::move(sent.error()));
    auto awaiting = await_installer_worker_result(conn, progress);
    KavexError timed_out = new_error(ErrorCode::DOWNLOAD_FAILED, "Node.js installation timed out");
    co_return co_await within<install::NodeInstallResult>(env.node_worker_limit, std::move(awaiting),
                                                          std::move(timed_out));
}

Status place_new_binary(const fs::path& source, const fs::path& target) {
    if (!target.has_parent_path()) return fail(ErrorCode::IO, "无效的工具安装目录");
    const fs::path folder = target.parent_path();
    if (auto ec = platform::create_dirs(folder, 0755)) return fail(io_error(ec));
    fs::path staging;
    platform::File out;
    for (int attempt = 0;; ++attempt) {
        staging = folder / (".claude-install-" + random_alnum(6));
        auto created = platform::create_new(staging, 0755);
        if (created) {
            out = std::move(*created);
            break;
        }
        if (created.error() != std::errc::file_exists || attempt == 15) {
            KavexError e = io_error(created.error());
            return fail(e.code(), e.message() + " at path " + quoted_path(staging));
        }
    }
    struct StagingGuard {
        fs::path path;
        bool placed = false;
        ~StagingGuard() {
            if (!placed) (void)platform::remove_file(path);
        }
    } guard{staging};
    auto in = platform::open_read(source, false);
    if (!in) return fail(io_error(in.error()));
    char buffer[65'536];
    while (true) {
        auto n = platform::read_some(*in, buffer, sizeof buffer);
        if (!n) return fail(io_error(n.error()));
        if (*n == 0) break;
        if (auto ec = platform::write_all(out, std::string_view(buffer, *n))) return fail(io_error(ec));
    }
    if (auto ec = platform::sync(out)) return fail(io_error(ec));
    if (auto ec = platform::rename_no_replace(staging, target)) {
        KavexError e = io_error(ec);
        return refuse("无法安装到 " + target.string() + "，该位置已有文件；已保留现有程序：" + e.message(),
                      RefusalReason::already_exists);
    }
    guard.placed = true;
    return {};
}

Result<CodexInstallResult> install_claude_code_npm(const ProgressSink& progress, const ClaudeInstallHost& host) {
    const auto& tools = host.tools;
    const fs::path target = bin_dir() / claude_program_name(tools.style);
    const fs::path runtime = runtime_dir();
    install::ToolProbe node = install::probe_node(tools);
    install::ToolProbe npm = install::probe_npm(tools);
    if (!install::has_node_22_or_newer(node) || !npm.path || !npm.version || npm.error)
        return fail(ErrorCode::NODE_INSTALL_REQUIRED, "Claude Code 安装需要 Node.js 22 或更新版本及 npm");

    if (auto ec = platform::create_dirs(runtime, 0755)) return fail(io_error(ec));
    const fs::path work = TRY(make_work_folder(runtime));
    struct WorkFolderGuard {
        fs::path path;
        ~WorkFolderGuard() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } work_guard{work};
    const fs::path prefix = work / "prefix";
    const fs::path user_rc = work / "user.npmrc";
    const fs::path global_rc = work / "global.npmrc";
    for (const auto& rc : {user_rc, global_rc}) {
        std::error_code ec;
        fs::resize_file(rc, 0, ec);  // truncates an existing one
        if (ec) {
            auto created = platform::create_new(rc, 0600);
            if (!created) return fail(io_error(created.error()));
        }
    }
    install::report(progress, "npm-install-npmjs");

    platform::ChildCommand c = platform::new_hidden_command(*npm.path);
    for (std::string a : {std::string("install"), std::string("--global"), std::string(kClaudePackage),
                          "--prefix=" + prefix.string(), "--registry=" + host.registry,
                          "--userconfig=" + user_rc.string(), "--globalconfig=" + global_rc.string(),
                          std::string("--ignore-scripts=false"), std::string("--strict-ssl=true"),
                          std::string("--no-audit"), std::string("--no-fund"), std::string("--fetch-retries=1"),
                          std::string("--fetch-timeout=45000"), std::string("--loglevel=error")})
        c.arg(std::move(a));
    c.working_folder = work;
    c.standard_input.kind = platform::StdioKind::null_device;
    const std::string npm_folder = install::path_folder(*npm.path, tools.style);
    c.replace_env(install::npm_tool_environment(install::environment_snapshot(tools),
                                                npm_folder.empty() ? std::nullopt : std::optional<std::string>(npm_folder),
                                                prefix.string(), tools));
    auto run = platform::run_command_with_limits(c, host.npm_limit);
    if (!run) return fail(ErrorCode::DOWNLOAD_FAILED, "Claude Code 安装未完成：" + run.error().message());
    if (run->status != 0) {
        // Redacted before it is cut, so that no part of a secret survives the cut.
        const std::string text = take_chars(redact_secrets(utf8_lossy(run->stderr_bytes)), 2000);
        return fail(ErrorCode::DOWNLOAD_FAILED,
                    "Claude Code npm 安装失败（" + install::exit_status_text(run->status) + "）：" + text);
    }
    const fs::path candidate = prefix / "node_modules" / std::string(kClaudePackage) / "bin" /
                               claude_program_name(tools.style);
    auto version = probe_claude_code_version(candidate.string(), tools);
    if (!version)
        return fail(ErrorCode::DOWNLOAD_FAILED, "官方 Claude Code 包下载完成，但原生程序未通过版本验证；现有配置未改动");
    TRY(place_new_binary(candidate, target));
    install::report(progress, "verified", 1, 1);
    return CodexInstallResult{target, *version, host.registry, std::nullopt};
}

}  // namespace kavex::agents
