/*
 * Turns one answer into a decision: what is no redirect to follow comes back as monostate, then
 * each check may refuse, and what passes all of them becomes a step. No state is kept here, so the
 * hop count comes from the caller.
 */
#include "core/http/redirect.hpp"

#include <fmt/format.h>

namespace kavex::http {

RedirectDecision plan_redirect(const RedirectPolicy& policy, unsigned hops_done, int status,
                               std::optional<std::string_view> location, const url::Url& current,
                               const url::Origin& first_origin, Method method) {
    if (policy.mode == RedirectMode::None) return std::monostate{};
    if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) return std::monostate{};
    if (!location) return std::monostate{};

    auto target = url::Url::parse(*location, current);
    if (!target) {
        return RedirectRefusal{
            fmt::format("redirect location is not a valid URL: {}", url::parse_error_text(target.error()))};
    }
    // With max_hops 2, hops_done 0 and 1 pass and the third redirect is refused.
    if (hops_done >= policy.max_hops) {
        return RedirectRefusal{fmt::format("too many redirects (more than {})", policy.max_hops)};
    }
    const std::string& scheme = target->scheme();
    if (scheme != "http" && scheme != "https") {
        return RedirectRefusal{fmt::format("redirect to the scheme \"{}\" refused", scheme)};
    }
    if (current.scheme() == "https" && scheme == "http") return RedirectRefusal{"redirect from https to http refused"};
    url::Origin origin = target->origin();
    if (policy.mode == RedirectMode::SameOrigin && !origin.same_origin(first_origin)) {
        return RedirectRefusal{fmt::format("redirect to another origin ({}) refused", origin.serialize())};
    }

    RedirectStep step;
    step.method = method;
    // As browsers do: 303 always, and 301/302 after a POST, continue with GET.
    if ((status == 303 && method != Method::Head) || ((status == 301 || status == 302) && method == Method::Post)) {
        step.method = Method::Get;
        step.drop_body = true;
    }
    // Measured against the hop that just answered, while SameOrigin above measures against the
    // first request.
    step.strip_credentials = !origin.same_origin(current.origin());
    // Moved last, since `scheme` refers into the target.
    step.target = std::move(*target);
    return step;
}

}  // namespace kavex::http
