#pragma once
// The work on a downloaded archive behind the remote skill commands: a
// preview unpacks the skill into a temporary folder and describes it without
// touching the library; an install puts a previewed skill into the library
// and records where it came from; an update replaces an installed remote
// skill, keeping the old copy among the backups. What is installed must be
// exactly what was previewed: the commit is pinned by the download, and the
// unpacked skill must digest to the revision the preview showed.

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "resources/skill_library.hpp"
#include "resources/skill_origin.hpp"

namespace kavex::resources {

inline constexpr std::string_view kPreviewMismatch = "远程技能内容与预览不一致，请重新预览后安装。";

struct RemoteSkillPreview {
    RemoteSource source;  // as the caller gave it; a directory skill's path is the folder found
    std::string commit;
    std::string directory;
    std::string name;
    std::string description;
    std::string document;  // the whole SKILL.md
    std::string revision;

    static auto json_record() {
        using P = RemoteSkillPreview;
        return json::record<P>("RemoteSkillPreview", json::lenient, json::field("source", &P::source),
                               json::field("commit", &P::commit), json::field("directory", &P::directory),
                               json::field("name", &P::name), json::field("description", &P::description),
                               json::field("document", &P::document), json::field("revision", &P::revision));
    }
    friend bool operator==(const RemoteSkillPreview&, const RemoteSkillPreview&) = default;
};

Result<RemoteSkillPreview> preview_remote_archive(const RemoteSource& source, std::string_view commit,
                                                  std::string_view archive);
// `source` names the repository; its path becomes the folder the skill id locates.
Result<RemoteSkillPreview> preview_discovered_archive(RemoteSource source, std::string_view skill_id,
                                                      std::string_view commit, std::string_view archive);
Result<SkillRecord> install_remote_archive(const SkillLibrary& library, const RemoteSource& source,
                                           std::string_view commit, std::string_view preview_revision,
                                           std::string_view archive);
// `revision`: the installed skill's as the caller last saw it.
Result<SkillRecord> update_remote_archive(const SkillLibrary& library, std::string_view id, std::string_view revision,
                                          const RemoteSource& source, std::string_view commit,
                                          std::string_view preview_revision, std::string_view archive);

}  // namespace kavex::resources
