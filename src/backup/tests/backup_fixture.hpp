/*
 * Builds inputs for the backup tests: a ready-made archive, and a simulated installation whose
 * settings, vault and resource libraries lie in real files. A Machine keeps its files under a root
 * folder, for which a TempFolder can supply a disposable one that has to live as long as the files
 * are needed. The add methods write through to disk at once, and snapshot turns the result into a
 * map, so that two states can be compared as a whole.
 */
#pragma once
// Small archives and data folders for the backup tests.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "backup/archive.hpp"
#include "core/base64.hpp"
#include "core/json/reader.hpp"

namespace kavex::backup::fx {

// Derives most values from the id, so p1 yields the model model-p1 and the handle
// local-provider-key-p1, and two providers are easy to tell apart. The masked key is fixed text
// and is not computed from a key.
inline settings::LocalProvider provider_profile(std::string id, std::string agent = "codex") {
    settings::LocalProvider p;
    p.id = id;
    p.revision = "r1";
    p.agent = std::move(agent);
    p.name = "Provider " + id;
    p.base_url = "https://" + id + ".example/v1";
    p.model = "model-" + id;
    p.masked_key = "sk-abc…wxyz";
    p.vault_handle = "local-provider-key-" + id;
    return p;
}

// Maps success to ok, so that one string comparison covers the accepted and the refused rows of a
// table.
inline std::string message_of(const Status& s) { return s ? "ok" : s.error().message(); }
template <class T>
std::string message_of(const Result<T>& r) {
    return r ? "ok" : r.error().message();
}

inline json::Value json_of(std::string_view text) { return json::parse_json_value(text).value(); }

// An archive every rule accepts: one provider, one gateway, empty libraries and one skill.
inline Archive valid_archive() {
    Archive a;
    a.created_at = "2026-12-15T16:20:05.123+00:00";
    a.providers["p1"] = BackupProvider{provider_profile("p1"), SecretString("sk-test-0123456789")};
    a.gateways["g1"] = settings::ProviderGateway{"g1", "r1", "Gateway", {{"codex", "p1"}}};
    a.stores["mcp/servers.json"] = json_of(R"({"servers":{}})");
    a.stores["prompt-library/prompts.json"] = json_of(R"({"prompts":{}})");
    a.stores["project-library/projects.json"] = json_of(R"({"projects":{}})");
    a.skills["demo"] = {{"SKILL.md", base64_encode("# demo\n")}, {"scripts/run.sh", base64_encode("echo hi\n")}};
    return a;
}

// A fresh folder under the system's temp folder, removed with everything in it.
class TempFolder {
public:
    TempFolder() {
        // mkdtemp replaces the six X in the buffer it is given, hence a writable string of its
        // own.
        std::string tmpl = (std::filesystem::temp_directory_path() / "kavex-backup-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempFolder() {
        std::error_code ec;
        // The overload with an error code does not report a failed removal by an exception, which
        // in a destructor would end the test program.
        std::filesystem::remove_all(path_, ec);
    }
    // A copy would remove the folder while the other object still uses it.
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

private:
    std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& p, std::string_view text) {
    std::filesystem::create_directories(p.parent_path());
    // The temporary stream is closed at the end of the statement, so a read that follows finds the
    // bytes in the file.
    std::ofstream(p, std::ios::binary) << text;
}

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace kavex::backup::fx

#include "core/digest.hpp"
#include "core/vault.hpp"
#include "resources/library_records.hpp"
#include "resources/mcp_formats.hpp"
#include "settings/settings_records.hpp"

namespace kavex::backup::fx {

inline constexpr const char* kIssuer = "https://login.relay.example";
inline constexpr const char* kPassword = "correct horse battery";

// One "machine": a data folder with its settings (held in memory and in
// settings.json, as the App holds them), its vault file and its resources.
class Machine {
public:
    explicit Machine(const std::filesystem::path& root)
        : root_(root), data_(root / "data"), vault_(root / "vault.json", nullptr) {
        // The vault file lies beside the data folder, not in it, so a walk of the data folder does
        // not meet it.
        std::filesystem::create_directories(data_);
        settings.issuer = kIssuer;
        settings.language = "zh-CN";
        save_settings();
    }
    [[nodiscard]] const std::filesystem::path& data() const { return data_; }
    [[nodiscard]] const Vault& vault() const { return vault_; }

