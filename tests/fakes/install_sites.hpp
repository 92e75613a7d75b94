#pragma once
// The download sites of tool installations, faked on loopback over TLS with
// a CA made at start: a Node.js distribution mirror (index.json, one release
// folder with SHASUMS256.txt, the MSI package and the Linux archive) under
// /dist, and an
// npm-like registry (package documents with their dist-tags and versions)
// under /npm. Each answer can be replaced per path, for the faults tests need.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/scripted_server.hpp"
#include "fakes/skill_sites.hpp"

namespace kavex::fakes {

class FakeInstallSites {
public:
    // One server; `pki` lets several sites share one CA.
    explicit FakeInstallSites(std::optional<TestPki> pki = std::nullopt);

    // "https://127.0.0.1:PORT/dist", the mirror base address.
    [[nodiscard]] std::string mirror() const { return server_.origin() + "/dist"; }
    // "https://127.0.0.1:PORT/npm", the registry base address.
    [[nodiscard]] std::string registry() const { return server_.origin() + "/npm"; }
    [[nodiscard]] const TestPki& pki() const { return server_.pki(); }
    [[nodiscard]] ScriptedServer& server() { return server_; }

    // The release the mirror offers as its LTS ("22.12.0") and its package's bytes.
    void set_node_release(std::string version, std::string msi_bytes);
    [[nodiscard]] std::string node_version() const;
    [[nodiscard]] std::string msi_file_name() const;  // node-v<version>-x64.msi
    [[nodiscard]] std::string msi_sha256() const;     // lower-case hex

    // The Linux build: node-v<version>-linux-x64.tar.xz, by default the
    // archive of linux_node_items; set_linux_archive serves other bytes
    // (listed in SHASUMS256.txt with their own digest) from now on.
    [[nodiscard]] std::string linux_archive_name() const;
    [[nodiscard]] std::string linux_archive() const;
    [[nodiscard]] std::string linux_archive_sha256() const;
    void set_linux_archive(std::string bytes);

    // The next `times` requests for the Linux archive are cut off halfway
    // through its bytes (its full length announced), as a dropped connection does.
    void cut_linux_archive(int times);

    // The same sites from a second server whose certificate comes from a CA
    // of its own, which nobody trusts: "https://127.0.0.1:PORT/npm".
    [[nodiscard]] std::string untrusted_registry();

    // A package of the registry with its newest version (and the versions it has).
    void set_package(std::string name, std::string latest, std::vector<std::string> versions = {});

    // Answers this path (of the server, e.g. "/dist/index.json") so from now on.
    void override_path(std::string path, Reply reply);
    void clear_override(const std::string& path);

    // The paths requested so far, in order.
    [[nodiscard]] std::vector<std::string> requested_paths() const;

private:
    Reply answer(const RecordedRequest& request);
    std::string linux_archive_locked() const;

    mutable std::mutex mutex_;
    std::string version_ = "22.12.0";
    std::string msi_ = std::string(1024, 'M');
    std::optional<std::string> linux_archive_;
    struct Package {
        std::string latest;
        std::vector<std::string> versions;
    };
    std::map<std::string, Package> packages_;
    std::map<std::string, Reply> overrides_;
    int cuts_left_ = 0;
    // Last: they stop (and their threads with them) before the state they read goes away.
    ScriptedServer server_;
    std::unique_ptr<ScriptedServer> untrusted_;
};

// The entries of a small Linux build of Node.js under its top folder
// "node-v<version>-linux-x64": bin/node and bin/npm answer as the real ones
// do for an install. node gives its version and runs a script it is handed
// (npm's own, or a client's, which start "#!/usr/bin/env node") as a shell
// script; npm, the link to lib/node_modules/npm/bin/npm-cli.js as in the real
// build, gives its version and its global prefix (the Node.js folder) and
// installs "@openai/codex" (at the version named, else `codex_latest`) into
// the prefix given with --prefix=, or its own: the package's folder and the
// link bin/codex, a program that prints "codex-cli <version>". Every npm run
// adds a line to calls.log in the Node.js folder: its arguments, then "PATH="
// and the search path it ran with.
std::vector<ArchiveItem> linux_node_items(const std::string& version, const std::string& codex_latest);

// The registry's document of a package, as npm reads it.
std::string npm_package_document(const std::string& name, const std::string& latest,
                                 const std::vector<std::string>& versions, const std::string& registry);

}  // namespace kavex::fakes
