#pragma once
// The download sites of tool installations, faked on loopback over TLS with
// a CA made at start: a Node.js distribution mirror (index.json, one release
// folder with SHASUMS256.txt and the MSI package) under /dist, and an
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

    // A package of the registry with its newest version (and the versions it has).
    void set_package(std::string name, std::string latest, std::vector<std::string> versions = {});

    // Answers this path (of the server, e.g. "/dist/index.json") so from now on.
    void override_path(std::string path, Reply reply);
    void clear_override(const std::string& path);

    // The paths requested so far, in order.
    [[nodiscard]] std::vector<std::string> requested_paths() const;

private:
    Reply answer(const RecordedRequest& request);

    mutable std::mutex mutex_;
    std::string version_ = "22.12.0";
    std::string msi_ = std::string(1024, 'M');
    struct Package {
        std::string latest;
        std::vector<std::string> versions;
    };
    std::map<std::string, Package> packages_;
    std::map<std::string, Reply> overrides_;
    // Last: it stops (and its thread with it) before the state it reads goes away.
    ScriptedServer server_;
};

// The registry's document of a package, as npm reads it.
std::string npm_package_document(const std::string& name, const std::string& latest,
                                 const std::vector<std::string>& versions, const std::string& registry);

}  // namespace kavex::fakes
