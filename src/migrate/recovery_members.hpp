#pragma once
// Three members of the Codex recovery commands' reply (scan, run, restore):
// what was found, what was checked, and the backups that can be restored.
// The rest of the reply is written by those commands around them.

#include <filesystem>
#include <string>
#include <vector>

#include "core/json/codec.hpp"

namespace kavex::migrate {

struct RecoveryFinding {
    std::string code;
    std::string message;
    bool repairable = false;
    std::string category;
    static auto json_record() {
        using R = RecoveryFinding;
        return json::record<R>("RecoveryFinding", json::lenient, json::field("code", &R::code),
                               json::field("message", &R::message), json::field("repairable", &R::repairable),
                               json::field("category", &R::category));
    }
    friend bool operator==(const RecoveryFinding&, const RecoveryFinding&) = default;
};

struct RecoveryCheck {
    std::string name;
    std::string status;
    std::string message;
    static auto json_record() {
        using R = RecoveryCheck;
        return json::record<R>("RecoveryCheck", json::lenient, json::field("name", &R::name),
                               json::field("status", &R::status), json::field("message", &R::message));
    }
    friend bool operator==(const RecoveryCheck&, const RecoveryCheck&) = default;
};

// Written: a path that is not UTF-8 fails with "path contains invalid UTF-8 characters".
struct RecoveryBackup {
    std::string id;
    std::filesystem::path path;
    std::string created_at;
    std::string status;
    bool restorable = false;
    static auto json_record() {
        using R = RecoveryBackup;
        return json::record<R>("RecoveryBackup", json::lenient, json::field("id", &R::id),
                               json::field("path", &R::path), json::field("created_at", &R::created_at),
                               json::field("status", &R::status), json::field("restorable", &R::restorable));
    }
    friend bool operator==(const RecoveryBackup&, const RecoveryBackup&) = default;
};

// The members `findings`, `verification` and `backups`, in that order, as
// compact JSON members (name, colon, value) for the reply's writer; an empty
// list is "[]".
json::Expected<std::string> findings_member(const std::vector<RecoveryFinding>& findings);
json::Expected<std::string> verification_member(const std::vector<RecoveryCheck>& checks);
json::Expected<std::string> backups_member(const std::vector<RecoveryBackup>& backups);

}  // namespace kavex::migrate
