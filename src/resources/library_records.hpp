#pragma once
// The resource libraries' files: mcp/servers.json, prompt-library/prompts.json
// and project-library/projects.json (written pretty, members sorted by key),
// the receipt of a skill copied into a client, and the prompt a front end saves.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/codec.hpp"

namespace kavex::resources {

struct ManagedServer {
    std::string id;
    std::string source;  // the client the server belongs to
    json::Value definition;  // the client-neutral definition, held whole (null included)
    std::map<std::string, bool> targets;
    std::string revision;

    // The library file names the definition's member by its short stored key.
    static constexpr std::string_view kDefinitionKey = "spec";

    static auto json_record() {
        using S = ManagedServer;
        return json::record<S>("ManagedServer", json::lenient, json::field("id", &S::id),
                               json::field("source", &S::source).defaulted(), json::field(kDefinitionKey, &S::definition),
                               json::field("targets", &S::targets), json::field("revision", &S::revision));
    }
    friend bool operator==(const ManagedServer&, const ManagedServer&) = default;
};

// A client's configuration file that enabling a server created: the folders
// made for it (deepest first) and the digest of what the library last wrote
// there. While the file holds that, it is the library's to take away.
struct CreatedClientFile {
    std::string path;
    std::vector<std::string> folders;
    std::string written_sha256;

    static auto json_record() {
        using C = CreatedClientFile;
        return json::record<C>("CreatedClientFile", json::lenient, json::field("path", &C::path),
                               json::field("folders", &C::folders), json::field("written_sha256", &C::written_sha256));
    }
    friend bool operator==(const CreatedClientFile&, const CreatedClientFile&) = default;
};

// mcp/created.json: the client files enabling a server created, by client key.
struct CreatedClientFiles {
    std::map<std::string, CreatedClientFile> files;

    static auto json_record() {
        return json::record<CreatedClientFiles>("CreatedClientFiles", json::lenient,
                                                json::field("files", &CreatedClientFiles::files));
    }
    friend bool operator==(const CreatedClientFiles&, const CreatedClientFiles&) = default;
};

// Servers keyed by "<source>:<id>".
struct McpStore {
    std::map<std::string, ManagedServer> servers;

    static auto json_record() {
        return json::record<McpStore>("Store", json::lenient, json::field("servers", &McpStore::servers));
    }
    friend bool operator==(const McpStore&, const McpStore&) = default;
};

struct PromptRecord {
    std::string id;
    std::string client;
    std::string name;
    std::string description;
    std::string content;
    bool enabled = false;
    std::string revision;
    std::optional<std::string> applied_revision;
    std::optional<std::string> previous_content;

    static auto json_record() {
        using P = PromptRecord;
        return json::record<P>("Record", json::lenient, json::field("id", &P::id), json::field("client", &P::client),
                               json::field("name", &P::name), json::field("description", &P::description),
                               json::field("content", &P::content), json::field("enabled", &P::enabled),
                               json::field("revision", &P::revision),
                               json::field("applied_revision", &P::applied_revision),
                               json::field("previous_content", &P::previous_content));
    }
    friend bool operator==(const PromptRecord&, const PromptRecord&) = default;
};

// Prompts keyed by "<client>:<id>".
struct PromptStore {
    std::map<std::string, PromptRecord> prompts;

    static auto json_record() {
        return json::record<PromptStore>("Store", json::lenient, json::field("prompts", &PromptStore::prompts));
    }
    friend bool operator==(const PromptStore&, const PromptStore&) = default;
};

// A project's selection of resources; every member may be missing.
struct ProjectSnapshot {
    std::map<std::string, std::string> providers;  // client id -> provider id
    std::vector<std::string> mcp;
    std::vector<std::string> skills;
    std::vector<std::string> prompts;

    static auto json_record() {
        using S = ProjectSnapshot;
        return json::record<S>("ProjectSnapshot", json::lenient, json::field("providers", &S::providers).defaulted(),
                               json::field("mcp", &S::mcp).defaulted(), json::field("skills", &S::skills).defaulted(),
                               json::field("prompts", &S::prompts).defaulted());
    }
    friend bool operator==(const ProjectSnapshot&, const ProjectSnapshot&) = default;
};

struct ProjectRecord {
    std::string id;  // SHA-256 hex of `path`
    std::string name;
    std::string path;
    std::optional<ProjectSnapshot> snapshot;

