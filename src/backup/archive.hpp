#pragma once
// The encrypted resource backup file (the envelope) and the archive inside it.
// All three records refuse unknown keys.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/error.hpp"
#include "core/json/codec.hpp"
#include "core/json/reader.hpp"
#include "core/json/wipe.hpp"
#include "core/secret.hpp"
#include "core/time.hpp"
#include "core/vault.hpp"
#include "settings/settings_records.hpp"

namespace kavex::backup {

// A text member of a JSON document read where it stands in the document's
// text: where it begins there, and a view of it, or (written with escapes,
// which make it longer than the text it stands for) the text itself.
struct InputText {
    std::size_t begin = 0;
    std::string_view plain;
    std::optional<std::string> escaped;

    [[nodiscard]] std::string_view text() const { return escaped ? std::string_view(*escaped) : plain; }
};

}  // namespace kavex::backup

namespace kavex::json {

template <>
struct Codec<backup::InputText> {
    static constexpr std::string_view wanted() { return "a string"; }
    static Expected<backup::InputText> read(Reader& r) {
        int b = r.skip_ws();
        if (b < 0) return std::unexpected(eof_value(r));
        if (b != '"') return std::unexpected(r.invalid_type(wanted()));
        backup::InputText out;
        out.begin = r.index() + 1;
        const std::string_view text = TRY(r.read_str());
        // Without escapes the reader's view is the input itself.
        if (text.size() == r.index() - 1 - out.begin) out.plain = text;
        else out.escaped = std::string(text);
        return out;
    }
    // A value's text has no input to stand in: it is held as its own.
    static Expected<backup::InputText> from_value(const Value& v) {
        if (auto* s = v.if_string()) return backup::InputText{0, {}, std::string(*s)};
        return std::unexpected(value_invalid_type(v, wanted()));
    }
    template <class W>
    static void write(W& w, const backup::InputText& t) {
        w.string(t.text());
    }
};

}  // namespace kavex::json

namespace kavex::backup {

// The backup file. `Ciphertext` holds the ciphertext's base64: its own
// string, or, for a file opened where its text stands, an InputText of it.
template <class Ciphertext>
struct BasicEnvelope {
    std::string format;  // "kavex-resource-backup"
    std::uint32_t version = 1;
    std::string kdf;  // "PBKDF2-SHA256/AES-256-GCM"
    std::uint32_t iterations = 0;
    std::string salt;        // base64 of 16 bytes
    std::string nonce;       // base64 of 12 bytes
    Ciphertext ciphertext;   // base64 of the encrypted archive and its tag

    static auto json_record() {
        using E = BasicEnvelope;
        return json::record<E>("Envelope", json::strict, json::field("format", &E::format),
                               json::field("version", &E::version), json::field("kdf", &E::kdf),
                               json::field("iterations", &E::iterations), json::field("salt", &E::salt),
                               json::field("nonce", &E::nonce), json::field("ciphertext", &E::ciphertext));
    }
    friend bool operator==(const BasicEnvelope&, const BasicEnvelope&) = default;
};

using BackupEnvelope = BasicEnvelope<std::string>;
using EnvelopeInPlace = BasicEnvelope<InputText>;

// A local provider with its key in clear; it exists only inside the encrypted archive.
struct BackupProvider {
    settings::LocalProvider profile;
    SecretString key;

    static auto json_record() {
        return json::record<BackupProvider>("Provider", json::strict,
                                            json::field("profile", &BackupProvider::profile),
                                            json::field("key", &BackupProvider::key));
    }
    friend bool operator==(const BackupProvider&, const BackupProvider&) = default;
};

// The plaintext of a backup. `Content` holds a skill file's base64: its own
// string, or, in an archive read only to be checked, an InputText of the
// archive's text, which then must outlive it. Whatever it held is overwritten
// with zero bytes when it goes: provider keys, library documents (which may
// hold an MCP server's secrets) and skill contents.
template <class Content>
struct BasicArchive {
    std::uint32_t version = 1;
    std::string created_at;
    std::map<std::string, BackupProvider> providers;
    std::map<std::string, settings::ProviderGateway> gateways;
    std::map<std::string, json::Value> stores;  // library file path -> its JSON as read
    std::map<std::string, std::map<std::string, Content>> skills;  // skill -> file path -> base64
    std::set<std::string> executable;

    static auto json_record() {
        using A = BasicArchive;
        return json::record<A>("Archive", json::strict, json::field("version", &A::version),
                               json::field("created_at", &A::created_at), json::field("providers", &A::providers),
                               json::field("gateways", &A::gateways), json::field("stores", &A::stores),
                               json::field("skills", &A::skills),
                               json::field("executable", &A::executable).defaulted());
    }
    BasicArchive() = default;
    BasicArchive(const BasicArchive&) = default;
    BasicArchive(BasicArchive&&) = default;
    BasicArchive& operator=(const BasicArchive&) = default;
    BasicArchive& operator=(BasicArchive&&) = default;
    ~BasicArchive() {
        for (auto& [path, document] : stores) json::wipe_value(document);
        for (auto& [name, files] : skills)
            for (auto& [file, content] : files) {
                if constexpr (std::is_same_v<Content, std::string>) wipe_string(content);
                else if (content.escaped) wipe_string(*content.escaped);
            }
    }

    friend bool operator==(const BasicArchive&, const BasicArchive&) = default;
};

using Archive = BasicArchive<std::string>;
// An archive checked where its decrypted text stands: no copy of its skill files is made.
using ArchiveInPlace = BasicArchive<InputText>;

json::Expected<BackupEnvelope> parse_backup_envelope_json(std::string_view bytes);
json::Expected<Archive> parse_backup_archive_json(std::string_view bytes);
json::Expected<ArchiveInPlace> parse_backup_archive_in_place(std::string_view bytes);

// How many MCP servers, prompts and projects the archive's library files hold;
// a library that is missing or not an object of entries counts nothing.
std::size_t count_archive_library_entries(const Archive& archive);

// The resources of this machine: the settings' local providers with their
// keys from the vault and the provider gateways (from the caller's copy of
// the settings), the three library documents as their backup checks return
// them, and every installed skill's files; validated before it is returned.
// The caller holds the four library locks.
Result<Archive> collect_archive(const std::filesystem::path& data_dir, const settings::Settings& settings,
                                const Vault& vault, const Clock& clock = real_clock());

}  // namespace kavex::backup
