#include "commands/command_types.hpp"

#include <gtest/gtest.h>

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
// receives has every key but those left out when empty.
TEST(CommandTypes, RecordsInTheirReadAndWrittenForms) {
    TsTypes types;
    EXPECT_EQ(ts_type<std::vector<Outer>>(types, TsForm::Written), "Outer[]");
    EXPECT_EQ(types.named<Outer>(TsForm::Read, "OuterRequest"), "OuterRequestInput");
    EXPECT_EQ(types.declarations(),
              "export interface Outer {\n"
              "  \"port\": number;\n"
              "  \"note\"?: string | null;\n"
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