    // The settings member is public; a test that changes it directly calls this to bring
    // settings.json into line.
    void save_settings() const { write_file(data_ / "settings.json", settings::settings_to_pretty_json(settings)); }

    // A provider bound to the platform of kIssuer, its key in the vault.
    settings::LocalProvider& add_provider(const std::string& id, const std::string& agent = "codex") {
        settings::LocalProvider p = provider_profile(id, agent);
        settings::PlatformBinding binding;
        binding.issuer = kIssuer;
        binding.line_base_url = "https://relay.example";
        p.platform = binding;
        EXPECT_TRUE(vault_put(vault_, p.vault_handle, key_of(id)));
        // The reference returned below points at the stored entry, but the file is written before
        // the caller gets it: an edit made through it needs another save_settings.
        auto& stored = settings.local_providers[id] = p;
        save_settings();
        return stored;
    }
    static std::string key_of(const std::string& id) { return "sk-" + id + "-0123456789abcdef"; }

    void add_gateway(const std::string& id, std::map<std::string, std::string> profiles) {
        settings.provider_gateways[id] = settings::ProviderGateway{id, "r1", "Gateway " + id, std::move(profiles)};
        save_settings();
    }

    void add_mcp(const std::string& client, const std::string& name, std::string_view server_json) {
        resources::McpStore store = read_store<resources::McpStore>("mcp/servers.json");
        resources::ManagedServer s{name, client, json_of(server_json), {{client, true}}, ""};
        s.revision = resources::mcp_spec_revision(s.definition);
        // Keyed by client and name, codex and files giving codex:files, so adding the same pair
        // again replaces the record.
        store.servers[client + ":" + name] = s;
        write_file(data_ / "mcp/servers.json", json::to_pretty(store).value());
    }
    void add_prompt(const std::string& client, const std::string& id, const std::string& content) {
        auto store = read_store<resources::PromptStore>("prompt-library/prompts.json");
        resources::PromptRecord r{id, client, "Prompt " + id, "", content, false, sha256_hex(content)};
        store.prompts[client + ":" + id] = r;
        write_file(data_ / "prompt-library/prompts.json", json::to_pretty(store).value());
    }
    void add_project(const std::string& path, const std::string& name) {
        auto store = read_store<resources::ProjectStore>("project-library/projects.json");
        // The digest of the path is the identity: adding one path twice leaves a single project,
        // with the later name.
        const std::string id = sha256_hex(path);
        store.projects[id] = resources::ProjectRecord{id, name, path, std::nullopt};
        write_file(data_ / "project-library/projects.json", json::to_pretty(store).value());
    }
    void add_skill(const std::string& name, const std::map<std::string, std::string>& files) {
        for (const auto& [path, content] : files) write_file(data_ / "skill-library/installed" / name / path, content);
    }

    // Every file under the data folder with its bytes, every skill folder,
    // and the vault's entries. (The folders a restore creates for the
    // libraries and the installed-skills folder itself may stay behind empty.)
    [[nodiscard]] std::map<std::string, std::string> snapshot() const {
        std::map<std::string, std::string> out;
        for (const auto& e : std::filesystem::recursive_directory_iterator(data_)) {
            const std::string rel = e.path().lexically_relative(data_).generic_string();
            if (!e.is_directory())
                out[rel] = read_file(e.path());
            else if (rel.starts_with("skill-library/installed/"))
                out[rel] = "<dir>";
        }
        // The prefix keeps vault entries apart from file paths in the one map.
        for (const auto& [handle, secret] : parse_vault_file(read_file(root_ / "vault.json")).secrets)
            out["<vault> " + handle] = secret.str();
        return out;
    }

    settings::Settings settings;

private:
    template <class Store>
    Store read_store(const std::string& rel) const {
        const auto path = data_ / rel;
        // A library that was never written reads as an empty store, so the first add creates the
        // file; text that does not parse makes value() throw.
        if (!std::filesystem::exists(path)) return Store{};
        return json::parse_text<Store>(read_file(path)).value();
    }

    std::filesystem::path root_;
    std::filesystem::path data_;
    Vault vault_;
};

}  // namespace kavex::backup::fx
