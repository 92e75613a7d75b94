#pragma once
// Announcements with their read state: the per-account scope, the read-state
// file of each scope, the rules that turn a list and a state into unread ids,
// and the two commands. A scope seen for the first time takes everything then
// published as read (the baseline). Fetches start at most once per 30 s per
// scope; in between the list fetched last is served from memory.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "account/guard.hpp"
#include "account/read_state.hpp"
#include "api/records.hpp"

namespace kavex::account {

inline constexpr std::uint64_t kReadStateFileLimit = 1048576;
inline constexpr std::size_t kAcknowledgedLimit = 4096;
inline constexpr std::size_t kAcknowledgeBatchLimit = 100;
inline constexpr std::chrono::seconds kAnnouncementFetchInterval{30};

// The result of both commands (also AnnouncementState).
struct AnnouncementView {
    std::string scope;
    std::vector<api::Announcement> items;
    std::vector<std::string> unread_ids;

    static auto json_record() {
        using R = AnnouncementView;
        return json::record<R>("AnnouncementView", json::lenient, json::field("scope", &R::scope),
                               json::field("items", &R::items), json::field("unread_ids", &R::unread_ids));
    }
    friend bool operator==(const AnnouncementView&, const AnnouncementView&) = default;
};

// SHA-256 hex of the compact array [site_id, issuer without trailing "/", sub].
std::string announcement_scope_of(std::string_view site_id, std::string_view issuer, std::string_view subject);
// SESSION_EXPIRED "请先登录账户" without a session that names a subject.
async::Task<Result<std::string>> announcement_scope(app::App& app, const AccountEnv& env);
// SESSION_EXPIRED "账户已变化，请重新读取公告" when the scope now differs.
async::Task<Status> check_announcement_scope(app::App& app, const AccountEnv& env, std::string_view expected);

// The scope's file, "<scope>.json" in the store's folder.
std::filesystem::path read_state_path(const std::filesystem::path& dir, std::string_view scope);
// Makes the store hold the scope's state (missing file: empty state); an
// oversized or unreadable file leaves the store as it was.
Status load_read_state(app::AnnouncementStore& store, std::string_view scope);
Status save_read_state(const std::filesystem::path& dir, std::string_view scope, const ReadState& state);

void initialize_baseline(ReadState& state, const std::vector<api::Announcement>& items);
// API_ERROR "公告已变化，请刷新后重试" for more than 100 ids or an id that is not
// a current item; then at most 4096 acknowledged ids are kept, the oldest that
// are no longer published going first.
Status acknowledge_ids(ReadState& state, const std::vector<std::string>& ids,
                       const std::vector<api::Announcement>& items);
std::vector<std::string> unread_ids(const ReadState& state, const std::vector<api::Announcement>& items);
AnnouncementView build_announcement_view(const ReadState& state, std::string scope,
                                         const std::vector<api::Announcement>& items);

async::Task<Result<AnnouncementView>> get_announcements(app::App& app, const AccountEnv& env);
async::Task<Result<AnnouncementView>> acknowledge_announcements(app::App& app, const AccountEnv& env,
                                                                std::string scope, std::vector<std::string> ids);

}  // namespace kavex::account
