#pragma once
// What routing reads of a request body, found in one pass without building
// it, and the same-dialect edits (model, stream_options) written into the
// client's own bytes: a large conversation is checked and copied once, not
// built into values and written out again.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kavex::proxy {

struct BodyOutline {
    std::string model;  // empty when absent or not a string
    bool stream = false;
    // Where the top-level values stand, [begin, end) in the body.
    struct Range {
        std::size_t begin = 0, end = 0;
    };
    std::optional<Range> model_at;
    std::optional<Range> stream_options_at;
    std::size_t close = 0;     // the top-level closing brace
    bool has_members = false;
    // False when a top-level key repeats or holds an escape: such a body is
    // built and written whole, so the upstream reads exactly one of each key.
    bool editable = true;
};

// None unless the body is one valid JSON object.
std::optional<BodyOutline> outline_request_body(std::string_view body);

// The body with "model" set to `model` (when given) and, when asked,
// "stream_options" set to {"include_usage":true}; members missing are added
// at the end, as the value edits add them.
std::string edit_request_body(std::string_view body, const BodyOutline& outline,
                              std::optional<std::string_view> model, bool include_usage);

}  // namespace kavex::proxy
