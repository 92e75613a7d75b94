#pragma once
// Node.js where the system has no Windows Installer: the official Linux build
// unpacked into the user's own tools folder (user_tools_dir), which nobody
// needs administrator rights for. The folder holds each unpacked version
// ("node-v<version>-linux-x64"), the link "node" to the current one, which a
// later version replaces in one rename, and "bin" with the links node, npm
// and npx into it; npm's global installs go into the tools folder itself
// (lib/node_modules, bin), so they outlive a change of version. A version
// is unpacked into a work folder beside the others and moved into place only
// once all of it is there and checked; the work folders of a killed install
// carry their writer's mark and go at the next install.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kavex::install {

// Unpacks the (verified) archive of `version` into `tools` and makes it the
// current Node.js; gives the version's folder. An archive that would put
// anything outside its folder is refused (CHECKSUM_MISMATCH for one that
// cannot be read, CONFIG_AMBIGUOUS for one that breaks the rules, in
// Chinese), and nothing of it stays. `before_step` runs before every change
// to the file system.
Result<std::filesystem::path> place_node_archive(const std::filesystem::path& archive, std::string_view version,
                                                 const std::filesystem::path& tools,
                                                 const std::function<void()>& before_step = {});

// Removes what killed installs left in the tools folder (their work folders),
// and makes the links in bin of a version that a killed install had already
// made current, so that no half install is taken for a whole one.
// `before_step` as for place_node_archive.
void mend_unpacked_node(const std::filesystem::path& tools, const std::function<void()>& before_step = {});

// The folder's current Node.js version folder (where the "node" link points);
// none when there is none.
std::optional<std::filesystem::path> current_node_folder(const std::filesystem::path& tools);

}  // namespace kavex::install
