#pragma once
// What the MCP, prompt and project commands answer: each library's whole
// list as it stands after the call, and the outcome of applying a project's
// saved selection. Every member is written; an absent text as null.

#include <optional>
#include <string>
#include <vector>

#include "core/json/codec.hpp"
#include "resources/library_records.hpp"

namespace kavex::resources {

// One server of one client. Values that look secret are masked, and of the
// environment variables and headers only the names are shown.
struct McpServerView {
    std::string id;  // the server's name in its client's file
    std::string source;
    std::string transport;
    std::optional<std::string> command;
    std::optional<std::string> url;
    std::vector<std::string> args;
    std::vector<std::string> env_keys;
    std::vector<std::string> header_keys;
    bool configured = false;  // switched on in the server's record (not `enabled` false, not `disabled` true)
    bool managed = false;     // the library holds a local copy for this client
    std::string revision;     // sent back as the `revision` of an edit

    static auto json_record() {
        using V = McpServerView;
        return json::record<V>("McpServerView", json::lenient, json::field("id", &V::id),
                               json::field("source", &V::source), json::field("transport", &V::transport),
                               json::field("command", &V::command), json::field("url", &V::url),
                               json::field("args", &V::args), json::field("env_keys", &V::env_keys),
                               json::field("header_keys", &V::header_keys), json::field("configured", &V::configured),
                               json::field("managed", &V::managed), json::field("revision", &V::revision));
    }
    friend bool operator==(const McpServerView&, const McpServerView&) = default;
};

struct McpServerList {
    std::vector<McpServerView> servers;  // by id, then source
    std::vector<std::string> warnings;   // in the order they arose

    static auto json_record() {
        return json::record<McpServerList>("McpServerList", json::lenient,
                                           json::field("servers", &McpServerList::servers),
                                           json::field("warnings", &McpServerList::warnings));
    }
    friend bool operator==(const McpServerList&, const McpServerList&) = default;
};

struct PromptView {
    std::string id;
    std::string client;
    std::string name;
    std::string description;
    std::string content;
    std::string state;  // "enabled", "changed" (enabled, the file no longer holds it) or "disabled"
    std::string revision;
    std::string target_file;

    static auto json_record() {
        using V = PromptView;
        return json::record<V>("PromptView", json::lenient, json::field("id", &V::id), json::field("client", &V::client),
                               json::field("name", &V::name), json::field("description", &V::description),
                               json::field("content", &V::content), json::field("state", &V::state),
                               json::field("revision", &V::revision), json::field("target_file", &V::target_file));
    }
    friend bool operator==(const PromptView&, const PromptView&) = default;
};

// The prompt file of one client as it stands.
struct PromptFile {
    std::string client;
    std::string path;
    bool exists = false;
    bool has_content = false;
    std::optional<std::string> revision;  // SHA-256 hex of the file; none without a file or when unreadable
    // Why the file cannot be read, its path and what to do; none when it was read.
    std::optional<std::string> error;

    static auto json_record() {
        using F = PromptFile;
        return json::record<F>("PromptFile", json::lenient, json::field("client", &F::client),
                               json::field("path", &F::path), json::field("exists", &F::exists),
                               json::field("has_content", &F::has_content), json::field("revision", &F::revision),
                               json::field("error", &F::error));
    }
    friend bool operator==(const PromptFile&, const PromptFile&) = default;
};

struct PromptListing {
    std::vector<PromptView> prompts;  // by client, then name
    std::vector<PromptFile> files;    // one per client, in client order
    std::vector<std::string> warnings;

    static auto json_record() {
        return json::record<PromptListing>("PromptListing", json::lenient,
                                           json::field("prompts", &PromptListing::prompts),
                                           json::field("files", &PromptListing::files),
                                           json::field("warnings", &PromptListing::warnings));
    }
    friend bool operator==(const PromptListing&, const PromptListing&) = default;
};

struct ProjectView {
    std::string id;
    std::string name;
    std::string path;
    bool exists = false;  // a folder that is not a link stands at the path
    std::optional<ProjectSnapshot> snapshot;

    static auto json_record() {
        using V = ProjectView;
        return json::record<V>("ProjectView", json::lenient, json::field("id", &V::id), json::field("name", &V::name),
                               json::field("path", &V::path), json::field("exists", &V::exists),
                               json::field("snapshot", &V::snapshot));
    }
    friend bool operator==(const ProjectView&, const ProjectView&) = default;
};

struct ProjectList {
    std::vector<ProjectView> projects;  // by name, then path
    std::vector<std::string> warnings;

    static auto json_record() {
        return json::record<ProjectList>("ProjectList", json::lenient,
                                         json::field("projects", &ProjectList::projects),
                                         json::field("warnings", &ProjectList::warnings));
    }
    friend bool operator==(const ProjectList&, const ProjectList&) = default;
};

// One line per item, in the order the items were taken.
struct SnapshotApplyResult {
    std::vector<std::string> applied;
    std::vector<std::string> skipped;
    std::vector<std::string> errors;

    static auto json_record() {
        using R = SnapshotApplyResult;
        return json::record<R>("SnapshotApplyResult", json::lenient, json::field("applied", &R::applied),
                               json::field("skipped", &R::skipped), json::field("errors", &R::errors));
    }
    friend bool operator==(const SnapshotApplyResult&, const SnapshotApplyResult&) = default;
};

}  // namespace kavex::resources
