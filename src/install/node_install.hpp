#pragma once
// Making sure Node.js and npm are usable: when they are, nothing happens;
// otherwise the current LTS package is resolved through the mirror chain,
// taken from the package cache when it matches or downloaded and verified,
// and run through the Windows Installer (msiexec.exe) silently where the
// system has one, with administrator rights; elsewhere it is the official
// Linux archive, unpacked into the user's own tools folder (node_archive.hpp)
// without them.
//
// The digest a package must match comes from the checksum lists of the
// configured mirrors only; a mirror named in CODEX_SETUP_NODE_MIRROR may
// serve the package and the release index, never its digest.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/error.hpp"
#include "install/https_fetch.hpp"
#include "install/install_setup.hpp"
#include "install/progress.hpp"
#include "install/results.hpp"
#include "platform/process.hpp"

namespace kavex::install {

// min_major: Node.js counts as usable only from this major version on.
async::Task<Result<NodeInstallResult>> install_node_lts(std::optional<std::uint64_t> min_major,
                                                        const InstallClient& client, const InstallSetup& setup,
                                                        const ProgressSink& progress);

// Whether the Windows Installer (msiexec.exe) is found where the tools are
// looked for: the package form of Node.js this system installs (blocking).
bool windows_installer_available(const ToolHost& tools);

// The Windows Installer's success: 0, or 3010 (a restart is needed).
inline bool msi_succeeded(std::uint32_t status) { return status == 0 || status == 3010; }

// Runs a program named without a folder, found as the system finds it, with
// no input, output captured, this process's environment and folder.
std::expected<platform::CommandOutput, std::error_code> run_hidden_program(const std::string& program,
                                                                           const std::vector<std::string>& arguments,
                                                                           std::chrono::nanoseconds limit);

// The mirror chain of the Node.js package: CODEX_SETUP_NODE_MIRROR's entries,
// then the configured mirrors.
std::vector<std::string> node_mirror_chain(const InstallSetup& setup);

}  // namespace kavex::install
