#pragma once
// The JSON fuzz harness, shared by the libFuzzer target and the regression test.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/codec.hpp"

namespace kavex::fuzz {

struct FuzzInner {
    std::string name;
    std::optional<std::uint16_t> port;
    static auto json_record() {
        return json::record<FuzzInner>("Inner", json::strict, json::field("name", &FuzzInner::name),
                                       json::field("port", &FuzzInner::port).required());
    }
};

struct FuzzRecord {
    std::string id;
    std::optional<std::string> note;
    std::int64_t when = 0;
    double ratio = 0;
    std::vector<FuzzInner> inners;
    std::map<std::string, std::uint32_t> counts;
    std::set<std::string> tags;
    json::Value extra;
    bool on = false;
    static auto json_record() {
        return json::record<FuzzRecord>(
            "Record", json::lenient, json::field("id", &FuzzRecord::id), json::field("note", &FuzzRecord::note),
            json::field("when", &FuzzRecord::when).defaulted(), json::field("ratio", &FuzzRecord::ratio).defaulted(),
            json::field("inners", &FuzzRecord::inners).defaulted(), json::field("counts", &FuzzRecord::counts).defaulted(),
            json::field("tags", &FuzzRecord::tags).defaulted(), json::field("extra", &FuzzRecord::extra).defaulted(),
            json::field("on", &FuzzRecord::on).defaulted());
    }
};

// False when an invariant breaks (the caller aborts); crashes show themselves.
inline bool json_one_input(std::string_view bytes) {
    auto v = json::parse_json_value(bytes);
    if (v) {
        auto compact = json::compact_text(*v);
        auto again = json::parse_json_value(compact);
        if (!again || !(*again == *v) || json::compact_text(*again) != compact) return false;
        auto pretty = json::parse_json_value(json::pretty_text(*v));
        if (!pretty || !(*pretty == *v)) return false;
        auto from_value = json::from_value<FuzzRecord>(*v);
        auto from_text = json::parse_text<FuzzRecord>(bytes);
        // A value road failure always has no position; the two roads agree on success.
        if (from_text && !from_value) return false;
        if (from_text) {
            auto a = json::to_compact(*from_text);
            auto b = json::to_compact(*from_value);
            if (!a || !b || *a != *b) return false;
            auto back = json::parse_text<FuzzRecord>(*a);
            if (!back || *json::to_compact(*back) != *a) return false;
        }
    } else {
        if (!v.error().has_position()) return false;
        (void)json::parse_text<FuzzRecord>(bytes);
    }
    json::Reader r(bytes);
    auto skipped = r.skip_value();
    // What the full reader takes whole, a skip passes over whole: the form
    // it checks is part of what the reader checks.
    if (v && (!skipped || !r.finish())) return false;
    // The same bytes as the text of one string (quotes, backslashes and
    // controls left out, so that only their UTF-8 decides): read back
    // exactly when they are well-formed.
    std::string inner;
    for (unsigned char c : bytes)
        if (c >= 0x20 && c != '"' && c != '\\') inner += static_cast<char>(c);
    auto s = json::parse_json_value("\"" + inner + "\"");
    if (s.has_value() != json::valid_utf8(inner)) return false;
    if (s && s->as_str() != inner) return false;
    return true;
}

}  // namespace kavex::fuzz
