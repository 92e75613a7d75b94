#include "resources/project_library.hpp"

#include <algorithm>

#include "core/digest.hpp"
#include "core/json/reader.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "resources/library_files.hpp"
#include "resources/library_locks.hpp"

namespace kavex::resources {

namespace {

constexpr std::string_view kBadId = "项目编号无效，请刷新后重试。";

// The cap the other library files have, so a damaged or planted file cannot
// make a listing read without bound.
const TextRead& store_rules() {
    static const TextRead rules{67'108'864, "项目目录库不是普通文件，请检查应用数据后重试。",
                                "项目目录库不是普通文件，请检查应用数据后重试。",
                                "项目目录库超过 64 MiB，请检查应用数据后重试。", ""};
    return rules;
}

bool valid_project_id(std::string_view id) {
    return id.size() == 64 && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// An absolute path of this system, without a ".." step.
bool absolute(std::string_view path) { return path.starts_with('/'); }
bool climbs(std::string_view path) {
    while (!path.empty()) {
        std::string_view part = path.substr(0, path.find('/'));
        if (part == "..") return true;
        path.remove_prefix(std::min(path.size(), part.size() + 1));
    }
    return false;
}

std::optional<std::string> last_component(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty() || !json::valid_utf8(name)) return std::nullopt;
    return std::string(name);
}

bool is_folder(std::string_view path) {
    auto kind = entry_kind(std::filesystem::path(path));
    return kind && *kind == EntryKind::directory;
}

ProjectView view_of(const ProjectRecord& record) {
    return ProjectView{record.id, record.name, record.path, is_folder(record.path), record.snapshot};
}

}  // namespace

std::filesystem::path project_library_dir() { return data_dir() / "project-library"; }

Result<ProjectStore> load_project_store(const std::filesystem::path& dir) {
    auto text = TRY(read_checked_text(dir / "projects.json", store_rules()));
    if (!text) return ProjectStore{};
    auto store = parse_project_store_json(*text);
    if (!store) return refuse("项目目录库损坏，请检查应用数据后重试。", RefusalReason::record_damaged);
    return std::move(*store);
}

Status write_project_store(const std::filesystem::path& dir, const ProjectStore& store) {
    auto text = json::to_pretty(store);
    if (!text) return fail(internal_error(text.error().display()));
    return write_library_file(dir / "projects.json", *text);
}

Result<ProjectList> list_projects(const std::filesystem::path& dir) {
    auto lock = TRY(lock_library(Library::Project));
    ProjectStore store = TRY(load_project_store(dir));
    ProjectList list;
    for (const auto& [key, record] : store.projects) {
        if (!valid_project_id(record.id) || record.id != sha256_hex(record.path)) {
            list.warnings.push_back("已跳过无效项目记录：" + record.name);
            continue;
        }
        if (record.path.empty() || !absolute(record.path) || climbs(record.path)) {
            list.warnings.push_back("已跳过无效项目路径：" + record.name);
            continue;
        }
        if (auto kind = entry_kind(record.path); kind && *kind == EntryKind::link) {
            list.warnings.push_back("项目“" + record.name + "”是符号链接，已隐藏。");
            continue;
        }
        list.projects.push_back(view_of(record));
    }
    std::stable_sort(list.projects.begin(), list.projects.end(), [](const ProjectView& a, const ProjectView& b) {
        return a.name != b.name ? a.name < b.name : a.path < b.path;
    });
    return list;
}

Result<ProjectView> save_project(const std::filesystem::path& dir, const SaveProject& input) {
    auto lock = TRY(lock_library(Library::Project));
    const std::string path(trim_unicode_space(input.path));
    if (path.empty() || path.size() > 4096)
        return refuse("项目目录路径不能为空且不能超过 4096 个字符。", RefusalReason::input_invalid);
    if (!absolute(path)) return refuse("项目目录必须使用绝对路径。", RefusalReason::input_invalid);
    if (climbs(path)) return refuse("项目目录不能包含上级目录跳转。", RefusalReason::input_invalid);
    auto kind = entry_kind(path);
    if (!kind || *kind == EntryKind::missing) return refuse("项目目录不存在或无法读取。", RefusalReason::input_invalid);
    if (*kind == EntryKind::link) return refuse("项目目录不能是符号链接。", RefusalReason::unsafe_path);
    if (*kind != EntryKind::directory) return refuse("项目路径必须是目录。", RefusalReason::input_invalid);
    const std::string id = sha256_hex(path);
    if (input.id && (!valid_project_id(*input.id) || *input.id != id))
        return refuse("项目编号与目录路径不匹配，请刷新后重试。", RefusalReason::changed_meanwhile);
    ProjectStore store = TRY(load_project_store(dir));
    std::string name(trim_unicode_space(input.name));
    if (name.empty()) name = last_component(path).value_or("未命名项目");
    if (utf8_length(name) > 160) return refuse("项目名称不能超过 160 个字符。", RefusalReason::input_invalid);
    std::optional<ProjectSnapshot> snapshot = input.snapshot;
    if (!snapshot)
        if (auto it = store.projects.find(id); it != store.projects.end()) snapshot = it->second.snapshot;
    ProjectRecord record{id, std::move(name), path, std::move(snapshot)};
    store.projects.insert_or_assign(id, record);
    TRY(write_project_store(dir, store));
    return view_of(record);
}

Status remove_project(const std::filesystem::path& dir, std::string_view id) {
    auto lock = TRY(lock_library(Library::Project));
    if (!valid_project_id(id)) return refuse(kBadId, RefusalReason::not_found);
    ProjectStore store = TRY(load_project_store(dir));
    if (store.projects.erase(std::string(id)) == 0)
        return refuse("项目已移除或不存在，请刷新列表。", RefusalReason::not_found);
    return write_project_store(dir, store);
}

Result<ProjectView> get_project(const std::filesystem::path& dir, std::string_view id) {
    if (!valid_project_id(id)) return refuse(kBadId, RefusalReason::not_found);
    ProjectList list = TRY(list_projects(dir));
    for (auto& view : list.projects)
        if (view.id == id) return std::move(view);
    return refuse("项目不存在或已被移除，请刷新列表。", RefusalReason::not_found);
}

}  // namespace kavex::resources
