#pragma once
// What routing reads of a request body, found in one pass without building
// it, and the same-dialect edits (model, stream_options) written into the
// client's own bytes: a large conversation is checked and copied once, not
// built into values and written out again.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/error.hpp"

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

// Why a body is refused (with status 400).
enum class BodyFault : std::uint8_t {
    NotObject,  // not one valid JSON object
    TooDeep,    // one, but nested deeper than a built value may be
};
std::string_view body_fault_message(BodyFault fault) noexcept;
// The fault of a body that outlined but could not be built.
BodyFault build_fault(const json::Error& error) noexcept;

// None unless the body is one valid JSON object; `fault`, when given, then
// says why.
std::optional<BodyOutline> outline_request_body(std::string_view body, BodyFault* fault = nullptr);

// The body with "model" set to `model` (when given) and, when asked,
// "stream_options" set to {"include_usage":true}; members missing are added
// at the end, as the value edits add them.
std::string edit_request_body(std::string_view body, const BodyOutline& outline,
                              std::optional<std::string_view> model, bool include_usage);

// Room kept behind a request body as it is read, so that its edits are
// made where it stands, without a second copy of a large body.
inline constexpr std::size_t kBodyEditRoom = 512;

// What an edit in place replaced: enough to give the client's text back.
struct BodyEdits {
    struct Splice {
        std::size_t at = 0;      // in the edited text
        std::size_t length = 0;  // of what stands there now
        std::string was;         // what stood there in the client's text
    };
    std::array<Splice, 3> splices;
    std::size_t count = 0;
};

// The edits of edit_request_body made in `body` itself; `outline` is that
// of the body before them.
BodyEdits edit_request_body_in_place(std::string& body, const BodyOutline& outline,
                                     std::optional<std::string_view> model, bool include_usage);
// The client's text again, from the edited one.
std::string restore_request_body(std::string_view edited, const BodyEdits& edits);

}  // namespace kavex::proxy
