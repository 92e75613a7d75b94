/*
 * Turns record types into named TypeScript interfaces and prints them as one block of
 * declarations. For a record, `TsTypes::named` first has `reserve` settle its name, then builds
 * the body member by member through `append_ts_member`, and lastly stores it with `define`.
 * Building a body can ask for further records, so the three containers of `TsTypes` grow while an
 * outer record is still unfinished.
 */
#include "commands/ts_types.hpp"

#include <cctype>

namespace kavex::commands {

namespace detail {

std::string ts_quoted(std::string_view text) { return json::to_compact(std::string(text)).value(); }

// An optional number under the key "page", left out when none, becomes `"page"?: number;` when
// written, and `"page"?: number | null;` when read with a key that may be absent.
void append_ts_member(std::string& body, TsTypes& types, TsForm form, std::string_view key, json::Presence presence,
                      bool omit_none, TsMemberType type) {
    // Read, a key that may be absent; written, one left out when none.
    const bool may_lack = form == TsForm::Read ? presence != json::Presence::Required : omit_none;
    const std::string text = type(types, form, omit_none);
    body += "  " + ts_quoted(key) + (may_lack ? "?: " : ": ") + text + ";\n";
}

}  // namespace detail

std::string TsTypes::reserve(std::type_index type, TsForm form, std::string_view base, bool& fresh) {
    auto key = std::make_pair(type, form);
    if (auto it = names_.find(key); it != names_.end()) return it->second;
    std::string stem;
    for (char c : base) stem.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
    if (form == TsForm::Read) stem += "Input";
    std::string name = stem;
    // A stem already taken is numbered from 2: with "Page" in use, the next type of that name
    // becomes "Page2", then "Page3".
    for (int n = 2; used_.contains(name); ++n) name = stem + std::to_string(n);
    used_.insert(name);
    // The name is recorded before the caller builds the body, so a record that contains itself
    // finds its name here instead of recursing without end.
    names_.emplace(key, name);
    // Declared in the order first needed: a record before the ones it holds.
    bodies_.emplace_back(name, std::string());
    fresh = true;
    return name;
}

void TsTypes::define(const std::string& name, std::string body) {
    for (auto& [declared, text] : bodies_)
        if (declared == name) text = std::move(body);
}

std::string TsTypes::error_form() {
    bool fresh = false;
    // Always reserved as Written, so both directions share one name without the "Input" suffix.
    std::string name = reserve(typeid(KavexError), TsForm::Written, "KavexError", fresh);
    if (fresh) {
        std::string codes;
        // The cast relies on the error codes running from 0 to kErrorCodeCount - 1 without gaps.
        for (std::size_t i = 0; i < kErrorCodeCount; ++i)
            codes += (i ? " | " : "") + detail::ts_quoted(error_code_name(static_cast<ErrorCode>(i)));
        define(name, "{\n  \"code\": " + codes +
                         ";\n  \"message\": string;\n  \"params\"?: Record<string, unknown>;\n}");
    }
    return name;
}

std::string TsTypes::declarations() const {
    std::string out;
    for (const auto& [name, body] : bodies_) out += "export interface " + name + " " + body + "\n\n";
    return out;
}

}  // namespace kavex::commands
