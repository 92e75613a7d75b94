#pragma once
// What the front end may call over the command channel. The program's own
// commands are open to the page the shell serves itself and closed to any
// other origin; the shell's facility operations ("window.show") only as granted.

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavex::shell {

enum class PageOrigin { Local, Remote };

struct Grant {
    std::string operation;                      // "facility.operation"
    std::vector<std::string> window_patterns;   // wildcard patterns of window labels
    std::vector<std::string> webview_patterns;  // wildcard patterns of web-view labels
    PageOrigin origin = PageOrigin::Local;
};

// The operations a facility defines; used to explain a refusal.
struct FacilityCatalogue {
    std::string facility;
    std::vector<std::string> operations;
};

struct PermissionSet {
    std::vector<Grant> grants;
    std::vector<std::string> opener_scope;  // URL patterns the opener may open
    std::vector<FacilityCatalogue> catalogue;
};

PermissionSet build_permission_set();

// Facility operations carry a dot ("event.listen"); command names never do.
bool is_facility_operation(std::string_view name) noexcept;

// '*' matches any run of bytes, everything else matches itself.
bool wildcard_match(std::string_view pattern, std::string_view text) noexcept;

struct FrontEndCall {
    std::string_view name;
    std::string_view window_label;
    std::string_view webview_label;
    PageOrigin origin = PageOrigin::Local;
    // The URL handed to the opener, when the call is "opener.open_url".
    std::string_view opener_url;
};

// Allowed, or the refusal text (which names the command).
std::expected<void, std::string> check_front_end_call(const PermissionSet& permissions, const FrontEndCall& call);

}  // namespace kavex::shell
