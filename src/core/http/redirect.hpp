#pragma once
// The redirect decision, kept apart from the transport so that it reads as
// the policy it is.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/http/types.hpp"
#include "core/url.hpp"

namespace kavex::http {

// The next hop of a followed redirect.
struct RedirectStep {
    url::Url target;
    Method method = Method::Get;
    bool drop_body = false;          // the method became GET
    bool strip_credentials = false;  // Authorization and Cookie stay behind (origin changed)
};

struct RedirectRefusal {
    std::string text;
};

// What to do with an answer: hand it back (monostate), follow it, or refuse.
using RedirectDecision = std::variant<std::monostate, RedirectStep, RedirectRefusal>;

// `hops_done` redirects were already followed; `current` answered with
// `status` and `location`; `first_origin` is the origin of the first request.
RedirectDecision plan_redirect(const RedirectPolicy& policy, unsigned hops_done, int status,
                               std::optional<std::string_view> location, const url::Url& current,
                               const url::Origin& first_origin, Method method);

}  // namespace kavex::http
