#include "commands/save_export.hpp"

#include "commands/dialog_wait.hpp"
#include "core/atomic.hpp"
#include "platform/file.hpp"
#include "sessions/discovery.hpp"

namespace kavex::commands {

namespace {

// The dialog's answer, or none when the dialog went away without one.
std::optional<shell::SaveDialogAnswer> ask_save_location(const shell::AppHandle& app, shell::SaveDialogRequest request) {
    if (!app.facilities.save_dialog) return std::nullopt;
    return wait_for_dialog([&app, &request](DialogAnswerFn answer) {
        app.facilities.save_dialog(std::move(request), std::move(answer));
    });
}

}  // namespace

Result<std::optional<std::string>> save_through_dialog(const shell::AppHandle* app, shell::SaveDialogRequest request,
                                                       std::string_view text) {
    if (app == nullptr) return fail(ErrorCode::IO, std::string(kSaveDialogClosed));
    auto answer = ask_save_location(*app, std::move(request));
    if (!answer) return fail(ErrorCode::IO, std::string(kSaveDialogClosed));
    switch (answer->kind) {
        case shell::SaveDialogAnswer::Kind::Cancelled: return std::optional<std::string>();
        case shell::SaveDialogAnswer::Kind::NotAFile: return fail(ErrorCode::IO, std::string(kSaveLocationUnusable));
        case shell::SaveDialogAnswer::Kind::Chosen: break;
    }
    const auto& path = answer->path;
    if (auto info = platform::stat_nofollow(path); info && info->kind != platform::FileKind::regular)
        return fail(refusal_error(kSaveTargetNotAFile, RefusalReason::unsafe_path));
    TRY(atomic_write(path, text, false));
    return std::optional<std::string>(sessions::path_text(path));
}

}  // namespace kavex::commands
