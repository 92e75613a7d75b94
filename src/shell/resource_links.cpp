/*
 * Checks resource links, queues them under a mutex and hands them out oldest first. An accepted
 * link raises the window and emits an event without the link's text; the front end reads it with
 * peek and removes it with dismiss.
 */
#include "shell/resource_links.hpp"

#include <spdlog/spdlog.h>

#include <cctype>

#include "core/url.hpp"
#include "shell/app_config.hpp"
#include "shell/app_handle.hpp"

namespace kavex::shell {

// Returns the parser's normalised text, which accept uses to recognise duplicates.
std::optional<std::string> accepted_resource_link(std::string_view text) {
    auto parsed = url::Url::parse(text);
    if (!parsed) return std::nullopt;
    const url::Url& u = *parsed;
    if (u.scheme() != kDeepLinkScheme) return std::nullopt;
    if (u.host() != "v1") return std::nullopt;
    if (u.path() != "/import") return std::nullopt;
    if (!u.username().empty() || !u.password().empty()) return std::nullopt;
    if (u.port()) return std::nullopt;
    if (u.fragment()) return std::nullopt;
    return u.href();
}

bool ResourceLinks::accept(std::string_view text) {
    std::lock_guard lock(mutex_);
    // Tested before parsing, so oversized text is never parsed.
    if (text.size() > kMaxResourceLinkBytes || queue_.size() >= kMaxWaitingResourceLinks ||
        text.size() + waiting_bytes_ > kMaxResourceLinkBytes)
        return false;
    auto url = accepted_resource_link(text);
    if (!url) return false;
    for (const auto& waiting : queue_)
        if (waiting.url == *url) return false;
    // Counts the normalised text, the same size that dismiss subtracts later.
    waiting_bytes_ += url->size();
    // Ids start at 1 and rise, and a refused link uses none up.
    queue_.push_back(PendingResourceLink{++last_id_, std::move(*url)});
    // The link's text stays out of the log: its query may carry anything.
    spdlog::info("resource link {} waits for the front end", last_id_);
    return true;
}

std::optional<PendingResourceLink> ResourceLinks::peek() const {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    return queue_.front();
}

void ResourceLinks::dismiss(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    // The id must match the front, so dismissing link 1 twice does not drop link 2.
    if (queue_.empty() || queue_.front().id != id) return;
    waiting_bytes_ -= queue_.front().url.size();
    queue_.pop_front();
    spdlog::info("resource link {} dismissed by the front end", id);
}

void accept_resource_link(ResourceLinks& links, const AppHandle& app, std::string_view text) {
    // The link is queued before the host is tested, so without a host it still waits for peek.
    if (!links.accept(text) || app.host == nullptr) return;
    app.host->show_window();
    app.host->unminimize_window();
    app.host->focus_window();
    app.host->emit(kResourceImportEvent, json::Value());
}

bool looks_like_resource_link(std::string_view argument) {
    // The colon keeps out longer schemes that merely begin with the same letters.
    const std::string prefix = std::string(kDeepLinkScheme) + ":";
    if (argument.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(argument[i])) != prefix[i]) return false;
    return true;
}

}  // namespace kavex::shell
