/*
 * Adds the program's model entry to WorkBuddy's models.json without overwriting what others
 * changed, and finds an installed WorkBuddy. A write starts from a snapshot holding the configured
 * folder, the folder it resolves to and the exact bytes read; the new text is built from those
 * bytes, and the disk is compared with them again before the file is replaced. Entries are
 * recognised as the program's by a tag, and earlier writes by the undo record the caller passes
 * back. Two fingerprints let a caller notice changes to the whole file or to the tagged entries.
 * Detection asks the registry, then common folders, then a PowerShell scan of shortcuts, and stops
 * at the first executable that exists.
 */
#include "clients/workbuddy.hpp"

#include <algorithm>
#include <cstdlib>

#include "clients/claude_desktop.hpp"
#include "clients/client_files.hpp"
#include "core/atomic.hpp"
#include "core/digest.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "platform/file.hpp"
#include "platform/process.hpp"
#include "platform/registry.hpp"
#include "platform/text_units.hpp"

namespace kavex::clients {

namespace {

namespace fs = std::filesystem;
using platform::RegistryRoot;
using platform::RegistryView;

// Building an entry drops all tags with this prefix before the current one is added, so differing
// tags of the program never pile up.
constexpr std::string_view kOwnTagPrefix = "kavex-managed:";
constexpr std::string_view kInstallRecord = "Windows 安装记录";
constexpr std::string_view kAppPathRecord = "Windows 应用路径注册";
constexpr std::string_view kCommonFolder = "常用安装目录";
constexpr std::string_view kShortcut = "开始菜单 / 桌面快捷方式";
constexpr std::string_view kShortcutWarning = "开始菜单快捷方式检测未完成，请重新检测安装。";
// Compared without regard to ASCII case. The two names are also spelled out in the shortcut script
// and in the paths tried below an install location, so a new name has to be added there as well.
constexpr std::array<std::string_view, 2> kExeNames = {"WorkBuddy.exe", "WorkBuddyAI.exe"};
// Output of exactly this many bytes is still read; one byte more makes the whole scan count as
// failed.
constexpr std::uint64_t kShortcutOutputCap = 262'144;

// Errors stop the script, so a failure can show in the exit status, and progress output is
// silenced to keep stdout pure JSON. Passing the results through -InputObject keeps a single hit
// as an array, which the reader insists on. The limit of 128 links applies to each root folder,
// and only targets that exist are reported.
constexpr std::string_view kShortcutScript =
    "$ErrorActionPreference = 'Stop'\n"
    "$ProgressPreference = 'SilentlyContinue'\n"
    "[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false)\n"
    "$results = @()\n"
    "$shell = New-Object -ComObject WScript.Shell\n"
    "$roots = @(\n"
    "    [Environment]::GetFolderPath('StartMenu'),\n"
    "    [Environment]::GetFolderPath('CommonStartMenu'),\n"
    "    [Environment]::GetFolderPath('DesktopDirectory'),\n"
    "    [Environment]::GetFolderPath('CommonDesktopDirectory')\n"
    ") | Where-Object { $_ -and (Test-Path -LiteralPath $_ -PathType Container) } | Select-Object -Unique\n"
    "foreach ($root in $roots) {\n"
    "    foreach ($link in @(Get-ChildItem -LiteralPath $root -Filter '*WorkBuddy*.lnk' -Recurse -ErrorAction "
    "SilentlyContinue | Select-Object -First 128)) {\n"
    "        $target = $shell.CreateShortcut($link.FullName).TargetPath\n"
    "        if ($target -and ([IO.Path]::GetFileName($target) -in @('WorkBuddy.exe', 'WorkBuddyAI.exe')) -and "
    "(Test-Path -LiteralPath $target -PathType Leaf)) {\n"
    "            $file = Get-Item -LiteralPath $target\n"
    "            $version = $file.VersionInfo.ProductVersion\n"
    "            if (-not $version) { $version = $file.VersionInfo.FileVersion }\n"
    "            $results += [pscustomobject]@{path=$file.FullName; version=$version}\n"
    "        }\n"
    "    }\n"
    "}\n"
    "ConvertTo-Json -InputObject @($results) -Depth 3 -Compress\n";

// Takes only a document that parse_workbuddy_models accepted: either a bare array or an object
// with a "models" array. For other shapes the lookup gives no array to point to. The pointer leads
// into doc and is good only while doc lives.
json::Array* model_list(json::Value& doc) {
    if (json::Array* a = doc.if_array()) return a;
    return doc.as_object_mut().find("models")->if_array();
}

// An id has to be a string and match exactly; a number with the same digits does not count.
bool id_is(const json::Value& entry, std::string_view model) {
    const json::Value* id = entry.get("id");
    return id && id->is_string() && *id->if_string() == model;
}

std::size_t count_ids(const json::Array& list, std::string_view model) {
    return static_cast<std::size_t>(std::count_if(list.begin(), list.end(), [&](const json::Value& e) { return id_is(e, model); }));
}

// The resolved comparison lets two spellings of one location match, for example one that goes
// through a link. If either path cannot be resolved, they count as different.
bool same_place(const fs::path& a, const fs::path& b) {
    if (paths_equal(a, b)) return true;
    auto ca = platform::canonical_path(a);
    auto cb = platform::canonical_path(b);
    return ca && cb && *ca == *cb;
}

std::string trim_copy(std::string_view s) { return std::string(trim_unicode_space(s)); }

// Removes all quotes at both ends, not one matching pair, so a value with only an opening quote
// comes out usable too.
std::string_view strip_quotes(std::string_view s) {
    while (s.starts_with('"')) s.remove_prefix(1);
    while (s.ends_with('"')) s.remove_suffix(1);
    return s;
}

// Tells an icon index from a comma inside a path. It works on the text, so no number can overflow:
// "-2147483648" passes, "2147483648" does not, and "+007" is reduced to "7".
bool is_int32_text(std::string_view s) {
    const bool negative = s.starts_with('-');
    if (negative || s.starts_with('+')) s.remove_prefix(1);
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
    // Up to nine digits always fit. At ten digits both texts are equally long, so their
    // alphabetical order is their numeric order, which is why leading zeros had to go first.
    return s.size() < 10 || (s.size() == 10 && s <= (negative ? "2147483648" : "2147483647"));
}

// A value that is missing or cannot be read becomes empty text, which the candidate rules take as
// no information.
std::string read_text_value(const platform::RegistryKey& key, std::string_view name) {
    auto v = key.query_text(name);
    return v ? *v : std::string();
}

// An unusable version is dropped without giving up the detection. Trimming comes first, so the
// newline at the end of a version file is not mistaken for a control character.
std::optional<std::string> clean_version(std::optional<std::string> v) {
    if (!v) return std::nullopt;
    std::string t = trim_copy(*v);
    if (t.empty() || t.size() > 95 || has_control_character(t)) return std::nullopt;
    return t;
}

// The order of the candidates decides, since the first one that exists is chosen: the current user
// before the machine, the 64-bit view before the 32-bit one, and within a view the uninstall
// entries before the application paths.
void registry_candidates(std::vector<WorkBuddyCandidate>& out) {
    for (auto root : {RegistryRoot::current_user, RegistryRoot::local_machine}) {
        for (auto view : {RegistryView::view64, RegistryView::view32}) {
            if (auto uninstall =
                    platform::open_registry_key(root, "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall", view)) {
                // A list of subkeys that cannot be read counts as empty, so the search goes on
                // with the remaining places.
                for (const auto& sub : uninstall->subkey_names().value_or(std::vector<std::string>{})) {
                    auto entry = platform::open_registry_key(root, uninstall->path() + "\\" + sub);
                    if (!entry) continue;
                    std::optional<std::string> version;
                    if (auto v = entry->query_text("DisplayVersion")) version = *v;
                    for (auto& c : uninstall_entry_candidates(
                             workbuddy_candidates_from_entry(read_text_value(*entry, "DisplayName"),
                                                             read_text_value(*entry, "InstallLocation"),
                                                             read_text_value(*entry, "DisplayIcon")),
                             version))
                        out.push_back(std::move(c));
                }
            }
            for (auto name : kExeNames) {
                auto app = platform::open_registry_key(
                    root, "Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\" + std::string(name), view);
                if (!app) continue;
                // The empty name asks for the key's default value, where Windows keeps the path of
                // the executable.
                auto value = app->query_text("");
                if (!value) continue;
                // The fixed display name gets past the name filter, and the empty location adds no
                // guessed paths. What remains is the icon rule, which strips quotes and checks the
                // file name of the value.
                for (auto& p : workbuddy_candidates_from_entry("WorkBuddy", "", *value))
                    out.push_back({std::move(p), std::nullopt, std::string(kAppPathRecord)});
            }
        }
    }
}

}  // namespace

// ---- configuration folder and models.json

fs::path workbuddy_config_dir_setting() {
    // The first variable with a non-empty value wins; one that is set but empty is passed over
    // like an unset one.
    for (const char* name : {"WORKBUDDY_CONFIG_DIR", "CODEBUDDY_CONFIG_DIR"})
        if (auto v = env_text(name); v && !v->empty()) return fs::path(*v);
    return home_dir() / ".workbuddy";
}

// Resolves the deepest part that exists and appends the missing rest, so a folder not yet created
// still gets a stable location. If /home/u leads to /data/u and .workbuddy is missing,
// /home/u/.workbuddy becomes /data/u/.workbuddy.
Result<fs::path> resolve_workbuddy_config_dir(const fs::path& dir) {
    if (!dir.is_absolute()) return fail(refusal("WorkBuddy 配置目录必须是绝对路径。"));
    fs::path path = dir;
    // A path with a trailing separator has an empty file name. Without this step the missing part
    // could not be appended again below. A bare root is left as it is.
    if (path.filename().empty() && path.has_relative_path()) path = path.parent_path();
    // The link itself is looked at, not its target. A link to nowhere therefore counts as present
    // and is refused below, instead of passing for a folder that may still be created.
    auto info = platform::stat_nofollow(path);
    if (!info) {
        // Only a missing name leads to the parent. Other failures, such as denied access, are
        // reported, because they say nothing about whether the folder exists.
        if (info.error() != std::errc::no_such_file_or_directory) return fail(io_error(info.error()));
        // Ends the recursion: a root that does not exist has no parent to try.
        if (!path.has_relative_path() || path.filename().empty()) return fail(refusal("WorkBuddy 配置目录无效。"));
        return TRY(resolve_workbuddy_config_dir(path.parent_path())) / path.filename();
    }
    // From here on the name exists, so its target must be reachable and a directory; there is no
    // fallback to the parent.
    auto target = platform::stat_follow(path);
    if (!target) return fail(refusal("WorkBuddy 配置目录无法访问，请检查目录联接的目标是否存在。"));
    if (target->kind != platform::FileKind::directory) return fail(refusal("WorkBuddy 配置路径不是目录。"));
    auto canonical = platform::canonical_path(path);
    if (!canonical) return fail(refusal("无法解析 WorkBuddy 配置目录。"));
    return *canonical;
}

// Resolves the configured folder once more. A link redirected in the meantime gives another
// location, and the operation stops before it works in two places.
Status check_workbuddy_dir_unchanged(const fs::path& configured, const fs::path& resolved) {
    fs::path now = TRY(resolve_workbuddy_config_dir(configured));
    if (!paths_equal(now, resolved)) return fail(refusal_error("WorkBuddy 配置目录位置在操作期间发生变化，请重试。", RefusalReason::changed_meanwhile));
    return {};
}

Result<WorkBuddySnapshot> load_workbuddy_models(const fs::path& configured) {
    // Resolved before the record is built: a return out of a half-built
    // aggregate would skip the destructor of its first member.
    fs::path resolved = TRY(resolve_workbuddy_config_dir(configured));
    WorkBuddySnapshot snapshot{configured, std::move(resolved), std::nullopt};
    snapshot.bytes = TRY(read_client_file_checked(workbuddy_models_path(snapshot)));
    // The parsed value is discarded; the call only makes sure that a snapshot never carries bytes
    // the later steps cannot read.
    TRY(parse_workbuddy_models(snapshot.bytes));
    // Checked after the read, so bytes are not kept if the folder began to lead elsewhere while
    // they were being read.
    TRY(check_workbuddy_dir_unchanged(snapshot.configured, snapshot.resolved));
    return snapshot;
}

fs::path workbuddy_models_path(const WorkBuddySnapshot& snapshot) { return snapshot.resolved / "models.json"; }

// A missing file counts as an empty list, so the first write creates a bare array. A file that
// exists but is empty still goes to the parser.
Result<json::Value> parse_workbuddy_models(const std::optional<std::string>& bytes) {
    if (!bytes) return json::Value(json::Array{});
    if (bytes->size() > kWorkbuddyModelsCap) return fail(refusal_error("WorkBuddy 模型配置过大，已保留原文件。", RefusalReason::too_large));
    auto doc = json::parse_json_value(*bytes);
    if (!doc) return fail(refusal("WorkBuddy 模型配置无法解析，已保留原文件。"));
    const json::Value* models = doc->get("models");
    // These are the two shapes model_list depends on. If more are accepted here, model_list has to
    // learn them too.
    if (!doc->is_array() && !(models && models->is_array()))
        return fail(refusal("WorkBuddy 模型配置格式不支持，已保留原文件。"));
    return std::move(*doc);
}

// The tag must match as a whole; sharing only the prefix does not make an entry the program's.
bool is_managed_workbuddy_entry(const json::Value& entry) {
    const json::Value* tags = entry.get("tags");
    if (!tags || !tags->is_array()) return false;
    return std::any_of(tags->if_array()->begin(), tags->if_array()->end(),
                       [](const json::Value& t) { return t.is_string() && *t.if_string() == kWorkbuddyOwnTag; });
}

// Works on text alone and leaves the file untouched. An entry with the same id is updated only if
// it carries the program's tag; otherwise a new one is appended.
Result<std::string> build_workbuddy_models(const std::optional<std::string>& bytes, std::string_view base_url,
                                           std::string_view key, std::string_view model) {
    json::Value doc = TRY(parse_workbuddy_models(bytes));
    json::Array& list = *model_list(doc);
    const std::size_t same = count_ids(list, model);
    // With two entries of the same id there is no telling which one WorkBuddy uses, so neither is
    // touched.
    if (same > 1) return fail(refusal("WorkBuddy 中存在重复模型编号，请先整理重复项。"));
    auto found = std::find_if(list.begin(), list.end(), [&](const json::Value& e) { return id_is(e, model); });
    json::Value entry = json::Value::object();
    if (same == 1) {
        if (!is_managed_workbuddy_entry(*found)) return fail(refusal_error("WorkBuddy 已有同名模型，请先检查原配置。", RefusalReason::already_exists));
        // Starting from a copy keeps members that are not set below, such as options the user
        // added to the entry.
        entry = *found;
    }
    json::Object& e = entry.as_object_mut();
    e.insert_or_assign("id", json::Value(model));
    e.insert_or_assign("name", json::Value("morvane · " + std::string(model)));
    e.insert_or_assign("url", json::Value(std::string(without_trailing_slashes(base_url)) + "/v1/chat/completions"));
    e.insert_or_assign("apiKey", json::Value(key));
    e.insert_or_assign("vendor", json::Value("Custom"));
    e.insert_or_assign("useCustomProtocol", json::Value(false));
    e.insert_or_assign("supportsToolCall", json::Value(true));
    e.insert_or_assign("disabled", json::Value(false));
    // Other tags keep their order and the program's are added anew: ["mine", "kavex-managed:x",
    // "custom"] becomes "mine", "custom" and the current tag. A second run changes nothing.
    json::Array tags;
    if (const json::Value* old = e.find("tags"); old && old->is_array())
        for (const auto& t : *old->if_array())
            if (!(t.is_string() && t.if_string()->starts_with(kOwnTagPrefix))) tags.push_back(t);
    for (std::string_view tag : {std::string_view("custom"), kWorkbuddyOwnTag})
        if (std::none_of(tags.begin(), tags.end(), [&](const json::Value& t) { return t.is_string() && *t.if_string() == tag; }))
            tags.push_back(json::Value(tag));
    e.insert_or_assign("tags", json::Value(std::move(tags)));
    // The iterator from the search is still good, because the list has not been changed since.
    if (same == 1) *found = std::move(entry);
    else list.push_back(std::move(entry));
    // The list of available models is extended only where it already exists as an array. It is not
    // created, and a document that is a bare array has no place for it.
    if (json::Object* root = doc.if_object())
        if (json::Value* available = root->find("availableModels"); available && available->is_array()) {
            json::Array& a = available->as_array_mut();
            if (std::none_of(a.begin(), a.end(), [&](const json::Value& v) { return v.is_string() && *v.if_string() == model; }))
                a.push_back(json::Value(model));
        }
    return write_json_value_pretty(doc);
}

// Stricter than the builder: the tag alone does not prove ownership. A model that is already
// present is replaced only if the caller's undo record shows that an earlier write put it there.
Result<ConfigUndo> write_workbuddy_models(const WorkBuddySnapshot& snapshot, std::string_view base_url,
                                          std::string_view key, std::string_view model, const ConfigUndo* previous,
                                          const BeforeWrite& before_write) {
    const fs::path target = workbuddy_models_path(snapshot);
    // Points into previous, which therefore has to outlive the call. A record holds the path, the
    // text before the write and the text written, in that order.
    const FileUndo* match = nullptr;
    if (previous)
        for (const auto& f : previous->files)
            if (same_place(std::get<0>(f), target)) {
                match = &f;
                break;
            }
    json::Value current = TRY(parse_workbuddy_models(snapshot.bytes));
    const json::Array& list = *model_list(current);
    if (match) {
        // The file must still be exactly what the recorded write left; a deleted file fails this
        // as well.
        if (!snapshot.bytes || *snapshot.bytes != undo_text(std::get<2>(*match)))
            return fail(refusal_error("WorkBuddy 配置已由其他程序修改，未覆盖；请先恢复或检查配置。", RefusalReason::changed_meanwhile));
        if (count_ids(list, model) > 0) {
            // The model is in the file now. If the text from before the earlier write had it too,
            // it belongs to the user; if not, that write added it and it may be renewed.
            json::Value earlier = TRY(parse_workbuddy_models(undo_text(std::get<1>(*match))));
            if (count_ids(*model_list(earlier), model) > 0) return fail(refusal_error("WorkBuddy 原始配置已有同名模型，未覆盖。", RefusalReason::already_exists));
        }
    } else if (count_ids(list, model) > 0) {
        return fail(refusal_error("WorkBuddy 已有同名模型且无法确认归属，请先检查原配置。", RefusalReason::already_exists));
    }
    const std::string text = TRY(build_workbuddy_models(snapshot.bytes, base_url, key, model));
    TRY(check_workbuddy_dir_unchanged(snapshot.configured, snapshot.resolved));
    // Compares the optional values, so a file created or deleted since the snapshot is noticed
    // just like changed content.
    auto unchanged = [&]() -> Status {
        if (TRY(read_client_file_checked(target)) != snapshot.bytes) return fail(refusal_error("WorkBuddy 配置正在变化，请重试。", RefusalReason::changed_meanwhile));
        return {};
    };
    ConfigUndo undo;
    // The undo record is complete before anything is written, because the announcement needs it: a
    // caller can store it first and still restore after an interruption.
    undo.files.push_back(file_undo(target.string(), snapshot.bytes, text));
    // The check runs before the announcement and is also handed to the atomic write, since the
    // announcement may take time. If either check or the announcement fails, this call does not go
    // on to a finished replacement.
    TRY(unchanged());
    TRY(announce_write(before_write, undo));
    TRY(atomic_write_checked(target, text, true, unchanged));
    return undo;
}

// Hashes a JSON array of the path and the content, so the same bytes in another folder give
// another fingerprint.
Result<std::string> fingerprint_workbuddy_models() {
    WorkBuddySnapshot snapshot = TRY(load_workbuddy_models());
    const std::string path = workbuddy_models_path(snapshot).string();
    // The path becomes a JSON string, which needs valid UTF-8. The content is written as numbers
    // and has no such limit.
    if (!platform::is_valid_utf8(path)) return fail(internal_error("path contains invalid UTF-8 characters"));
    json::Value bytes;
    if (snapshot.bytes) {
        json::Array numbers;
        // A file holding "[]" becomes [91,93]. The unsigned type keeps bytes from 0x80 upwards at
        // 128 to 255. A missing file keeps the default value and so differs from an empty array of
        // numbers.
        for (unsigned char c : *snapshot.bytes) numbers.push_back(json::Value::from_u64(c));
        bytes = json::Value(std::move(numbers));
    }
    return sha256_hex(json::compact_text(json::Value(json::Array{json::Value(path), std::move(bytes)})));
}

// Covers just the members listed below of tagged entries. Edits to other models, to a name or to
// further tags leave the result the same, while a changed address, key or disabled flag alters it.
Result<std::string> fingerprint_workbuddy_managed_entries() {
    WorkBuddySnapshot snapshot = TRY(load_workbuddy_models());
    json::Value doc = TRY(parse_workbuddy_models(snapshot.bytes));
    json::Array summaries;
    for (const auto& entry : *model_list(doc)) {
        if (!is_managed_workbuddy_entry(entry)) continue;
        auto member = [&](std::string_view k) {
            const json::Value* v = entry.get(k);
            return v ? *v : json::Value();
        };
        summaries.push_back(json::Value(json::Object{{"id", member("id")},
                                                     {"url", member("url")},
                                                     {"apiKey", member("apiKey")},
                                                     {"protocol", member("useCustomProtocol")},
                                                     {"disabled", member("disabled")}}));
    }
    // Without a tagged entry there is an error rather than the hash of an empty list, so a caller
    // can tell a removed setup from a changed one.
    if (summaries.empty()) return fail(refusal_error("WorkBuddy 的助手接入配置已移除。", RefusalReason::not_found));
    // Sorting by id makes the result independent of the order in the file; entries that compare
    // equal keep their relative order.
    std::stable_sort(summaries.begin(), summaries.end(), compare_entries_by_id);
    return sha256_hex(json::compact_text(json::Value(std::move(summaries))));
}

// ---- detection

bool is_workbuddy_exe_name(std::string_view text) {
    // Both separators are accepted whatever the platform, because registry values and script
    // output carry Windows paths.
    auto cut = text.find_last_of("\\/");
    std::string_view last = cut == std::string_view::npos ? text : text.substr(cut + 1);
    return std::any_of(kExeNames.begin(), kExeNames.end(), [&](std::string_view n) { return ascii_iequals(last, n); });
}

// Turns one registry entry into paths to try, without looking at the disk. The icon path comes
// first because it names an actual file, while those below the location are guesses.
std::vector<fs::path> workbuddy_candidates_from_entry(std::string_view display_name, std::string_view install_location,
                                                      std::string_view display_icon) {
    std::vector<fs::path> out;
    std::string name(display_name);
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (name.find("workbuddy") == std::string::npos) return out;
    std::string_view icon = trim_unicode_space(display_icon);
    // "C:\W\WorkBuddy.exe,0" loses its index. In "C:\a,b\WorkBuddy.exe" the text behind the comma
    // is no number, so the path stays whole.
    if (auto comma = icon.rfind(','); comma != std::string_view::npos &&
                                      is_int32_text(trim_unicode_space(icon.substr(comma + 1))))
        icon = trim_unicode_space(icon.substr(0, comma));
    // Quotes go after the index: in a quoted path followed by ",0" the closing quote is at the end
    // only once the index is cut off.
    icon = strip_quotes(icon);
    // An icon may just as well point to an uninstaller or an .ico file; those are not candidates.
    if (is_workbuddy_exe_name(icon)) out.emplace_back(std::string(icon));
    std::string_view location = strip_quotes(trim_unicode_space(install_location));
    if (!location.empty())
        for (std::string_view rest : {"WorkBuddy.exe", "WorkBuddyAI.exe", "WorkBuddyAI/WorkBuddyAI.exe", "WorkBuddy/WorkBuddy.exe"})
            out.push_back(fs::path(std::string(location)) / rest);
    return out;
}

std::vector<WorkBuddyCandidate> uninstall_entry_candidates(std::vector<fs::path> paths,
                                                           const std::optional<std::string>& version) {
    std::vector<WorkBuddyCandidate> out;
    out.reserve(paths.size());
    for (auto& p : paths) out.push_back({std::move(p), version, std::string(kInstallRecord)});
    return out;
}

// Takes the first candidate that is an absolute path to a regular file, so callers express
// preference by order. Relative paths are skipped, as they would depend on the current directory.
std::optional<Detection> choose_workbuddy_candidate(const std::vector<WorkBuddyCandidate>& candidates) {
    for (const auto& c : candidates) {
        if (!c.path.is_absolute() || !is_regular_path(c.path)) continue;
        std::optional<std::string> version = c.version;
        if (!version) {
            // If the source gave no version, a file named "version" beside the executable is
            // tried. If that fails, only the version is lost, not the detection.
            auto text = read_optional_file(c.path.parent_path() / "version", 65536);
            if (text && *text && platform::is_valid_utf8(**text)) version = **text;
        }
        return Detection{true, c.path.string(), clean_version(std::move(version)), {c.source}, {}};
    }
    return std::nullopt;
}

// No value means the output could not be used; an empty list means the scan worked and found
// nothing. detect_workbuddy warns only in the first case.
std::optional<std::vector<WorkBuddyCandidate>> read_workbuddy_shortcut_output(std::string_view output) {
    if (output.size() > kShortcutOutputCap || !platform::is_valid_utf8(output)) return std::nullopt;
    output = trim_unicode_space(without_leading_boms(output));
    std::vector<WorkBuddyCandidate> out;
    if (output.empty()) return out;
    auto doc = json::parse_json_value(output);
    if (!doc || !doc->is_array()) return std::nullopt;
    const auto& items = *doc->if_array();
    // Entries past the first 128 are ignored. The script can report more, since its own limit
    // counts per root folder.
    for (std::size_t i = 0; i < items.size() && i < 128; ++i) {
        const json::Value* p = items[i].get("path");
        std::string path = p && p->is_string() ? std::string(*p->if_string()) : std::string();
        // An item without a text path has an empty one here and drops out through the same check.
        if (!is_workbuddy_exe_name(path)) continue;
        std::optional<std::string> version;
        if (const json::Value* v = items[i].get("version"); v && v->is_string()) version = std::string(*v->if_string());
        out.push_back({fs::path(path), std::move(version), std::string(kShortcut)});
    }
    return out;
}

std::string_view workbuddy_shortcut_script() { return kShortcutScript; }

// Sources are asked one after the other, and the PowerShell process is started only when the
// registry and the common folders gave nothing.
Detection detect_workbuddy(const WorkBuddyHost& host) {
    std::vector<WorkBuddyCandidate> found;
    registry_candidates(found);
    if (auto d = choose_workbuddy_candidate(found)) return *d;
    // The rejected registry candidates are dropped so that they are not tested again with the
    // folder list.
    found.clear();
    for (const char* var : {"LOCALAPPDATA", "ProgramFiles", "ProgramFiles(x86)"}) {
        auto base = env_text(var);
        if (!base) continue;
        for (std::string_view folder : {"Programs/WorkBuddy", "Programs/WorkBuddyAI", "WorkBuddy", "WorkBuddyAI",
                                        "WorkBuddy/WorkBuddyAI"})
            for (auto name : kExeNames)
                found.push_back({fs::path(*base) / folder / name, std::nullopt, std::string(kCommonFolder)});
    }
    if (auto d = choose_workbuddy_candidate(found)) return *d;
    auto command = platform::new_hidden_command(powershell_path());
    for (std::string a : {"-NoProfile", "-NonInteractive", "-Command"}) command.arg(a);
    command.arg(std::string(kShortcutScript));
    // With no input attached, the script cannot wait for someone to type.
    command.standard_input.kind = platform::StdioKind::null_device;
    auto run = platform::run_command_with_limits(command, host.shortcut_limit);
    std::optional<std::vector<WorkBuddyCandidate>> shortcuts;
    // A failed start or a non-zero exit leaves shortcuts without a value, just like unreadable
    // output, and all of these end in the warning below.
    if (run && run->status == 0) shortcuts = read_workbuddy_shortcut_output(run->stdout_bytes);
    if (!shortcuts) return Detection{false, std::nullopt, std::nullopt, {}, {std::string(kShortcutWarning)}};
    if (auto d = choose_workbuddy_candidate(*shortcuts)) return *d;
    // The scan ran through and found nothing, so the answer is "not installed" without a warning.
    return Detection{};
}

}  // namespace kavex::clients