    static auto json_record() {
        using P = ProjectRecord;
        return json::record<P>("Record", json::lenient, json::field("id", &P::id), json::field("name", &P::name),
                               json::field("path", &P::path), json::field("snapshot", &P::snapshot).defaulted());
    }
    friend bool operator==(const ProjectRecord&, const ProjectRecord&) = default;
};

// Projects keyed by their id.
struct ProjectStore {
    std::map<std::string, ProjectRecord> projects;

    static auto json_record() {
        return json::record<ProjectStore>("Store", json::lenient, json::field("projects", &ProjectStore::projects));
    }
    friend bool operator==(const ProjectStore&, const ProjectStore&) = default;
};

// Written compact into the skill library's receipts folder.
struct SkillReceipt {
    std::string revision;

    static auto json_record() {
        return json::record<SkillReceipt>("Receipt", json::lenient, json::field("revision", &SkillReceipt::revision));
    }
    friend bool operator==(const SkillReceipt&, const SkillReceipt&) = default;
};

// skill-library/created-folders.json: the folders in the clients' homes that
// enabling a skill created (a client's skills folder, and what it needed).
struct CreatedFolders {
    std::vector<std::string> folders;

    static auto json_record() {
        return json::record<CreatedFolders>("CreatedFolders", json::lenient,
                                            json::field("folders", &CreatedFolders::folders));
    }
    friend bool operator==(const CreatedFolders&, const CreatedFolders&) = default;
};

// The `input` argument of save_local_prompt.
struct SavePrompt {
    std::optional<std::string> expected_revision;
    std::optional<std::string> id;  // none for a new prompt
    std::string client;
    std::string name;
    std::string description;
    std::string content;

    static auto json_record() {
        using P = SavePrompt;
        return json::record<P>("SavePrompt", json::lenient, json::field("expected_revision", &P::expected_revision),
                               json::field("id", &P::id), json::field("client", &P::client),
                               json::field("name", &P::name), json::field("description", &P::description).defaulted(),
                               json::field("content", &P::content));
    }
    friend bool operator==(const SavePrompt&, const SavePrompt&) = default;
};

// The `input` of save_local_mcp. A change list sets a name to a string or,
// with null, removes it.
struct SaveServer {
    std::optional<std::string> id;  // the server's name
    std::optional<std::string> revision;  // none: a new library entry
    std::string source;
    std::string transport;
    std::optional<std::string> command;
    std::optional<std::string> url;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env_changes;
    std::map<std::string, std::optional<std::string>> header_changes;

    static auto json_record() {
        using S = SaveServer;
        return json::record<S>("SaveServer", json::lenient, json::field("id", &S::id),
                               json::field("revision", &S::revision), json::field("source", &S::source),
                               json::field("transport", &S::transport), json::field("command", &S::command),
                               json::field("url", &S::url), json::field("args", &S::args).defaulted(),
                               json::field("env_changes", &S::env_changes).defaulted(),
                               json::field("header_changes", &S::header_changes).defaulted());
    }
    friend bool operator==(const SaveServer&, const SaveServer&) = default;
};

// The `input` of save_local_project.
struct SaveProject {
    std::optional<std::string> id;  // derived from `path` by the library
    std::string name;
    std::string path;
    std::optional<ProjectSnapshot> snapshot;

    static auto json_record() {
        using P = SaveProject;
        return json::record<P>("SaveProject", json::lenient, json::field("id", &P::id),
                               json::field("name", &P::name), json::field("path", &P::path),
                               json::field("snapshot", &P::snapshot));
    }
    friend bool operator==(const SaveProject&, const SaveProject&) = default;
};

json::Expected<McpStore> parse_mcp_store_json(std::string_view bytes);
json::Expected<PromptStore> parse_prompt_store_json(std::string_view bytes);
json::Expected<ProjectStore> parse_project_store_json(std::string_view bytes);
json::Expected<SkillReceipt> parse_skill_receipt_json(std::string_view bytes);

}  // namespace kavex::resources
