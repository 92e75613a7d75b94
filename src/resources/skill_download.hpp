#pragma once
// Downloading a remote skill: its Git reference resolved to a commit through
// GitHub's REST API, then the repository's gzip tar archive at that commit
// from GitHub's archive host. Both requests are anonymous, follow no
// redirect and read their bodies under a cap, enforced on the declared length
// and while streaming. Nothing is cached: every preview, install and update
// resolves afresh, so an install gets exactly the commit its preview showed.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/async/runtime.hpp"
#include "core/error.hpp"
#include "core/http/client.hpp"
#include "core/site_config.hpp"
#include "resources/skill_origin.hpp"

namespace kavex::resources {

inline constexpr std::uint64_t kCommitReplyMax = 8'388'608;   // 8 MiB
inline constexpr std::uint64_t kArchiveDownloadMax = 67'108'864;  // 64 MiB
inline constexpr std::string_view kSkillUserAgent = "Kavex-Desktop";

// Where the remote skill requests go, and how long they may take: GitHub's
// services and the skill directory unless a test points them elsewhere.
struct SkillReach {
    std::string github_api = "https://api.github.com";
    std::string github_archive = "https://codeload.github.com";
    std::string directory;  // the directory's origin; empty: no directory to search
    std::string ca_bundle_pem;  // trusted instead of the system's roots; empty: the system's
    std::vector<http::PinnedHost> host_overrides;
    bool system_proxy_allowed = true;
    std::chrono::milliseconds github_timeout{90'000};     // per request, connection to the end of the body
    std::chrono::milliseconds directory_timeout{15'000};  // the whole exchange
};

// GitHub's services, and the skill directory the site names (its trailing
// slashes dropped), or none.
SkillReach site_skill_reach(const SiteConfig& site);

// A client of the remote skill requests: no credential, no redirect followed,
// the whole exchange within `timeout`; one that cannot be built is refused with `failure`.
Result<http::Client> skill_client(const SkillReach& reach, boost::asio::any_io_executor executor,
                                  std::chrono::milliseconds timeout, std::string_view failure);

// The whole body of an answer within `limit` bytes; a status outside
// 200-299 (redirects included), a body over the limit or one cut off are refused.
async::Task<Result<std::string>> read_capped_response_body(http::Response& response, std::uint64_t limit);

struct DownloadedArchive {
    std::string commit;  // 40 hex digits as GitHub gave them
    std::string bytes;
};

// The commit of GitHub's answer to a commit request: its "sha", 40
// hexadecimal digits of either case, as given. A body that is not JSON
// fails with the parser's text (INTERNAL).
Result<std::string> read_commit_answer(std::string_view body);

// With `expected_commit`, a reference that now names another commit is
// refused before anything is downloaded.
async::Task<Result<DownloadedArchive>> download_remote_skill_archive(SkillReach reach,
                                                                     boost::asio::any_io_executor executor,
                                                                     RemoteSource source,
                                                                     std::optional<std::string> expected_commit);

}  // namespace kavex::resources
