#pragma once
// The URL fuzz harness: the parser (and its short road for URLs already
// written as they serialise), relative references against a base, the
// setters and the form and percent codecs. Nothing may crash; a parsed URL
// reads back to itself from its serialisation, and the short road agrees
// with the full parse.

#include <string>
#include <string_view>

#include "core/url.hpp"
#include "fuzz/fuzz_input.hpp"

namespace kavex::fuzz {

inline bool url_reads_back(const url::Url& u) {
    const std::string href = u.href();
    auto again = url::Url::parse(href);
    return again && again->href() == href;
}

inline bool url_one_input(std::string_view bytes) {
    InputCursor in(bytes);
    const std::uint8_t mode = in.byte();
    const std::string_view first = in.until('\n');
    const std::string_view second = in.rest();

    auto plain = url::Url::parse(first);
    bool as_written = false;
    auto road = url::Url::parse(first, as_written);
    if (plain.has_value() != road.has_value()) return false;
    if (!plain) {
        if (plain.error() != road.error() || url::parse_error_text(plain.error()).empty()) return false;
    } else {
        if (plain->href() != road->href() || plain->origin().serialize() != road->origin().serialize()) return false;
        if (as_written && road->href() != first) return false;
        if (!url_reads_back(*plain)) return false;

        auto relative = url::Url::parse(second, *plain);
        if (relative && !url_reads_back(*relative)) return false;

        url::Url edited = *plain;
        switch (mode % 6) {
            case 0: edited.set_path(second); break;
            case 1: edited.set_host(second); break;
            case 2: edited.set_query(second); break;
            case 3: edited.append_query_pair(second, first); break;
            case 4: edited.push_path_segment(second); break;
            default: edited.pop_path_segment_if_empty(); break;
        }
        (void)edited.href();
        (void)edited.query_pairs();
        (void)edited.port_or_known_default();
    }
    (void)url::form_urldecode(bytes);
    (void)url::percent_decode(bytes);
    (void)url::form_urlencode(bytes);
    return true;
}

}  // namespace kavex::fuzz
