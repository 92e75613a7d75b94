/*
 * Turns a dialog that answers through a callback into a call that blocks for its one answer.
 * wait_for_dialog waits on a future that the callback's shared channel fulfils, and pick_folder
 * maps what comes back to a path, an empty pick or an IO error.
 */
#include "commands/dialog_wait.hpp"

#include <future>
#include <memory>

namespace kavex::commands {

std::optional<shell::SaveDialogAnswer> wait_for_dialog(const std::function<void(DialogAnswerFn)>& show) {
    auto promise = std::make_shared<std::promise<std::optional<shell::SaveDialogAnswer>>>();
    auto future = promise->get_future();
    // Set once: by the answer, or by the last copy of the callback going away unanswered.
    struct Channel {
        std::shared_ptr<std::promise<std::optional<shell::SaveDialogAnswer>>> promise;
        bool answered = false;
        ~Channel() {
            if (!answered && promise) promise->set_value(std::nullopt);
        }
    };
    auto channel = std::make_shared<Channel>();
    channel->promise = promise;
    show([channel](shell::SaveDialogAnswer answer) {
        // A second set_value on one promise throws std::future_error, so later answers are
        // dropped.
        if (channel->answered) return;
        channel->answered = true;
        channel->promise->set_value(std::move(answer));
    });
    // Held through the wait, this reference would keep the channel alive, its destructor could not
    // report an unanswered dialog, and get() would block forever.
    channel.reset();
    return future.get();
}

Result<std::optional<std::filesystem::path>> pick_folder(const shell::AppHandle* app, std::string_view title,
                                                         std::string_view unusable) {
    using Picked = std::optional<std::filesystem::path>;
    if (app == nullptr || !app->facilities.folder_dialog) return fail(ErrorCode::IO, std::string(kFolderDialogClosed));
    auto answer = wait_for_dialog(
        [app, &title](DialogAnswerFn reply) { app->facilities.folder_dialog(std::string(title), std::move(reply)); });
    if (!answer) return fail(ErrorCode::IO, std::string(kFolderDialogClosed));
    switch (answer->kind) {
        // A cancel succeeds with an empty optional, so callers check both the result and the path.
        case shell::SaveDialogAnswer::Kind::Cancelled: return Picked();
        case shell::SaveDialogAnswer::Kind::NotAFile: return fail(ErrorCode::IO, std::string(unusable));
        case shell::SaveDialogAnswer::Kind::Chosen: break;
    }
    return Picked(std::move(answer->path));
}

}  // namespace kavex::commands
