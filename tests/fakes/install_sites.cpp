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

constexpr const char* kFakeNode = R"sh(#!/bin/sh
# node for tests: its version; a script it is handed runs as a shell script.
# The system's programs come after what the search path held.
PATH="$PATH:/usr/bin:/bin"
case "$1" in
  --version|-v) echo "v@VERSION@"; exit 0 ;;
esac
script=$(readlink -f "$1") || exit 9
shift
exec /bin/sh "$script" "$@"
)sh";

constexpr const char* kFakeNpm = R"sh(#!/usr/bin/env node
# npm for tests: run by the node beside it, which must come first on PATH.
here=$(cd "${0%/*}" && pwd -P)
own=$(cd "$here/../../../.." && pwd -P)
echo "$* PATH=$PATH" >> "$own/calls.log"
case "$1" in
  --version|-v) echo "10.9.2"; exit 0 ;;
  config) if [ "$2" = get ] && [ "$3" = prefix ]; then echo "$own"; exit 0; fi; exit 1 ;;
  view) echo "\"@CODEX@\""; exit 0 ;;
  install) ;;
  *) echo "npm error unknown command $1" >&2; exit 1 ;;
esac
prefix="$own"
version="@CODEX@"
found=""
for a in "$@"; do
  case "$a" in
    --prefix=*) prefix="${a#--prefix=}" ;;
    @openai/codex) found=1 ;;
    @openai/codex@*) found=1; version="${a#@openai/codex@}" ;;
  esac
done
if [ -z "$found" ]; then echo "npm error 404 Not Found" >&2; exit 1; fi
package="$prefix/lib/node_modules/@openai/codex"
mkdir -p "$package/bin" "$prefix/bin" || exit 1
printf '{"name":"@openai/codex","version":"%s"}\n' "$version" > "$package/package.json"
printf '#!/usr/bin/env node\necho "codex-cli %s"\n' "$version" > "$package/bin/codex.js"
chmod 755 "$package/bin/codex.js"
ln -sfn ../lib/node_modules/@openai/codex/bin/codex.js "$prefix/bin/codex"
echo "added 1 package in 1s"
)sh";

std::string filled(std::string text, const std::string& version, const std::string& codex) {
    for (auto [from, to] : {std::pair<std::string, std::string>{"@VERSION@", version}, {"@CODEX@", codex}})
        for (auto at = text.find(from); at != std::string::npos; at = text.find(from)) text.replace(at, from.size(), to);
    return text;
}

}  // namespace

std::vector<ArchiveItem> linux_node_items(const std::string& version, const std::string& codex_latest) {
    const std::string top = "node-v" + version + "-linux-x64";
    return {
        ArchiveItem::dir(top),
        ArchiveItem::dir(top + "/bin"),
        ArchiveItem::program(top + "/bin/node", filled(kFakeNode, version, codex_latest)),
        ArchiveItem::symlink(top + "/bin/npm", "../lib/node_modules/npm/bin/npm-cli.js"),
        ArchiveItem::symlink(top + "/bin/npx", "../lib/node_modules/npm/bin/npx-cli.js"),
        ArchiveItem::dir(top + "/include/node"),
        ArchiveItem::file(top + "/include/node/node_version.h", "#define NODE_VERSION \"v" + version + "\"\n"),
        ArchiveItem::program(top + "/lib/node_modules/npm/bin/npm-cli.js", filled(kFakeNpm, version, codex_latest)),
        ArchiveItem::program(top + "/lib/node_modules/npm/bin/npx-cli.js", "#!/usr/bin/env node\nexit 1\n"),
        ArchiveItem::file(top + "/lib/node_modules/npm/package.json", R"({"name":"npm","version":"10.9.2"})"),
        ArchiveItem::file(top + "/LICENSE", "MIT\n"),
    };
}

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

std::string FakeInstallSites::linux_archive_name() const { return "node-v" + node_version() + "-linux-x64.tar.xz"; }

std::string FakeInstallSites::linux_archive() const {
    std::lock_guard lock(mutex_);
    return linux_archive_locked();
}

std::string FakeInstallSites::linux_archive_sha256() const { return sha256_lower_hex(linux_archive()); }

void FakeInstallSites::set_linux_archive(std::string bytes) {
    std::lock_guard lock(mutex_);
    linux_archive_ = std::move(bytes);
}

std::string FakeInstallSites::linux_archive_locked() const {
    if (linux_archive_) return *linux_archive_;
    auto codex = packages_.find("@openai/codex");
    return build_tar_xz(linux_node_items(version_, codex == packages_.end() ? "0.153.4" : codex->second.latest));
}

void FakeInstallSites::cut_linux_archive(int times) {
    std::lock_guard lock(mutex_);
    cuts_left_ = times;
}

std::string FakeInstallSites::untrusted_registry() {
    if (!untrusted_) {
        untrusted_ = std::make_unique<ScriptedServer>(ScriptedServer::Options{true, std::nullopt});
        untrusted_->set_handler([this](const RecordedRequest& r) { return answer(r); });
    }
    return untrusted_->origin() + "/npm";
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
    const std::string linux_name = "node-v" + version_ + "-linux-x64.tar.xz";
    if (path == "/dist/index.json") {
        // An older current release first, as the real index lists the newest first.
        return Reply::json(200, "[{\"version\":\"v23.4.0\",\"lts\":false},{\"version\":\"v" + version_ +
                                    "\",\"lts\":\"Jod\",\"files\":[\"win-x64-msi\"]},{\"version\":\"v20.18.1\",\"lts\":\"Iron\"}]");
    }
    if (path == release + "/SHASUMS256.txt")
        return Reply::text(200, sha256_lower_hex("other") + "  node-v" + version_ + "-x86.msi\n" + sha256_lower_hex(msi_) +
                                    "  " + msi_name + "\n" + sha256_lower_hex(linux_archive_locked()) + "  " +
                                    linux_name + "\n");
    if (path == release + "/" + msi_name) return Reply::text(200, msi_, "application/octet-stream");
    if (path == release + "/" + linux_name) {
        Reply r = Reply::text(200, linux_archive_locked(), "application/x-xz");
        if (cuts_left_ > 0) {
            --cuts_left_;
            r.drop_after = linux_archive_locked().size() / 2;
        }
        return r;
    }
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
