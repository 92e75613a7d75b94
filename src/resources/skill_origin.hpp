#pragma once
// Where a skill installed from a repository came from: one file per skill in
// the skill library's "origins" folder.

#include <string>
#include <string_view>

#include "core/json/codec.hpp"

namespace kavex::resources {

struct RemoteSource {
    std::string repository;
    std::string reference;  // empty when not given
    std::string path;       // the skill's folder in the repository; empty when not given

    static auto json_record() {
        using S = RemoteSource;
        return json::record<S>("RemoteSource", json::lenient, json::field("repository", &S::repository),
                               json::field("reference", &S::reference).defaulted(),
                               json::field("path", &S::path).defaulted());
    }
    friend bool operator==(const RemoteSource&, const RemoteSource&) = default;
};

struct Origin {
    RemoteSource source;
    std::string commit;
    std::string revision;  // digest of the skill folder as installed

    static auto json_record() {
        return json::record<Origin>("Origin", json::lenient, json::field("source", &Origin::source),
                                    json::field("commit", &Origin::commit),
                                    json::field("revision", &Origin::revision));
    }
    friend bool operator==(const Origin&, const Origin&) = default;
};

json::Expected<Origin> parse_skill_origin_json(std::string_view bytes);

}  // namespace kavex::resources
