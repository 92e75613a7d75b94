#include "commands/command_types.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "commands/shell_commands.hpp"
#include "commands/ts_types.hpp"

using namespace kavex;
using namespace kavex::commands;

namespace {

enum class Tone : std::uint8_t { Calm, Loud };

}  // namespace

template <>
struct kavex::json::EnumNames<Tone> {
    static constexpr std::array<std::string_view, 2> names{"calm", "loud"};
};

namespace {

struct Inner {
    std::string name;
    static auto json_record() { return json::record<Inner>("Inner", json::lenient, json::field("name", &Inner::name)); }
};

struct Outer {
    std::uint32_t port = 0;
    std::optional<std::string> note;
    std::vector<Inner> items;
    std::map<std::string, std::optional<bool>> flags;
    Tone tone = Tone::Calm;
    json::Value extra;
    static auto json_record() {
        using R = Outer;
        return json::record<R>("Outer", json::lenient, json::field("port", &R::port).defaulted(),
                               json::field("note", &R::note).omit_when_none(), json::field("items", &R::items),
                               json::field("flags", &R::flags), json::field("tone", &R::tone),
                               json::field("extra", &R::extra));
    }
};

}  // namespace

// What the front end sends may leave out optional and defaulted keys; what it
// receives has every key but those left out when empty (never null then).
TEST(CommandTypes, RecordsInTheirReadAndWrittenForms) {
    TsTypes types;
    EXPECT_EQ(ts_type<std::vector<Outer>>(types, TsForm::Written), "Outer[]");
    EXPECT_EQ(types.named<Outer>(TsForm::Read, "OuterRequest"), "OuterRequestInput");
    EXPECT_EQ(types.declarations(),
              "export interface Outer {\n"
              "  \"port\": number;\n"
              "  \"note\"?: string;\n"
              "  \"items\": Inner[];\n"
              "  \"flags\": Record<string, boolean | null>;\n"
              "  \"tone\": \"calm\" | \"loud\";\n"
              "  \"extra\": unknown;\n"
              "}\n\n"
              "export interface Inner {\n"
              "  \"name\": string;\n"
              "}\n\n"
              "export interface OuterRequestInput {\n"
              "  \"port\"?: number;\n"
              "  \"note\"?: string | null;\n"
              "  \"items\": InnerInput[];\n"
              "  \"flags\": Record<string, boolean | null>;\n"
              "  \"tone\": \"calm\" | \"loud\";\n"
              "  \"extra\": unknown;\n"
              "}\n\n"
              "export interface InnerInput {\n"
              "  \"name\": string;\n"
              "}\n\n");
}

// The table's argument kinds and the typed bodies' results reach the front end.
TEST(CommandTypes, GeneratedFromTheTableAndTheBodies) {
    const std::string ts = command_types_ts();
    for (const char* line : {
             "  revoke_key: { keyId: number };\n",
             "  login: { route?: string | null };\n",
             "  migration_recover: { target: \"site\" | \"official\" };\n",
             "  save_credential_selection: { targetTools: string[]; credentialRef: CredentialRefInput };\n",
             "  probe_lines: { credentialRef?: CredentialRefInput | null };\n",
             "  logout: {};\n",
             "  get_snapshot: Snapshot;\n",
             "  open_url: null;\n",
             "export interface CredentialRefInput {\n",
             "export type CommandName = keyof CommandArgs;\n",
         })
        EXPECT_NE(ts.find(line), std::string::npos) << line;
}

// Reads and secrets of their own codecs keep their form: a key read through one
// record and written through another, masked and full secrets, errors.
TEST(CommandTypes, CodecsOfTheirOwnKeepTheirForm) {
    const std::string ts = command_types_ts();
    for (const char* line : {
             "  mint_key: MintedKey;\n",
             "  list_keys: MintedKey[];\n",
             "  update_user_key: { req: UserKeyUpdateRequestInput; statusOnly?: boolean | null };\n",
             "export interface UserKeyUpdateRequestInput {\n",
             "  \"expected_fingerprint\"?: string | null;\n",
             "  \"key\": string | null;\n",
             "  \"masked_key\": string | null;\n",
             "  \"password\"?: string;\n",
             "  \"api_key\"?: string | null;\n",
             "  \"error\": KavexError | null;\n",
             "  \"params\"?: Record<string, unknown>;\n",
         })
        EXPECT_NE(ts.find(line), std::string::npos) << line;
    const auto body_of = [&ts](std::string_view name) {
        const auto at = ts.find("export interface " + std::string(name) + " {\n");
        return at == std::string::npos ? std::string() : ts.substr(at, ts.find("}\n", at) - at);
    };
    // The full key of a mint reply is read, never sent on.
    const std::string minted = body_of("MintedKey");
    ASSERT_FALSE(minted.empty());
    EXPECT_EQ(minted.find("\"key\""), std::string::npos);
    // The error's interface has the keys of its JSON form, and every code.
    const std::string error = body_of("KavexError");
    const json::Value written = KavexError(ErrorCode::CODEX_RUNNING, "m").with_param("pid", json::Value("1")).to_json();
    const json::Object* form = written.if_object();
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(std::ranges::count(error, ';'), static_cast<std::ptrdiff_t>(form->size()));
    for (const auto& [key, value] : *form)
        EXPECT_NE(error.find("\n  " + json::to_compact(std::string(key.view())).value()), std::string::npos) << key.view();
    EXPECT_NE(error.find("\"IO\" | \"INTERNAL\";"), std::string::npos);
}

// No argument of the table and no result of a built body reaches the front
// end as `unknown`, but for values that are JSON of any shape.
TEST(CommandTypes, NothingBuiltIsLeftUnknown) {
    const std::set<std::string> free_form = {
        // The client's own model picker settings, kept whole to be put back.
        "ConnectionMode.claude_picker_before",
        // A preview's model entries, JSON values as the plan built them.
        "ConnectionModePreview.models",
        // Each error carries parameters of its own.
        "KavexError.params",
    };
    const CommandBodies bodies = built_command_bodies();
    std::istringstream in(command_types_ts());
    std::string line;
    std::string block;  // the interface being read
    std::set<std::string> unknown;
    while (std::getline(in, line)) {
        if (line.starts_with("export interface ")) {
            block = line.substr(17, line.find(' ', 17) - 17);
            continue;
        }
        // The type unknown, not an enumeration's case of that name ("unknown").
        bool bare = false;
        for (auto at = line.find("unknown"); at != std::string::npos && !bare; at = line.find("unknown", at + 1))
            bare = at == 0 || line[at - 1] != '"';
        if (!bare || line.size() < 3) continue;
        const std::string item = line.substr(2, line.find(':') - 2);
        if (block == "CommandResults") {
            if (bodies.find_inline(item) || bodies.find_task(item) || bodies.find_received(item)) unknown.insert("result of " + item);
        } else if (block == "CommandArgs") {
            unknown.insert("arguments of " + item);
        } else {
            std::string key = item;
            std::erase(key, '"');
            std::erase(key, '?');
            if (!free_form.contains(block + "." + key)) unknown.insert(block + "." + key);
        }
    }
    EXPECT_EQ(unknown, std::set<std::string>{});
}
