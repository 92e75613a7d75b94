#pragma once
// Resource links (kavexdesktop://v1/import?...) that reach the program as a
// start argument or through a later start, queued until the front end takes
// them. The program never looks inside a link: the front end decides, and the
// user sees each one in the window before anything becomes of it.

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shell/resource_link_records.hpp"

namespace kavex::shell {

struct AppHandle;

inline constexpr std::size_t kMaxResourceLinkBytes = 3 * 1024 * 1024;  // one offer, and all that wait
inline constexpr std::size_t kMaxWaitingResourceLinks = 8;

// Whether the text is a link of the accepted form; its normalised text when it is.
std::optional<std::string> accepted_resource_link(std::string_view text);

class ResourceLinks {
public:
    // Queues the link when it has the accepted form, fits the limits and is
    // not already waiting. A refusal is silent.
    bool accept(std::string_view text);
    [[nodiscard]] std::optional<PendingResourceLink> peek() const;
    // Removes the oldest link when it has this id; anything else does nothing.
    void dismiss(std::uint64_t id);

private:
    mutable std::mutex mutex_;
    std::deque<PendingResourceLink> queue_;
    std::uint64_t last_id_ = 0;
    std::size_t waiting_bytes_ = 0;
};

// Offers the text; an accepted link brings window `main` forward and tells
// the front end that a link waits. Runs on the window loop's thread.
void accept_resource_link(ResourceLinks& links, const AppHandle& app, std::string_view text);

// The arguments of a start that are links of the program's scheme (the program path excluded).
bool looks_like_resource_link(std::string_view argument);

inline constexpr std::string_view kResourceImportEvent = "resource-import-available";

}  // namespace kavex::shell
