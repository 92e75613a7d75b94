#pragma once
// The journal of one certificate-authority repair of Codex ("journal.json" in
// the repair's backup folder of "codex-recovery"): what was in effect before,
// what was installed, and how far the repair got.

#include <filesystem>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/json/codec.hpp"

namespace kavex::diagnose {

struct CaRecoveryJournal {
    std::filesystem::path home;
    std::string created_at;
    std::string status;
    std::optional<std::string> previous_user;
    std::optional<std::filesystem::path> previous_ca;
    std::optional<std::string> previous_ca_hash;
    std::filesystem::path installed;
    std::string installed_hash;
    std::optional<std::string> previous_ca_identity;
    std::optional<std::string> installed_identity;

    static auto json_record() {
        using R = CaRecoveryJournal;
        return json::record<R>(
            "CaRecoveryJournal", json::lenient, json::field("home", &R::home), json::field("created_at", &R::created_at),
            json::field("status", &R::status), json::field("previous_user", &R::previous_user),
            json::field("previous_ca", &R::previous_ca), json::field("previous_ca_hash", &R::previous_ca_hash),
            json::field("installed", &R::installed), json::field("installed_hash", &R::installed_hash),
            json::field("previous_ca_identity", &R::previous_ca_identity),
            json::field("installed_identity", &R::installed_identity));
    }
    friend bool operator==(const CaRecoveryJournal&, const CaRecoveryJournal&) = default;
};

// The journal's text: pretty, two-space indentation. A path that is not valid
// Unicode fails the whole write (INTERNAL "path contains invalid UTF-8 characters").
Result<std::string> serialize_ca_recovery_journal(const CaRecoveryJournal& journal);

}  // namespace kavex::diagnose
