/*
 * Reads a release document from JSON and answers with an offer, with nothing newer, or with a
 * refusal. The version is compared first, and only a newer one has its platform entry and package
 * fields read.
 */
#include "shell/release_document.hpp"

#include "core/json/reader.hpp"
#include "core/semver.hpp"

namespace kavex::shell {

// The text is copied, so the result stays valid after the parsed document is gone.
std::optional<std::string> string_member(const json::Value& v, std::string_view key) {
    const json::Value* m = v.get(key);
    if (m == nullptr || !m->is_string()) return std::nullopt;
    return std::string(m->as_str());
}

std::variant<std::monostate, ReleaseOffer, ReleaseRefusal> read_release_document(std::string_view body,
                                                                                  std::string_view platform,
                                                                                  std::string_view running) {
    auto doc = json::parse_json_value(body);
    if (!doc || !doc->is_object()) return ReleaseRefusal::Other;
    auto version_text = string_member(*doc, "version");
    if (!version_text) return ReleaseRefusal::Other;
    std::string_view plain = *version_text;
    // One leading "v" is dropped, so "v1.2.0" is read and offered as "1.2.0". The running version
    // gets no such treatment and must parse as it stands.
    if (plain.starts_with('v')) plain.remove_prefix(1);
    auto offered = parse_semver(plain);
    auto current = parse_semver(running);
    if (!offered || !current) return ReleaseRefusal::Other;
    // Decided before the platform lookup: a document that is not newer gives monostate even when
    // it lacks this platform.
    if (semver_precedence(*offered, *current) != std::strong_ordering::greater) return std::monostate{};
    // Without a "platforms" member the document itself serves as the entry, with url, signature
    // and sha256 at its top level.
    const json::Value* entry = &*doc;
    if (const json::Value* platforms = doc->get("platforms"); platforms != nullptr) {
        if (!platforms->is_object()) return ReleaseRefusal::Other;
        entry = platforms->get(platform);
        if (entry == nullptr) return ReleaseRefusal::NoPlatform;
    }
    ReleaseOffer offer;
    offer.version = std::string(plain);
    offer.current_version = std::string(running);
    // Notes come from the document, not the platform entry, and may be missing without a refusal.
    offer.notes = string_member(*doc, "notes");
    auto url = string_member(*entry, "url");
    auto signature = string_member(*entry, "signature");
    auto digest = string_member(*entry, "sha256");
    if (!url || !signature) return ReleaseRefusal::Other;
    // The package's digest is part of what the feed promises on this platform.
    if (!digest) return ReleaseRefusal::Other;
    offer.url = std::move(*url);
    offer.signature = std::move(*signature);
    offer.sha256 = std::move(*digest);
    return offer;
}

}  // namespace kavex::shell
