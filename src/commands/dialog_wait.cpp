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
        if (channel->answered) return;
        channel->answered = true;
        channel->promise->set_value(std::move(answer));
    });
    channel.reset();
    return future.get();
}

}  // namespace kavex::commands
