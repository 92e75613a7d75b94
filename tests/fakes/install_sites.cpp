#include "fakes/install_sites.hpp"

#include <openssl/evp.h>

namespace kavex::fakes {

namespace {

std::string sha256_lower_hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    static const char* kDigits = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out.push_back(kDigits[digest[i] >> 4]);
        out.push_back(kDigits[digest[i] & 15]);
    }
    return out;
}

// "%40openai%2Fcodex", "@openai%2fcodex" and "@openai/codex" all name "@openai/codex".
std::string decode_package_name(std::string text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace

std::string npm_package_document(const std::string& name, const std::string& latest,
                                 const std::vector<std::string>& versions, const std::string& registry) {
    std::string doc = "{\"name\":" + json_str(name) + ",\"dist-tags\":{\"latest\":" + json_str(latest) +
                      "},\"versions\":{";
    for (std::size_t i = 0; i < versions.size(); ++i) {
        const std::string& v = versions[i];
        doc += (i ? "," : "") + json_str(v) + ":{\"name\":" + json_str(name) + ",\"version\":" + json_str(v) +
               ",\"dist\":{\"tarball\":" + json_str(registry + "/" + name + "/-/package-" + v + ".tgz") + "}}";
    }
    return doc + "}}";
}

FakeInstallSites::FakeInstallSites(std::optional<TestPki> pki)
    : server_(ScriptedServer::Options{true, std::move(pki)}) {
    server_.set_handler([this](const RecordedRequest& r) { return answer(r); });
}

void FakeInstallSites::set_node_release(std::string version, std::string msi_bytes) {
    std::lock_guard lock(mutex_);
    version_ = std::move(version);
    msi_ = std::move(msi_bytes);
}

std::string FakeInstallSites::node_version() const {
    std::lock_guard lock(mutex_);
    return version_;
}

std::string FakeInstallSites::msi_file_name() const { return "node-v" + node_version() + "-x64.msi"; }

std::string FakeInstallSites::msi_sha256() const {
    std::lock_guard lock(mutex_);
    return sha256_lower_hex(msi_);
}

void FakeInstallSites::set_package(std::string name, std::string latest, std::vector<std::string> versions) {
    std::lock_guard lock(mutex_);
    if (versions.empty()) versions.push_back(latest);
    packages_[std::move(name)] = Package{std::move(latest), std::move(versions)};
}

void FakeInstallSites::override_path(std::string path, Reply reply) {
    std::lock_guard lock(mutex_);
    overrides_.insert_or_assign(std::move(path), std::move(reply));
}

void FakeInstallSites::clear_override(const std::string& path) {
    std::lock_guard lock(mutex_);
    overrides_.erase(path);
}

std::vector<std::string> FakeInstallSites::requested_paths() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.target);
    return out;
}

Reply FakeInstallSites::answer(const RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    if (auto it = overrides_.find(request.target); it != overrides_.end()) return it->second;
    const std::string& path = request.target;
    const std::string release = "/dist/v" + version_;
    const std::string msi_name = "node-v" + version_ + "-x64.msi";
    if (path == "/dist/index.json") {
        // An older current release first, as the real index lists the newest first.
        return Reply::json(200, "[{\"version\":\"v23.4.0\",\"lts\":false},{\"version\":\"v" + version_ +
                                    "\",\"lts\":\"Jod\",\"files\":[\"win-x64-msi\"]},{\"version\":\"v20.18.1\",\"lts\":\"Iron\"}]");
    }
    if (path == release + "/SHASUMS256.txt")
        return Reply::text(200, sha256_lower_hex("other") + "  node-v" + version_ + "-x86.msi\n" + sha256_lower_hex(msi_) +
                                    "  " + msi_name + "\n");
    if (path == release + "/" + msi_name) return Reply::text(200, msi_, "application/octet-stream");
    if (path.rfind("/npm/", 0) == 0) {
        std::string name = decode_package_name(path.substr(5));
        if (auto it = packages_.find(name); it != packages_.end())
            return Reply::json(200, npm_package_document(name, it->second.latest, it->second.versions,
                                                         server_.origin() + "/npm"));
        return Reply::json(404, "{\"error\":\"Not found\"}");
    }
    return Reply::text(404, "not found");
}

}  // namespace kavex::fakes
