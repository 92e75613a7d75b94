#include "install/node_install.hpp"

#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/paths.hpp"
#include "core/semver.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "install/artifact_download.hpp"
#include "install/node_archive.hpp"
#include "install/node_release.hpp"
#include "install/tool_environment.hpp"
#include "platform/file.hpp"

namespace kavex::install {

namespace fs = std::filesystem;

namespace {

bool node_usable(const ToolProbe& node, std::optional<std::uint64_t> min_major) {
    if (!probe_usable(node)) return false;
    if (!min_major) return true;
    auto v = parse_semver(*node.version);
    return v && v->major >= *min_major;
}

}  // namespace

std::vector<std::string> node_mirror_chain(const InstallSetup& setup) {
    return mirror_chain(process_env_text(setup.tools, "CODEX_SETUP_NODE_MIRROR"), setup.endpoints.node_mirrors);
}

std::expected<platform::CommandOutput, std::error_code> run_hidden_program(const std::string& program,
                                                                           const std::vector<std::string>& arguments,
                                                                           std::chrono::nanoseconds limit) {
    platform::ChildCommand c;
    c.program = program;
    c.arguments = arguments;
    c.standard_input = platform::Stdio{platform::StdioKind::null_device};
    c.creation_flags = platform::kCreateNoWindow;
    return platform::run_command_with_limits(c, limit);
}

namespace {

struct MirrorFailure {
    std::string mirror;
    KavexError error;
};

// The package of `version` in the package cache, from the first mirror that
// serves it with the digest the checksum sites give: the cached file when it
// matches, else a verified download. The failure of each mirror tried, with
// its error, when none does.
async::Task<std::expected<void, std::vector<MirrorFailure>>> obtain_package(const InstallClient& client,
                                                                           const InstallSetup& setup,
                                                                           const std::string& version,
                                                                           const fs::path& package,
                                                                           const std::string& integrity,
                                                                           const ProgressSink& progress) {
    std::vector<MirrorFailure> failures;
    for (const auto& mirror : node_mirror_chain(setup)) {
        auto cached = [&package, &integrity]() -> std::optional<std::uint64_t> {
            auto info = platform::stat_follow(package);
            if (!info || info->kind != platform::FileKind::regular || !file_matches_integrity(package, integrity))
                return std::nullopt;
            return info->size;
        };
        if (auto size = co_await blocking_section(client, cached)) {
            report(progress, "cache-verified", *size, *size);
            co_return std::expected<void, std::vector<MirrorFailure>>{};
        }
        auto downloaded = co_await download_verified_artifact(
            client, mirror + "/v" + version + "/" + package.filename().string(), package, integrity, progress);
        if (downloaded) co_return std::expected<void, std::vector<MirrorFailure>>{};
        failures.push_back({mirror, std::move(downloaded.error())});
    }
    co_return std::unexpected(std::move(failures));
}

// The digest the configured checksum sites give for the file; none when no
// site answers with one.
async::Task<std::optional<std::string>> checksum_of(const InstallClient& client, const InstallSetup& setup,
                                                    const std::string& version, const std::string& file_name) {
    for (const auto& site : setup.endpoints.node_checksum_sites)
        if (auto integrity = co_await fetch_node_shasums(client, site, version, file_name)) co_return integrity;
    co_return std::nullopt;
}

// A site's host as the user knows it; the address itself when it has none.
std::string host_of(const std::string& address) {
    auto parsed = url::parse(address);
    return parsed && parsed->has_host() ? parsed->host() : address;
}

std::string hosts_of(const std::vector<std::string>& sites) {
    std::string out;
    for (const auto& s : sites) out += (out.empty() ? "" : "、") + host_of(s);
    return out;
}

constexpr std::string_view kChooseAnotherMirror =
    "请检查网络连接和代理设置后重试，也可以用环境变量 CODEX_SETUP_NODE_MIRROR 指定可用的 Node.js 下载源。";

// An archive this program downloads into the package cache, or a piece of
// one (its partial download, the copy kept while a download replaced it):
// node-v<version>-linux-x64.tar.xz, .tar.part or .tar.previous, of any version.
bool own_cached_archive(std::string_view name) {
    constexpr std::string_view lead = "node-v", tail = "-linux-x64.tar.";
    const std::size_t at = name.rfind(tail);
    if (!name.starts_with(lead) || at == std::string_view::npos || at < lead.size()) return false;
    const std::string_view kind = name.substr(at + tail.size());
    return (kind == "xz" || kind == "part" || kind == "previous") &&
           parse_semver(name.substr(lead.size(), at - lead.size())).has_value();
}

// Unpacked, an archive has served: it would only hold disk space (and stay
// behind when the program goes), and so would one an earlier version left for
// another version; a later install fetches afresh. Only the program's own
// archives go, never through a link; the folder goes when nothing else is in it.
void drop_cached_archives(const fs::path& cache) {
    auto folder = platform::stat_nofollow(cache);
    if (!folder || folder->kind != platform::FileKind::directory) return;
    std::vector<fs::path> archives;
    std::error_code ec;
    for (fs::directory_iterator it(cache, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path entry = it->path();
        auto info = platform::stat_nofollow(entry);
        if (info && info->kind == platform::FileKind::regular && own_cached_archive(entry.filename().string()))
            archives.push_back(entry);
    }
    for (const fs::path& archive : archives) (void)platform::remove_file(archive);
    fs::remove(cache, ec);
}

NodeInstallResult installed_result(std::string detail) {
    NodeInstallResult result;
    result.ok = true;
    result.status = "installed";
    result.detail = std::move(detail);
    result.recheck_now = true;
    return result;
}

// The Windows Installer road: elevated, the MSI package run silently.
async::Task<Result<NodeInstallResult>> install_node_msi(const InstallClient& client, const InstallSetup& setup,
                                                        const ProgressSink& progress) {
    if (auto elevated = require_elevation(setup); !elevated) co_return fail(std::move(elevated.error()));
    report(progress, "node-lts");

    auto lts = co_await resolve_node_lts(client, node_mirror_chain(setup));
    if (!lts) co_return fail(std::move(lts.error()));
    const std::string version = lts->version;
    const std::string file_name = node_msi_file_name(version);
    const fs::path package = runtime_dir() / "node-cache" / file_name;

    // The digest comes from the configured checksum sites, whichever mirror
    // then serves the package.
    const std::optional<std::string> integrity = co_await checksum_of(client, setup, version, file_name);
    std::vector<std::string> failures;
    if (!integrity) {
        for (const auto& mirror : node_mirror_chain(setup)) failures.push_back(mirror + ": " + std::string(kDigestMissing));
    } else if (auto got = co_await obtain_package(client, setup, version, package, *integrity, progress); !got) {
        for (const auto& f : got.error()) failures.push_back(f.mirror + ": " + f.error.message());
    }
    if (!failures.empty()) {
        std::string message = "all Node.js mirrors failed: ";
        for (std::size_t i = 0; i < failures.size(); ++i) message += (i ? "; " : "") + failures[i];
        co_return fail(ErrorCode::DOWNLOAD_FAILED, std::move(message));
    }

    if (setup.package_checked) setup.package_checked(package);
    // The package cache is the user's: the installer runs from a copy that
    // only this process can change, checked once more where it lies.
    auto staging = [&package, &integrity] {
        return stage_verified_artifact(package, *integrity, platform::temp_folder());
    };
    auto staged = co_await blocking_section(client, staging);
    if (!staged) co_return fail(std::move(staged.error()));
    const std::chrono::nanoseconds msi_limit = setup.msi_limit;
    auto run_msi = [&staged, msi_limit] {
        return run_hidden_program("msiexec.exe", {"/i", staged->file.string(), "/qn", "/norestart"}, msi_limit);
    };
    auto ran = co_await blocking_section(client, run_msi);
    if (!ran) co_return fail(ErrorCode::NODE_INSTALL_REQUIRED, "Node.js MSI failed: " + ran.error().message());
    if (!msi_succeeded(ran->status))
        co_return fail(ErrorCode::NODE_INSTALL_REQUIRED, "Node.js MSI failed with " + exit_status_text(ran->status));
    report(progress, "node-installed", 1, 1);
    co_return installed_result("Node.js " + version + " MSI installed from the configured mirror chain");
}

// The Linux road: the official archive unpacked into the user's tools
// folder, no administrator asked.
async::Task<Result<NodeInstallResult>> install_node_archive(const InstallClient& client, const InstallSetup& setup,
                                                            const ProgressSink& progress) {
    // Another user's tools folder is no place for this process to write in.
    if (setup.for_another_user)
        co_return fail(ErrorCode::NODE_INSTALL_REQUIRED,
                       "Node.js 需要安装到当前用户自己的工具文件夹，请直接从助手安装，无需管理员授权。");
    report(progress, "node-lts");
    auto lts = co_await choose_node_lts(client, node_mirror_chain(setup));
    if (!lts) {
        std::string reasons;
        for (const auto& f : lts.error()) reasons += (reasons.empty() ? "" : "; ") + f;
        co_return fail(ErrorCode::DOWNLOAD_FAILED, "无法从 Node.js 下载源（" + hosts_of(node_mirror_chain(setup)) +
                                                       "）取得版本列表，没有安装任何内容。" +
                                                       std::string(kChooseAnotherMirror) + raw_detail_tail(reasons));
    }
    const std::string version = lts->version;
    const std::string file_name = node_linux_archive_name(version);
    const fs::path package = runtime_dir() / "node-cache" / file_name;

    const std::optional<std::string> integrity = co_await checksum_of(client, setup, version, file_name);
    if (!integrity)
        co_return fail(ErrorCode::DOWNLOAD_FAILED,
                       "无法从校验站点（" + hosts_of(setup.endpoints.node_checksum_sites) + "）取得 " + file_name +
                           " 的 SHA-256 校验值，没有下载或安装任何内容。请检查网络连接和代理设置后重试。");
    if (auto got = co_await obtain_package(client, setup, version, package, *integrity, progress); !got) {
        // Each mirror's failure in words; the transfer's own English goes
        // last, where the window keeps it among the details.
        std::string reasons, raw;
        bool mismatch = false;
        for (const auto& f : got.error()) {
            const bool bad_digest = f.error.code() == ErrorCode::CHECKSUM_MISMATCH;
            mismatch = mismatch || bad_digest;
            reasons += (reasons.empty() ? "" : "；") + host_of(f.mirror) + "：" + download_failure_words(f.error);
            if (!bad_digest) raw += (raw.empty() ? "" : "; ") + host_of(f.mirror) + ": " + f.error.message();
        }
        co_return fail(mismatch ? ErrorCode::CHECKSUM_MISMATCH : ErrorCode::DOWNLOAD_FAILED,
                       "没有一个 Node.js 下载源提供了通过 SHA-256 校验（校验值来自 " +
                           hosts_of(setup.endpoints.node_checksum_sites) + "）的 " + file_name +
                           "，没有安装任何内容。" + std::string(kChooseAnotherMirror) + "各下载源：" + reasons + "。" +
                           raw_detail_tail(raw));
    }

    if (setup.package_checked) setup.package_checked(package);
    // Unpacked from a copy only this process can change, checked once more there.
    auto staging = [&package, &integrity] {
        return stage_verified_artifact(package, *integrity, platform::temp_folder());
    };
    auto staged = co_await blocking_section(client, staging);
    if (!staged) co_return fail(std::move(staged.error()));
    report(progress, "node-unpack");
    const fs::path tools = setup.tools_folder;
    auto place = [&staged, &version, &tools, &setup] {
        return place_node_archive(staged->file, version, tools, setup.unpack_step);
    };
    auto placed = co_await blocking_section(client, place);
    if (!placed) co_return fail(std::move(placed.error()));
    auto drop_cache = [&package] {
        drop_cached_archives(package.parent_path());
        return true;
    };
    (void)co_await blocking_section(client, drop_cache);
    report(progress, "node-installed", 1, 1);
    NodeInstallResult result = installed_result("Node.js " + version + " 已安装到 " + placed->string());
    result.node_path = tools / "bin" / "node";
    co_return result;
}

}  // namespace

bool windows_installer_available(const ToolHost& tools) {
    platform::ChildCommand c;
    c.program = "msiexec.exe";
    c.set_env("PATH", tool_process_environment(tools));
    return platform::resolve_program(c).has_value();
}

async::Task<Result<NodeInstallResult>> install_node_lts(std::optional<std::uint64_t> min_major,
                                                        const InstallClient& client, const InstallSetup& setup,
                                                        const ProgressSink& progress) {
    const ToolHost& tools = setup.tools;
    if (!setup.for_another_user) {
        // What a killed unpacking left goes (or is finished) first, whatever this run then does.
        auto leftovers = [&setup] {
            mend_unpacked_node(setup.tools_folder);
            return true;
        };
        (void)co_await blocking_section(client, leftovers);
    }
    auto probe_both = [&tools, min_major] {
        ToolProbe node = probe_node(tools);
        if (!node_usable(node, min_major)) return false;
        return probe_usable(probe_npm(tools));
    };
    if (co_await blocking_section(client, probe_both)) {
        auto probe_again = [&tools] { return probe_node(tools); };
        ToolProbe last = co_await blocking_section(client, probe_again);
        NodeInstallResult result;
        result.ok = true;
        result.status = "already-installed";
        result.detail = "Node.js and npm are already usable";
        if (last.path) result.node_path = fs::path(*last.path);
        co_return result;
    }
    auto windows = [&tools] { return windows_installer_available(tools); };
    if (co_await blocking_section(client, windows)) co_return co_await install_node_msi(client, setup, progress);
    co_return co_await install_node_archive(client, setup, progress);
}

}  // namespace kavex::install
