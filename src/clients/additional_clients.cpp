/*
 * Puts four further clients behind one table of fingerprint and configure functions, so callers
 * work with an id and need not know a client's file layout. apply_additional_client_config
 * compares the current fingerprint with the expected one, if given, and then runs the client's
 * configure function, which returns a ConfigUndo describing how to take the write back. The
 * before_write callback from the request is handed down to each configure function. The scan for
 * conflicting environment variables at the end is independent of the table and only reads.
 */
#include "clients/additional_clients.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "clients/antigravity.hpp"
#include "clients/claude_desktop.hpp"
#include "clients/client_files.hpp"
#include "clients/config_restore.hpp"
#include "clients/gemini.hpp"
#include "clients/workbuddy.hpp"
#include "core/atomic.hpp"
#include "core/digest.hpp"
#include "core/json/writer.hpp"
#include "core/paths.hpp"
#include "core/redact.hpp"
#include "platform/file.hpp"
#include "platform/registry.hpp"
#include "platform/text_units.hpp"

namespace kavex::clients {

namespace {

namespace fs = std::filesystem;

// Environment names are case-sensitive on POSIX systems, so the proxy variables are listed in both
// spellings.
constexpr std::array<std::string_view, 12> kConflictNames = {
    "OPENAI_API_KEY", "OPENAI_BASE_URL", "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN",
    "ANTHROPIC_BASE_URL", "CODEX_HOME", "HTTP_PROXY", "HTTPS_PROXY",
    "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"};

// The digest is taken over re-serialized JSON, so whitespace in the client's file does not affect
// it.
Result<std::string> digest_of(json::Object object) {
    return sha256_hex(json::compact_text(json::Value(std::move(object))));
}

// ---- Gemini CLI

Result<std::string> gemini_fingerprint() {
    // Only security.auth and three variables of .env count. Editing another setting or variable
    // leaves the fingerprint as it was and does not block a later write.
    const fs::path home = gemini_home();
    json::Object settings = TRY(parse_client_json_object(TRY(read_client_file_checked(home / "settings.json"))));
    auto env = TRY(read_client_file_checked(home / ".env"));
    std::string_view text = env ? std::string_view(*env) : std::string_view();
    // Checked before the lines go into JSON strings, which have to be valid Unicode.
    if (!platform::is_valid_utf8(text)) return fail(refusal("Gemini 环境配置编码无效。"));
    json::Value auth;
    if (const json::Value* security = settings.find("security"))
        if (const json::Value* a = security->get("auth")) auth = *a;
    // Whole lines are kept in file order, so a changed value, a repeated variable or a swapped
    // pair of these lines gives a different fingerprint.
    json::Array lines;
    for (std::string_view line : split_env_lines(text)) {
        std::string key = env_line_key(line);
        if (key == "GEMINI_API_KEY" || key == "GOOGLE_GEMINI_BASE_URL" || key == "GOOGLE_GENAI_USE_VERTEXAI")
            lines.push_back(json::Value(line));
    }
    return digest_of(json::Object{{"auth", std::move(auth)}, {"env", json::Value(std::move(lines))}});
}

Result<ConfigUndo> gemini_configure(const AdditionalClientWrite& w) {
    const fs::path home = gemini_home();
    // The link itself is examined, not its target, so a symbolic link in place of the directory is
    // refused. A home that does not exist yet passes.
    if (auto info = platform::stat_nofollow(home); info && info->kind != platform::FileKind::directory)
        return fail(refusal_error("Gemini 配置目录不是普通目录。", RefusalReason::unsafe_path));
    const fs::path settings_path = home / "settings.json";
    const fs::path env_path = home / ".env";
    // These two reads are the basis for the new texts, for the undo records and for the comparison
    // just before each replacement.
    auto settings = TRY(read_client_file_checked(settings_path));
    auto env = TRY(read_client_file_checked(env_path));
    GeminiTexts texts = TRY(build_gemini_config(settings, env, w.base_url, w.key, w.model));
    ConfigUndo planned;
    // The plan names both files before either is written. If announcing it fails, the function
    // returns with both untouched.
    planned.files = {file_undo(settings_path.string(), settings, texts.settings),
                     file_undo(env_path.string(), env, texts.env)};
    TRY(announce_write(w.before_write, planned));
    // Grows by one entry after each successful write, so it lists exactly the files already
    // replaced. If settings.json is written and .env then fails, only settings.json is reverted.
    ConfigUndo undo;
    // Each file must still hold what was read when it is replaced.
    const std::pair<const fs::path*, std::pair<const std::optional<std::string>*, const std::string*>> writes[] = {
        {&settings_path, {&settings, &texts.settings}}, {&env_path, {&env, &texts.env}}};
    for (const auto& [path, contents] : writes) {
        const auto& [before, after] = contents;
        auto unchanged = [&]() -> Status {
            // The comparison covers existence too: a file that was absent at the first read must
            // still be absent.
            if (TRY(read_client_file_checked(*path)) != *before) return fail(refusal_error(kClientChanged, RefusalReason::changed_meanwhile));
            return {};
        };
        auto written = atomic_write_checked(*path, *after, true, unchanged);
        if (!written) {
            // When the revert fails as well, its error is returned instead of the write error, as
            // the files are then left partly changed.
            if (auto back = revert_config_undo(undo); !back) return fail(std::move(back).error());
            return fail(std::move(written).error());
        }
        undo.files.push_back(file_undo(path->string(), *before, *after));
    }
    return undo;
}

// ---- WorkBuddy

Result<ConfigUndo> workbuddy_configure(const AdditionalClientWrite& w) {
    WorkBuddySnapshot snapshot = TRY(load_workbuddy_models());
    return write_workbuddy_models(snapshot, w.base_url, w.key, w.model, nullptr, w.before_write);
}

// ---- Antigravity

Result<std::string> antigravity_fingerprint() {
    // Checked here and again in antigravity_configure, because a write without an expected
    // fingerprint never passes through this function.
    TRY(check_antigravity_policy());
    json::Object config = TRY(parse_client_json_object(TRY(read_client_file_checked(antigravity_config_path()))));
    auto copy = [](const json::Value* v) { return v ? *v : json::Value(); };
    const json::Value* models = config.find("models");
    const json::Value* default_id = models ? models->get("defaultModelId") : nullptr;
    json::Value selected;
    // Without a list array the selected model stays a default Value, so the digest can still be
    // formed from an incomplete config.
    if (const json::Value* list = models ? models->get("list") : nullptr; list && list->is_array())
        selected = copy(find_selected_model(*list->if_array(), default_id));
    return digest_of(json::Object{{"gateway", copy(config.find("gateway"))},
                                  {"defaultModelId", copy(default_id)},
                                  {"selectedModel", std::move(selected)}});
}

Result<ConfigUndo> antigravity_configure(const AdditionalClientWrite& w) {
    TRY(check_antigravity_policy());
    return write_antigravity_config(antigravity_config_path(), w.base_url, w.key, w.model, w.previous, w.before_write);
}

// ---- Claude Desktop

Result<std::string> claude_desktop_fingerprint() {
    ClaudeDesktopPaths paths = TRY(claude_desktop_paths());
    ClaudeSnapshot snapshot = TRY(read_claude_snapshot(paths));
    return fingerprint_claude_desktop({snapshot.begin(), snapshot.end()});
}

// The expected fingerprint is passed on although apply_additional_client_config has already
// compared it, so the callee receives it for its own use.
Result<ConfigUndo> claude_desktop_configure(const AdditionalClientWrite& w) {
    return configure_claude_desktop(w.base_url, w.key, w.model, w.models, w.expected_fingerprint, w.previous,
                                    w.before_write);
}

// A new client needs one row here; lookup, fingerprint and apply all go through this table.
constexpr AdditionalClient kClients[] = {
    {"gemini", gemini_fingerprint, gemini_configure},
    {"workbuddy", fingerprint_workbuddy_managed_entries, workbuddy_configure},
    {"antigravity", antigravity_fingerprint, antigravity_configure},
    {"claude_desktop", claude_desktop_fingerprint, claude_desktop_configure},
};

// The name is copied because getenv needs a terminated string, and the value because a later
// change to the environment may invalidate the pointer. A variable set to nothing gives an empty
// string, not nullopt.
std::optional<std::string> process_variable(std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

}  // namespace

std::span<const AdditionalClient> additional_clients() { return kClients; }

// The pointer refers to the constant table and stays valid for the whole run; an unknown id gives
// nullptr.
const AdditionalClient* find_additional_client(std::string_view id) {
    for (const auto& c : kClients)
        if (c.id == id) return &c;
    return nullptr;
}

Result<std::string> fingerprint_additional_client(std::string_view id) {
    const AdditionalClient* client = find_additional_client(id);
    if (!client) return fail(refusal_error(kUnknownClient, RefusalReason::unsupported));
    return client->fingerprint();
}

Result<ConfigUndo> apply_additional_client_config(std::string_view id, const AdditionalClientWrite& write) {
    // Without an expected fingerprint the write goes ahead whatever the client's present state. An
    // unknown id is refused with the same error on either path.
    if (write.expected_fingerprint) {
        std::string now = TRY(fingerprint_additional_client(id));
        if (now != *write.expected_fingerprint) return fail(refusal_error(kClientChanged, RefusalReason::changed_meanwhile));
    }
    const AdditionalClient* client = find_additional_client(id);
    if (!client) return fail(refusal_error(kUnknownClient, RefusalReason::unsupported));
    return client->configure(write);
}

// A variable found both in the process and in the user's registry key gives two entries that
// differ in their source. Values are masked before they enter the result.
std::vector<Conflict> scan_environment_conflicts() {
    std::vector<Conflict> out;
    for (auto name : kConflictNames) {
        auto value = process_variable(name);
        // Empty values and values that are not valid UTF-8 are left out without an error.
        if (value && !value->empty() && platform::is_valid_utf8(*value))
            out.push_back({std::string(name), mask_secret(*value), "process environment"});
    }
    auto key = platform::open_registry_key(platform::RegistryRoot::current_user, platform::kUserEnvironmentKey);
    // A registry key that cannot be opened is no failure; the findings from the process
    // environment are returned alone.
    if (!key) return out;
    for (auto name : kConflictNames)
        if (auto text = key->query_text(name))
            out.push_back({std::string(name), mask_secret(*text), "HKCU\\Environment"});
    return out;
}

}  // namespace kavex::clients
