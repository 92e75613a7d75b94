#include "install/node_install.hpp"

#include "core/paths.hpp"
#include "core/semver.hpp"
#include "install/artifact_download.hpp"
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

async::Task<Result<NodeInstallResult>> install_node_lts(std::optional<std::uint64_t> min_major,
                                                        const InstallClient& client, const InstallSetup& setup,
                                                        const ProgressSink& progress) {
    const ToolHost& tools = setup.tools;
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
    if (auto elevated = require_elevation(setup); !elevated) co_return fail(std::move(elevated.error()));
    report(progress, "node-lts");

    auto lts = co_await resolve_node_lts(client, node_mirror_chain(setup));
    if (!lts) co_return fail(std::move(lts.error()));
    const std::string version = lts->version;
    const std::string file_name = node_msi_file_name(version);
    const fs::path package = runtime_dir() / "node-cache" / file_name;

    // The digest comes from the configured checksum sites, whichever mirror
    // then serves the package.
    std::optional<std::string> integrity;
    for (const auto& site : setup.endpoints.node_checksum_sites) {
        integrity = co_await fetch_node_shasums(client, site, version, file_name);
        if (integrity) break;
    }

    std::vector<std::string> failures;
    bool ready = false;
    for (const auto& mirror : node_mirror_chain(setup)) {
        if (!integrity) {
            failures.push_back(mirror + ": " + std::string(kDigestMissing));
            continue;
        }
        auto cached = [&package, &integrity]() -> std::optional<std::uint64_t> {
            auto info = platform::stat_follow(package);
            if (!info || info->kind != platform::FileKind::regular || !file_matches_integrity(package, *integrity))
                return std::nullopt;
            return info->size;
        };
        if (auto size = co_await blocking_section(client, cached)) {
            report(progress, "cache-verified", *size, *size);
            ready = true;
            break;
        }
        auto downloaded = co_await download_verified_artifact(client, mirror + "/v" + version + "/" + file_name, package,
                                                              *integrity, progress);
        if (downloaded) {
            ready = true;
            break;
        }
        failures.push_back(mirror + ": " + downloaded.error().message());
    }
    if (!ready) {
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
    NodeInstallResult result;
    result.ok = true;
    result.status = "installed";
    result.detail = "Node.js " + version + " MSI installed from the configured mirror chain";
    result.recheck_now = true;
    co_return result;
}

}  // namespace kavex::install
