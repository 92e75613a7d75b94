/*
 * Declares plain structs and, beside them, the field lists that the JSON codec reads and writes
 * them by. A field marked defaulted() may be missing and keeps its initial value; a plain field
 * that is not optional makes the read fail when it is missing. Three records need different lists
 * for reading and writing. They have an In and an Out type derived from the plain struct, and the
 * Codec specialisations at the end join the two through SplitCodec. Code elsewhere therefore
 * handles just the plain struct.
 */
#pragma once
// The records exchanged with the platform's account API and the relay lines,
// read strictly as the platform sends them and written as the front end gets
// them. A key secret is never held in a record that is written: user keys and
// CLI keys keep only the masked form, and the two records that carry a full
// key (RevealedUserKey, MintedKey::key) never write it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/codec.hpp"
#include "core/redact.hpp"
#include "core/secret.hpp"

namespace kavex::api {

// An optional text masked with mask_secret when read and again when written.
struct MaskedSecretCodec {
    // Masking does not change the type the front end sees: still a text or null.
    static constexpr std::string_view ts_type() { return "string | null"; }
    static std::string_view wanted() { return "a string"; }
    static json::Expected<std::optional<std::string>> read(json::Reader& r) {
        auto v = TRY(json::Codec<std::optional<std::string>>::read(r));
        // Masked before the value is handed on, so the record never stores the text as it was
        // received. None stays none.
        if (v) *v = mask_secret(*v);
        return v;
    }
    // The same masking for a value taken from a parsed tree; both ways in must mask, or the full
    // text could reach a record through one of them.
    static json::Expected<std::optional<std::string>> from_value(const json::Value& v) {
        auto out = TRY(json::Codec<std::optional<std::string>>::from_value(v));
        if (out) *out = mask_secret(*out);
        return out;
    }
    template <class W>
    static void write(W& w, const std::optional<std::string>& v) {
        // The member is an ordinary string that code can also set directly, so the text is masked
        // here whatever put it there.
        if (v) w.string(mask_secret(*v));
        else w.null();
    }
};

// ---------------------------------------------------------------------------
// Quota, model catalog, CLI keys

struct Quota {
    // The one member a reply must carry; without it the read fails instead of showing a quota of
    // 0.
    std::int64_t quota = 0;
    bool unlimited = false;
    // None and 0 stay distinct: none means that the reply gave no value.
    std::optional<std::int64_t> application_quota;
    // None when the platform does not say. A user of this number must handle that case before
    // dividing by it.
    std::optional<std::int64_t> quota_per_unit;  // raw units per US dollar
    static auto json_record() {
        using R = Quota;
        return json::record<R>("Quota", json::lenient, json::field("quota", &R::quota),
                               json::field("unlimited", &R::unlimited).defaulted(),
                               json::field("application_quota", &R::application_quota).defaulted(),
                               json::field("quota_per_unit", &R::quota_per_unit).defaulted());
    }
    friend bool operator==(const Quota&, const Quota&) = default;
};

// Each of the three lists may be missing and then reads as empty, so an empty object is a valid
// catalog entry.
struct GroupCatalog {
    std::vector<std::string> models;
    std::vector<std::string> image_generation_models;
    std::vector<std::string> video_generation_models;
    static auto json_record() {
        using R = GroupCatalog;
        return json::record<R>("GroupCatalog", json::lenient, json::field("models", &R::models).defaulted(),
                               json::field("image_generation_models", &R::image_generation_models).defaulted(),
                               json::field("video_generation_models", &R::video_generation_models).defaulted());
    }
    friend bool operator==(const GroupCatalog&, const GroupCatalog&) = default;
};

// Group name to its models, in byte order of the names; a repeated name keeps its last value.
using ModelCatalog = std::map<std::string, GroupCatalog>;

// Has no json_record of its own: it is read through detail::MintedKeyIn and written through
// detail::MintedKeyOut. A new member has to be added to both lists, or it is lost in one
// direction.
struct MintedKey {
    std::int64_t key_id = 0;
    // Optional because a reply may leave it out; such a reply still reads, with none here.
    std::optional<SecretString> key;  // the full key of a mint reply; never written
    std::string name;
    std::string group;
    std::int32_t status = 0;
    // Goes through MaskedSecretCodec in both lists, so even a full key sent under this name is
    // stored masked.
    std::optional<std::string> masked_key;
    std::int64_t created_time = 0;
    // The comparison includes the full key, so two records of the same key differ when just one of
    // them holds the secret.
    friend bool operator==(const MintedKey&, const MintedKey&) = default;
};

namespace detail {
// Read with all seven members; written without `key`.
struct MintedKeyIn : MintedKey {
    // The member pointers name the base struct, which works because this type derives from it and
    // adds no data of its own. `key_id` is required; the other six have defaults.
    static auto json_record() {
        using R = MintedKey;
        return json::record<MintedKeyIn>(
            "MintedKey", json::lenient, json::field("key_id", &R::key_id), json::field("key", &R::key).defaulted(),
            json::field("name", &R::name).defaulted(), json::field("group", &R::group).defaulted(),
            json::field("status", &R::status).defaulted(),
            json::field_with<MaskedSecretCodec>("masked_key", &R::masked_key).defaulted(),
            json::field("created_time", &R::created_time).defaulted());
    }
};
// The list written to the front end. `key` is left out on purpose; a field for it here would put
// the secret into the output.
struct MintedKeyOut : MintedKey {
    static auto json_record() {
        using R = MintedKey;
        return json::record<MintedKeyOut>(
            "MintedKey", json::lenient, json::field("key_id", &R::key_id), json::field("name", &R::name),
            json::field("group", &R::group), json::field("status", &R::status),
            json::field_with<MaskedSecretCodec>("masked_key", &R::masked_key),
            json::field("created_time", &R::created_time));
    }
};
}  // namespace detail

// The mint body; `group` is left out when none, `reuse_existing` is always false.
struct MintCliKeyRequest {
    std::string device_label;
    // None takes the member out of the body altogether, which is not the same as sending null.
    std::optional<std::string> group;
    bool reuse_existing = false;
    // The declared record name, "KeyMintRequest", differs from the name of the struct.
    static auto json_record() {
        using R = MintCliKeyRequest;
        return json::record<R>("KeyMintRequest", json::lenient, json::field("device_label", &R::device_label),
                               json::field("group", &R::group).omit_when_none(),
                               json::field("reuse_existing", &R::reuse_existing));
    }
};

// ---------------------------------------------------------------------------
// Announcements

struct Announcement {
    // `id`, `title` and `content` must all be present. Whether their texts are acceptable is left
    // to validate_announcements.
    std::string id;
    std::string title;
    std::string content;
    std::optional<std::string> published_at;  // absent or null: none; required in the array form
    static auto json_record() {
        using R = Announcement;
        return json::record<R>("Announcement", json::lenient, json::field("id", &R::id),
                               json::field("title", &R::title), json::field("content", &R::content),
                               json::field("published_at", &R::published_at));
    }
    friend bool operator==(const Announcement&, const Announcement&) = default;
};

// The object around the list. `items` is required, so a reply without it is refused instead of
// passing for "no announcements".
struct PublishedAnnouncements {
    std::vector<Announcement> items;
    static auto json_record() {
        using R = PublishedAnnouncements;
        return json::record<R>("PublishedAnnouncements", json::lenient, json::field("items", &R::items));
    }
};

// ---------------------------------------------------------------------------
// User keys

struct UserKey {
    // As with the other members, a missing `id` is no error: an empty object reads as a key with
    // id 0. A successful read is therefore no proof that the reply described a key.
    std::int64_t id = 0;
    // Masked on the way in and again on the way out; the full secret is fetched separately, as a
    // RevealedUserKey.
    std::optional<std::string> key;  // masked
    std::int32_t status = 0;
    std::string name;
    std::int64_t created_time = 0;
    std::int64_t accessed_time = 0;
    std::int64_t expired_time = 0;
    std::int64_t remain_quota = 0;
    bool unlimited_quota = false;
    bool model_limits_enabled = false;
    // One text as the platform sends it, not a list; nothing here splits or checks it.
    std::string model_limits;
    // None and an empty text remain different values.
    std::optional<std::string> allow_ips;
    std::int64_t used_quota = 0;
    std::string group;
    bool cross_group_retry = false;
    std::string kind;
    std::int64_t application_id = 0;
    std::int64_t application_binding_id = 0;
    // May be missing, and then stays none.
    std::optional<std::string> editable_fingerprint;
    static auto json_record() {
        using R = UserKey;
        return json::record<R>(
            "UserKey", json::lenient, json::field("id", &R::id).defaulted(),
            json::field_with<MaskedSecretCodec>("key", &R::key).defaulted(),
            json::field("status", &R::status).defaulted(), json::field("name", &R::name).defaulted(),
            json::field("created_time", &R::created_time).defaulted(),
            json::field("accessed_time", &R::accessed_time).defaulted(),
            json::field("expired_time", &R::expired_time).defaulted(),
            json::field("remain_quota", &R::remain_quota).defaulted(),
            json::field("unlimited_quota", &R::unlimited_quota).defaulted(),
            json::field("model_limits_enabled", &R::model_limits_enabled).defaulted(),
            json::field("model_limits", &R::model_limits).defaulted(),
            json::field("allow_ips", &R::allow_ips).defaulted(), json::field("used_quota", &R::used_quota).defaulted(),
            json::field("group", &R::group).defaulted(),
            json::field("cross_group_retry", &R::cross_group_retry).defaulted(),
            json::field("kind", &R::kind).defaulted(), json::field("application_id", &R::application_id).defaulted(),
            json::field("application_binding_id", &R::application_binding_id).defaulted(),
            json::field("editable_fingerprint", &R::editable_fingerprint).defaulted());
    }
    // Compares all members, the masked `key` among them. Two different secrets that mask to the
    // same text look alike here, so the other members have to tell them apart.
    friend bool operator==(const UserKey&, const UserKey&) = default;
};

// All four members have defaults, so a reply without `items` reads as an empty page, and `total`
// can differ from the number of items held.
struct UserKeyPage {
    std::int32_t page = 0;
    std::int32_t page_size = 0;
    std::int64_t total = 0;
    std::vector<UserKey> items;
    static auto json_record() {
        using R = UserKeyPage;
        return json::record<R>("UserKeyPage", json::lenient, json::field("page", &R::page).defaulted(),
                               json::field("page_size", &R::page_size).defaulted(),
                               json::field("total", &R::total).defaulted(),
                               json::field("items", &R::items).defaulted());
    }
    friend bool operator==(const UserKeyPage&, const UserKeyPage&) = default;
};

// The one record that holds a user key's secret in full; only read (written,
// it is an empty object).
struct RevealedUserKey {
    // Not optional: whoever holds this record holds a key that was present in the reply.
    SecretString key;
};

namespace detail {
// `key` has no default here, so a reveal reply without it fails to read instead of giving an empty
// secret.
struct RevealedUserKeyIn : RevealedUserKey {
    static auto json_record() {
        return json::record<RevealedUserKeyIn>("RevealedUserKey", json::lenient,
                                               json::field("key", &RevealedUserKey::key));
    }
};
// The empty field list is what keeps the secret out of the output; any field added here would be
// written.
struct RevealedUserKeyOut : RevealedUserKey {
    static auto json_record() { return json::record<RevealedUserKeyOut>("RevealedUserKey", json::lenient); }
};
}  // namespace detail

// What a change of a key reports back. All members have defaults, so a caller has to look at `id`
// itself to know whether one was given.
struct UserKeyMutation {
    std::int64_t id = 0;
    std::string name;
    std::int32_t status = 0;
    std::string group;
    static auto json_record() {
        using R = UserKeyMutation;
        return json::record<R>("UserKeyMutation", json::lenient, json::field("id", &R::id).defaulted(),
                               json::field("name", &R::name).defaulted(),
                               json::field("status", &R::status).defaulted(),
                               json::field("group", &R::group).defaulted());
    }
};

// A request to make a key. It needs `name` and `expired_time`; the rest may be left out.
struct UserKeyCreateRequest {
    std::string name;
    std::int64_t expired_time = 0;
    // With both quota members left out, the request stands for a limited key with a remaining
    // quota of 0.
    std::int64_t remain_quota = 0;
    bool unlimited_quota = false;
    bool model_limits_enabled = false;
    std::string model_limits;
    // Not marked omit_when_none(), unlike the `group` of the mint body, so the member is not
    // dropped when it is none.
    std::optional<std::string> allow_ips;
    std::string group;
    bool cross_group_retry = false;
    static auto json_record() {
        using R = UserKeyCreateRequest;
        // One list serves both directions, since nothing in this request has to be held back when
        // it is written.
        return json::record<R>("UserKeyCreateRequest", json::lenient, json::field("name", &R::name),
                               json::field("expired_time", &R::expired_time),
                               json::field("remain_quota", &R::remain_quota).defaulted(),
                               json::field("unlimited_quota", &R::unlimited_quota).defaulted(),
                               json::field("model_limits_enabled", &R::model_limits_enabled).defaulted(),
                               json::field("model_limits", &R::model_limits).defaulted(),
                               json::field("allow_ips", &R::allow_ips).defaulted(),
                               json::field("group", &R::group).defaulted(),
                               json::field("cross_group_retry", &R::cross_group_retry).defaulted());
    }
    friend bool operator==(const UserKeyCreateRequest&, const UserKeyCreateRequest&) = default;
};

// `expected_fingerprint` guards the change inside the system and never reaches
// the platform: it is not written.
struct UserKeyUpdateRequest {
    // Apart from `allow_ips` and `expected_fingerprint`, a missing member fails the read. This
    // differs from the create request: a default here could silently reset a setting of an
    // existing key, such as turning `unlimited_quota` off.
    std::int64_t id = 0;
    std::string name;
    std::int64_t expired_time = 0;
    std::int64_t remain_quota = 0;
    bool unlimited_quota = false;
    bool model_limits_enabled = false;
    std::string model_limits;
    std::optional<std::string> allow_ips;  // may be null; must stand in the array form
    std::string group;
    bool cross_group_retry = false;
    std::int32_t status = 0;
    // None when the request does not give one; it is read through the In type and dropped by the
    // Out type.
    std::optional<std::string> expected_fingerprint;
    // Includes `expected_fingerprint`, so two updates with equal settings but different
    // fingerprints are not equal.
    friend bool operator==(const UserKeyUpdateRequest&, const UserKeyUpdateRequest&) = default;
};

namespace detail {
// Holds the field list that reading and writing share, so the two cannot drift apart. `Self` is
// the type the record is declared for, and `extra` is appended after the shared fields. Reading
// passes one extra and gets 12 fields; writing passes none and gets 11.
template <class Self, class... Extra>
auto update_request_record(Extra... extra) {
    using R = UserKeyUpdateRequest;
    return json::record<Self>(
        "UserKeyUpdateRequest", json::lenient, json::field("id", &R::id), json::field("name", &R::name),
        json::field("expired_time", &R::expired_time), json::field("remain_quota", &R::remain_quota),
        json::field("unlimited_quota", &R::unlimited_quota),
        json::field("model_limits_enabled", &R::model_limits_enabled), json::field("model_limits", &R::model_limits),
        json::field("allow_ips", &R::allow_ips), json::field("group", &R::group),
        json::field("cross_group_retry", &R::cross_group_retry), json::field("status", &R::status), extra...);
}
struct UserKeyUpdateRequestIn : UserKeyUpdateRequest {
    static auto json_record() {
        // Defaulted, so an update without a fingerprint still reads. It stands last and leaves the
        // order of the shared fields alone.
        return update_request_record<UserKeyUpdateRequestIn>(
            json::field("expected_fingerprint", &UserKeyUpdateRequest::expected_fingerprint).defaulted());
    }
};
struct UserKeyUpdateRequestOut : UserKeyUpdateRequest {
    // Passes no extra field, which is how the fingerprint stays out of the written request.
    static auto json_record() { return update_request_record<UserKeyUpdateRequestOut>(); }
};
}  // namespace detail

// ---------------------------------------------------------------------------
// Key options

struct KeyGroupOption {
    // The only required member. decode_key_options refuses the whole reply when an id is blank or
    // occurs twice.
    std::string id;
    std::optional<std::string> name;
    std::optional<std::string> description;
    // None is accepted; a value must be finite and not negative, which decode_key_options checks
    // after the read.
    std::optional<double> ratio;
    // None and an empty list are kept apart: the first means that the reply had no list for this
    // group.
    std::optional<std::vector<std::string>> models;
    static auto json_record() {
        using R = KeyGroupOption;
        return json::record<R>("KeyGroupOption", json::lenient, json::field("id", &R::id),
                               json::field("name", &R::name).defaulted(),
                               json::field("description", &R::description).defaulted(),
                               json::field("ratio", &R::ratio).defaulted(),
                               json::field("models", &R::models).defaulted());
    }
    friend bool operator==(const KeyGroupOption&, const KeyGroupOption&) = default;
};

// The three flags must be present in a reply; the false values here serve records built in code,
// such as the one from unsupported_key_options.
struct KeyOptionsPolicy {
    bool allow_empty_group = false;
    // Optional without being marked defaulted(), like `published_at` of an announcement.
    std::optional<std::string> auto_group;
    bool retry_with_multiple_groups = false;
    bool retry_with_auto_group = false;
    static auto json_record() {
        using R = KeyOptionsPolicy;
        return json::record<R>("KeyOptionsPolicy", json::lenient,
                               json::field("allow_empty_group", &R::allow_empty_group),
                               json::field("auto_group", &R::auto_group),
                               json::field("retry_with_multiple_groups", &R::retry_with_multiple_groups),
                               json::field("retry_with_auto_group", &R::retry_with_auto_group));
    }
    friend bool operator==(const KeyOptionsPolicy&, const KeyOptionsPolicy&) = default;
};

// All three are required when read, so a reply that leaves one out is refused and not taken as
// "not allowed".
struct KeyOptionsCapabilities {
    bool groups_read = false;
    bool groups_write = false;
    bool models_read = false;
    static auto json_record() {
        using R = KeyOptionsCapabilities;
        return json::record<R>("KeyOptionsCapabilities", json::lenient, json::field("groups_read", &R::groups_read),
                               json::field("groups_write", &R::groups_write),
                               json::field("models_read", &R::models_read));
    }
    friend bool operator==(const KeyOptionsCapabilities&, const KeyOptionsCapabilities&) = default;
};

struct KeyOptions {
    // decode_key_options accepts 1 and nothing else. The 0 here marks a record that was never
    // filled.
    std::uint32_t schema_version = 0;
    // Must read "personal_keys"; another scope is an error even when the rest of the reply is well
    // formed.
    std::string scope;
    // When false, the decoder returns the fixed unsupported value, and the groups, models and
    // reason of the reply are dropped.
    bool available = false;
    std::vector<KeyGroupOption> groups;
    std::vector<std::string> models;
    KeyOptionsPolicy policy;
    KeyOptionsCapabilities capabilities;
    // Filled by unsupported_key_options with "deployment_unsupported"; a reply may leave it out.
    std::optional<std::string> unavailable_reason;
    static auto json_record() {
        using R = KeyOptions;
        // `groups`, `models`, `policy` and `capabilities` are required even beside `available`
        // false. The read comes before the look at `available`, so under status 200 a reply that
        // lacks one of them ends as an error, not as unsupported.
        return json::record<R>("KeyOptions", json::lenient, json::field("schema_version", &R::schema_version),
                               json::field("scope", &R::scope), json::field("available", &R::available),
                               json::field("groups", &R::groups), json::field("models", &R::models),
                               json::field("policy", &R::policy), json::field("capabilities", &R::capabilities),
                               json::field("unavailable_reason", &R::unavailable_reason));
    }
    friend bool operator==(const KeyOptions&, const KeyOptions&) = default;
};

// ---------------------------------------------------------------------------
// Usage analytics

struct AccountAnalytics {
    // A report also echoes what was asked for, `period` and the time zone offset, which lets
    // validate_analytics_report hold it against the request.
    std::string scope;
    std::string period;
    std::int64_t start_timestamp = 0;
    std::int64_t end_timestamp = 0;
    std::int32_t timezone_offset_minutes = 0;
    std::string generated_at;
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;
    // Sent by the platform, not added up here; the same goes for `total_requests`.
    std::int64_t total_tokens = 0;
    std::int64_t cached_input_tokens = 0;
    std::int64_t cache_write_tokens = 0;
    std::int64_t cache_rate_denominator = 0;
    std::int64_t successful_requests = 0;
    std::int64_t failed_requests = 0;
    std::int64_t total_requests = 0;
    // None stays distinct from a rate of 0, so a reader can tell "no rate given" from "nothing
    // succeeded".
    std::optional<double> success_rate;    // required in the array form
    std::optional<double> cache_hit_rate;  // required in the array form
    static auto json_record() {
        using R = AccountAnalytics;
        // None of the counters has a default: a report that lacks one is refused, so a gap can
        // never show up as a zero in the figures.
        return json::record<R>(
            "AccountAnalytics", json::lenient, json::field("scope", &R::scope), json::field("period", &R::period),
            json::field("start_timestamp", &R::start_timestamp), json::field("end_timestamp", &R::end_timestamp),
            json::field("timezone_offset_minutes", &R::timezone_offset_minutes),
            json::field("generated_at", &R::generated_at), json::field("input_tokens", &R::input_tokens),
            json::field("output_tokens", &R::output_tokens), json::field("total_tokens", &R::total_tokens),
            json::field("cached_input_tokens", &R::cached_input_tokens),
            json::field("cache_write_tokens", &R::cache_write_tokens),
            json::field("cache_rate_denominator", &R::cache_rate_denominator),
            json::field("successful_requests", &R::successful_requests),
            json::field("failed_requests", &R::failed_requests), json::field("total_requests", &R::total_requests),
            json::field("success_rate", &R::success_rate), json::field("cache_hit_rate", &R::cache_hit_rate));
    }
    friend bool operator==(const AccountAnalytics&, const AccountAnalytics&) = default;
};

// ---------------------------------------------------------------------------
// Relay model list and the skill directory search reply

struct RelayModel {
    // The one member kept of a model entry; an entry without it fails the read of the whole list.
    std::string id;
    static auto json_record() {
        return json::record<RelayModel>("RelayModel", json::lenient, json::field("id", &RelayModel::id));
    }
};

// A reply without `data` reads as an empty list, so an empty result does not show whether the
// relay sent a list at all.
struct RelayModelList {
    std::vector<RelayModel> data;
    static auto json_record() {
        return json::record<RelayModelList>("RelayModelList", json::lenient,
                                            json::field("data", &RelayModelList::data).defaulted());
    }
};

// An entry needs all four members; one incomplete entry makes the whole search reply unreadable.
struct SkillDirectoryEntry {
    std::string skill_id;
    std::string name;
    std::uint64_t installs = 0;
    std::string source;
    static auto json_record() {
        using R = SkillDirectoryEntry;
        // The id travels as "skillId", in camel case, while the C++ member is `skill_id`.
        return json::record<R>("Entry", json::lenient, json::field("skillId", &R::skill_id),
                               json::field("name", &R::name), json::field("installs", &R::installs),
                               json::field("source", &R::source));
    }
    friend bool operator==(const SkillDirectoryEntry&, const SkillDirectoryEntry&) = default;
};

struct SkillDirectoryResponse {
    std::vector<SkillDirectoryEntry> skills;
    // Taken from the reply as it stands; it is not compared with the size of `skills`.
    std::uint64_t count = 0;
    static auto json_record() {
        using R = SkillDirectoryResponse;
        return json::record<R>("Response", json::lenient, json::field("skills", &R::skills),
                               json::field("count", &R::count));
    }
};

// A record read under one declaration and written under another.
template <class T, class In, class Out>
struct SplitCodec {
    using read_as = In;
    using written_as = Out;
    // The text for a failed read comes from the read declaration, since that is the form the input
    // has to match.
    static std::string_view wanted() { return json::Codec<In>::wanted(); }
    // Converting to T keeps just the base part of the In object. Nothing is lost as long as the In
    // types add no data members of their own, which holds for the three used here.
    static json::Expected<T> read(json::Reader& r) { return T(TRY(json::Codec<In>::read(r))); }
    // The same conversion for a value taken from a parsed tree.
    static json::Expected<T> from_value(const json::Value& v) { return T(TRY(json::Codec<In>::from_value(v))); }
    template <class W>
    static void write(W& w, const T& value) {
        // Out{value} copies the record into the base part of a temporary, members that are not
        // written included; the field list of Out alone decides what goes out. This form needs Out
        // to stay an aggregate, so it must get no constructor.
        json::Codec<Out>::write(w, Out{value});
    }
};

}  // namespace kavex::api

namespace kavex::json {
// MintedKey::key, RevealedUserKey::key and UserKeyUpdateRequest::expected_fingerprint are read, never written.
template <>
struct Codec<api::MintedKey> : api::SplitCodec<api::MintedKey, api::detail::MintedKeyIn, api::detail::MintedKeyOut> {};
// A specialisation has to be declared before the first use of the codec for its type. Keeping it
// in the header that defines the record makes sure of that for every file that includes it.
template <>
struct Codec<api::RevealedUserKey>
    : api::SplitCodec<api::RevealedUserKey, api::detail::RevealedUserKeyIn, api::detail::RevealedUserKeyOut> {};
template <>
struct Codec<api::UserKeyUpdateRequest>
    : api::SplitCodec<api::UserKeyUpdateRequest, api::detail::UserKeyUpdateRequestIn,
                      api::detail::UserKeyUpdateRequestOut> {};
}  // namespace kavex::json
