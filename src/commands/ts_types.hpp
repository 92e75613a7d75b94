#pragma once
// TypeScript forms of the values the commands read and write, taken from the
// same codecs and record descriptions that read and write them, so that the
// front end's command layer is typed from the back end at build time.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "core/error.hpp"
#include "core/json/codec.hpp"
#include "core/secret.hpp"

namespace kavex::commands {

// A record is read from the front end (absent optional or defaulted keys
// allowed: the "Input" form) or written to it (every key there).
enum class TsForm : bool { Written, Read };

// The named interfaces met so far, in the order they were first needed.
class TsTypes {
public:
    // The interface name of a record type in a form; `define` fills the body
    // once. A name already used by another type gets a number.
    template <class R>
    std::string named(TsForm form, std::string_view preferred = {});

    // The JSON form of an error (KavexError::to_json, read back by
    // error_from_value), one interface for both ways.
    std::string error_form();

    // Every interface, as TypeScript declarations.
    [[nodiscard]] std::string declarations() const;

private:
    std::string reserve(std::type_index type, TsForm form, std::string_view base, bool& fresh);
    void define(const std::string& name, std::string body);

    std::map<std::pair<std::type_index, TsForm>, std::string> names_;
    std::set<std::string, std::less<>> used_;
    std::vector<std::pair<std::string, std::string>> bodies_;
};

template <class T>
std::string ts_type(TsTypes& types, TsForm form);

namespace detail {

template <class T>
struct ts_is_vector : std::false_type {};
template <class T>
struct ts_is_vector<std::vector<T>> : std::true_type {
    using element = T;
};
template <class T>
struct ts_is_map : std::false_type {};
template <class T>
struct ts_is_map<std::map<std::string, T>> : std::true_type {
    using element = T;
};

template <class C>
concept HasTsType = requires { C::ts_type(); };
// A codec that reads through one record and writes through another.
template <class C>
concept HasTsForms = requires {
    typename C::read_as;
    typename C::written_as;
};

template <class C>
std::string ts_forms_type(TsTypes& types, TsForm form) {
    return form == TsForm::Read ? ts_type<typename C::read_as>(types, form)
                                : ts_type<typename C::written_as>(types, form);
}

std::string ts_quoted(std::string_view text);

// The TypeScript of one field's value, by the codec that reads and writes it.
template <class C, class F>
std::string ts_codec_type(TsTypes& types, TsForm form) {
    if constexpr (HasTsType<C>)
        return std::string(C::ts_type());
    else if constexpr (HasTsForms<C>)
        return ts_forms_type<C>(types, form);
    else if constexpr (std::is_same_v<C, json::Codec<F>>)
        return ts_type<F>(types, form);
    else
        return "unknown";  // a codec of its own that says nothing of its form
}

// The TypeScript of a field holding F through the codec C: written, a none
// left out is never a null. Made per value type rather than per record, so
// records holding the same kinds of values share it.
template <class F, class C>
std::string ts_member_type(TsTypes& types, TsForm form, bool omit_none) {
    if constexpr (json::is_optional<F>::value && std::is_same_v<C, json::Codec<F>>)
        return form == TsForm::Written && omit_none ? ts_type<typename F::value_type>(types, form)
                                                    : ts_type<F>(types, form);
    else
        return ts_codec_type<C, F>(types, form);
}

using TsMemberType = std::string (*)(TsTypes&, TsForm, bool omit_none);

// Appends one member line of an interface body; the field's own template code
// stays one call.
void append_ts_member(std::string& body, TsTypes& types, TsForm form, std::string_view key, json::Presence presence,
                      bool omit_none, TsMemberType type);

template <class Desc>
std::string ts_record_body(const Desc& d, TsTypes& types, TsForm form) {
    std::string body = "{\n";
    json::detail::for_each_field(d, [&](const auto& f) {
        using Field = std::remove_cvref_t<decltype(f)>;
        append_ts_member(body, types, form, f.key, f.presence, f.omit_none,
                         &ts_member_type<typename Field::value_type, typename Field::codec>);
    });
    body += "}";
    return body;
}

}  // namespace detail

template <class R>
std::string TsTypes::named(TsForm form, std::string_view preferred) {
    const auto& desc = json::record_desc<R>();
    bool fresh = false;
    std::string name = reserve(typeid(R), form, preferred.empty() ? desc.name : preferred, fresh);
    if (fresh) define(name, detail::ts_record_body(desc, *this, form));
    return name;
}

template <class T>
std::string ts_type(TsTypes& types, TsForm form) {
    using C = json::Codec<T>;
    if constexpr (detail::HasTsType<C>) {
        return std::string(C::ts_type());
    } else if constexpr (detail::HasTsForms<C>) {
        return detail::ts_forms_type<C>(types, form);
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::filesystem::path> ||
                         std::is_same_v<T, SecretString>) {
        return "string";
    } else if constexpr (std::is_same_v<T, KavexError>) {
        return types.error_form();
    } else if constexpr (std::is_same_v<T, bool>) {
        return "boolean";
    } else if constexpr (std::is_arithmetic_v<T>) {
        return "number";
    } else if constexpr (json::is_optional<T>::value) {
        return ts_type<typename T::value_type>(types, form) + " | null";
    } else if constexpr (detail::ts_is_vector<T>::value) {
        std::string inner = ts_type<typename detail::ts_is_vector<T>::element>(types, form);
        return inner.find(' ') == std::string::npos ? inner + "[]" : "(" + inner + ")[]";
    } else if constexpr (std::is_same_v<T, std::set<std::string>>) {
        return "string[]";
    } else if constexpr (detail::ts_is_map<T>::value) {
        return "Record<string, " + ts_type<typename detail::ts_is_map<T>::element>(types, form) + ">";
    } else if constexpr (std::is_same_v<T, json::Object>) {
        return "Record<string, unknown>";
    } else if constexpr (json::NamedEnum<T>) {
        std::string out;
        for (auto name : json::EnumNames<T>::names) out += (out.empty() ? "" : " | ") + detail::ts_quoted(name);
        return out;
    } else if constexpr (json::Record<T>) {
        return types.named<T>(form);
    } else {
        return "unknown";
    }
}

// The TypeScript of what a command body's reply carries.
template <class R>
std::string ts_result_type(TsTypes& types) {
    if constexpr (std::is_same_v<R, Status>)
        return "null";
    else
        return ts_type<typename R::value_type>(types, TsForm::Written);
}

// How a registry remembers a type's TypeScript until the generator asks.
using TsEmitter = std::string (*)(TsTypes&, std::string_view preferred);

template <class R>
std::string ts_read_record(TsTypes& types, std::string_view preferred) {
    return types.named<R>(TsForm::Read, preferred);
}

// An argument read by its type's codec rather than as a record of its own.
template <class T>
std::string ts_read_value(TsTypes& types, std::string_view) {
    return ts_type<T>(types, TsForm::Read);
}

template <class R>
std::string ts_reply(TsTypes& types, std::string_view) {
    return ts_result_type<R>(types);
}

}  // namespace kavex::commands
