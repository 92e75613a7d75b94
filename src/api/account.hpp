#pragma once
// The account reads and CLI keys of the platform's account API: quota, the
// model catalog of the key groups, the CLI keys minted for this device, the
// published announcements and the usage analytics. Every operation is one
// exchange with the signed-in account's access token; none retries or caches.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/api_client.hpp"
#include "api/records.hpp"
#include "core/error.hpp"
#include "core/time.hpp"

namespace kavex::api {

using boost::asio::awaitable;

awaitable<Result<Quota>> fetch_quota(const ApiClient& client, SecretString token);
awaitable<Result<ModelCatalog>> fetch_model_catalog(const ApiClient& client, SecretString token);

// The keys of the reply's data: the data when it is an array, else its member
// `keys`, else none. API_ERROR with the (redacted) reading error's text when
// that list does not read.
awaitable<Result<std::vector<MintedKey>>> list_cli_keys(const ApiClient& client, SecretString token);
Result<std::vector<MintedKey>> cli_keys_from_data(const json::Value& data, std::string_view token);
inline constexpr std::string_view kMintUnanswered =
    "创建应用专用密钥时没有收到回答，密钥可能已经创建，但本机没有收到它。请在应用专用密钥列表中确认；多出的密钥可以撤销。";
// 404 answers SCOPE_RECONSENT_REQUIRED without decoding. Errors carry no retry
// hint and never hold the token or a key the reply carried; a lost answer
// says so (kMintUnanswered, params.unanswered).
awaitable<Result<MintedKey>> mint_cli_key(const ApiClient& client, SecretString token, std::string device_label,
                                          std::optional<std::string> group);
awaitable<Status> revoke_cli_key(const ApiClient& client, SecretString token, std::int64_t key_id);

// Announcements: 15 s for the whole exchange, at most 512 KiB of body, and
// NETWORK_UNREACHABLE "平台公告暂时无法读取" for every failure of the exchange.
inline constexpr std::uint64_t kAnnouncementsBodyLimit = 524288;
inline constexpr http::Milliseconds kCappedFetchTimeout{15000};
awaitable<Result<std::vector<Announcement>>> fetch_published_announcements(
    const ApiClient& client, SecretString token, http::Milliseconds timeout = kCappedFetchTimeout);
// API_ERROR "平台公告格式无效" when any item breaks a rule; the whole list is refused.
Result<std::vector<Announcement>> validate_announcements(PublishedAnnouncements announcements);

// Usage analytics: the same exchange rules with 128 KiB and messages of their own.
inline constexpr std::uint64_t kAnalyticsBodyLimit = 131072;
Status validate_analytics_request(std::string_view period, std::int32_t tz_offset_minutes);
awaitable<Result<AccountAnalytics>> fetch_analytics(const ApiClient& client, SecretString token,
                                                    std::string period, std::int32_t tz_offset_minutes,
                                                    http::Milliseconds timeout = kCappedFetchTimeout);
Status validate_analytics_report(const AccountAnalytics& report, std::string_view period,
                                 std::int32_t tz_offset_minutes);

// An RFC 3339 date-time with its offset; "t" or a space may stand for "T".
bool is_rfc3339_date_time(std::string_view text);

}  // namespace kavex::api
