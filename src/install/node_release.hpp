#pragma once
// Where the Node.js package comes from: a chain of mirror addresses (the
// user's override first, then the configured mirrors), the first mirror's
// release index that names an LTS release, the package's file name, and the
// SHA-256 a checksum list publishes for it.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/error.hpp"
#include "install/https_fetch.hpp"

namespace kavex::install {

// The mirror address rule: trimmed, free of control characters, an https URL
// with a host and without user name, password, query or fragment; the trimmed
// text as written, trailing "/" removed. None when the text breaks the rule.
std::optional<std::string> normalize_mirror_url(std::string_view text);

// The override's valid pieces (split at ",", each once), then the built-in
// addresses not already listed. Also the rule of the npm registry list.
std::vector<std::string> mirror_chain(const std::optional<std::string>& override_value,
                                      const std::vector<std::string>& builtin);

// The first entry of a release index (a JSON array of objects with a text
// "version" and any "lts") that is an LTS release with a semantic version;
// its version without leading "v"s. None when the index does not read or
// names none.
std::optional<std::string> latest_lts_version(std::string_view index_bytes);

struct LtsChoice {
    std::string version;  // without a leading "v"
    std::string mirror;
};

// The first mirror of the chain whose index names an LTS release; when every
// one fails, DOWNLOAD_FAILED "unable to resolve Node.js LTS: " and each
// mirror's failure, joined by "; ".
async::Task<Result<LtsChoice>> resolve_node_lts(const InstallClient& client, std::vector<std::string> chain);
// The same, giving each mirror's failure ("<mirror>: <reason>") when all fail.
async::Task<std::expected<LtsChoice, std::vector<std::string>>> choose_node_lts(const InstallClient& client,
                                                                               std::vector<std::string> chain);

// "sha256hex-" and the digest that the mirror's SHASUMS256.txt of the release
// gives for the file; none on any failure or when no line matches.
async::Task<std::optional<std::string>> fetch_node_shasums(const InstallClient& client, std::string mirror,
                                                           std::string version, std::string file_name);
// The SHASUMS256.txt line rule on its own.
std::optional<std::string> find_shasum(std::string_view list, std::string_view file_name);

// "node-v" + version (leading "v"s removed) + "-x64.msi".
std::string node_msi_file_name(std::string_view version);
// The official Linux build: "node-v" + version + "-linux-x64", its one top
// folder, and that + ".tar.xz", the file published beside the MSI package.
std::string node_linux_folder_name(std::string_view version);
std::string node_linux_archive_name(std::string_view version);

}  // namespace kavex::install
