#pragma once
// A system dialog asked from a command: shown by the host on the window's
// thread, its one answer awaited on the calling thread (a blocking-pool
// thread, never the runtime's).

#include <functional>
#include <optional>

#include "shell/app_handle.hpp"

namespace kavex::commands {

using DialogAnswerFn = std::function<void(shell::SaveDialogAnswer)>;

// Hands `show` the callback and waits for its answer; none when every copy of
// the callback went away without one (the dialog closed without answering).
std::optional<shell::SaveDialogAnswer> wait_for_dialog(const std::function<void(DialogAnswerFn)>& show);

}  // namespace kavex::commands
