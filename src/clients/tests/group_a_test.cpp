// Kimi Code, MiniMax, Qoder, Qoder CN and Grok Build bound to a local provider
// through the dispatch: their paths and overrides, the writers' refusals, and
// round trips on temp homes with hand-written files (comments, anchors, odd
// spacing): write, the user's edits elsewhere kept, drift of the program's
// entry refused, restore to the original bytes.
#include <gtest/gtest.h>

#include "client_home.hpp"
#include "local_bind.hpp"
#include "clients/group_a.hpp"
#include "clients/local_dispatch.hpp"
#include "core/jsonc/document.hpp"
#include "core/toml/document.hpp"
#include "core/yaml/document.hpp"

namespace kavex::clients {
// Named, so that a unity batch can hold it beside the other tests' helpers.
namespace group_a_tests {

namespace fs = std::filesystem;
using test::bind_local_client;
using test::ClientHome;
using test::read_file;
using test::write_file;

constexpr std::string_view kKey = "sk-local-0123456789";

// Builds a request that the writers accept unless a test changes something: model `astra-1`, a
// base URL ending in a slash, and replace_allowed false, so an entry already under the program's
// name is refused. The window defaults to 200000, which the Kimi Code test reads back as
// max_context_size.
LocalProviderWrite provider(std::optional<std::string> current, std::string format, std::optional<std::uint64_t> window = 200000) {
    return {std::move(current), "https://relay.example/v1/", std::string(kKey), "astra-1", std::move(format), false, window};
}

// Gives each client a format its writer takes. Grok Build gets openai_responses; openai_chat is
// among the formats it refuses below.
std::string format_of(std::string_view client) { return client == "grokbuild" ? "openai_responses" : "anthropic"; }

TEST(GroupAClients, PathsFollowTheirOverrides) {
    ClientHome h;
    EXPECT_EQ(group_a_config_path("kimi").value(), h.home() / ".kimi-code/config.toml");
    EXPECT_EQ(group_a_config_path("mcode").value(), h.home() / ".minimax/config.yaml");
    EXPECT_EQ(group_a_config_path("qoder").value(), h.home() / ".qoder/settings.json");
    EXPECT_EQ(group_a_config_path("qoder_cn").value(), h.home() / ".qoder-cn/settings.json");
    EXPECT_EQ(group_a_config_path("grokbuild").value(), h.home() / ".grok/config.toml");
    // An empty override counts as unset: MINIMAX_DATA_DIR is present here, yet the path comes from
    // MAVIS_DATA_DIR.
    h.set("MINIMAX_DATA_DIR", "");
    h.set("MAVIS_DATA_DIR", "/srv/mavis");
    EXPECT_EQ(group_a_config_path("mcode").value(), fs::path("/srv/mavis/config.yaml"));
    // MAVIS_DATA_DIR is still set, so this shows that a non-empty MINIMAX_DATA_DIR wins over it.
    h.set("MINIMAX_DATA_DIR", "/srv/minimax");
    EXPECT_EQ(group_a_config_path("mcode").value(), fs::path("/srv/minimax/config.yaml"));
    // A relative override is an error. It neither falls back to the default under home nor
    // resolves against the working directory.
    h.set("KIMI_CODE_HOME", "relative/kimi");
    EXPECT_EQ(group_a_config_path("kimi").error().message(), kGroupARefusal);
    h.set("QODERCN_CONFIG_DIR", "/q");
    // Asked through the dispatch instead of group_a_config_path, so the override is seen to hold
    // on that way in too.
    EXPECT_EQ(additional_client_config_paths("qoder_cn").value(), fs::path("/q/settings.json"));
    // Client ids are matched with their case: `Kimi` is not `kimi`.
    EXPECT_FALSE(group_a_config_path("Kimi"));
}

TEST(GroupAClients, WritersRefuseWhatTheyCannotKeep) {
    // The members after `format` have defaults that pass, so a short row is refused for its text
    // or its format alone. `message` comes last, so a row that expects another message must also
    // spell out the URL and the window.
    struct Row {
        std::string_view client;
        std::optional<std::string> current;
        std::string format;
        std::string base_url = "https://relay.example/v1";
        std::optional<std::uint64_t> window = 1000;
        std::string_view message = kGroupARefusal;
    };
    // The first four rows are refused for their URL: plain http, a query, a user and password, and
    // a bare `#`. A window of 0 is answered like a missing one. Later rows hold text that does not
    // parse, a member of the wrong type, YAML tags or aliases, a duplicate JSON key, or an entry
    // already under the program's name, which is refused because replace_allowed is false.
    const Row rows[] = {
        {"kimi", std::nullopt, "anthropic", "http://relay.example"},
        {"kimi", std::nullopt, "anthropic", "https://relay.example/?q"},
        {"kimi", std::nullopt, "anthropic", "https://u:p@relay.example"},
        {"qoder", std::nullopt, "anthropic", "https://relay.example#"},
        // The context window comes before parsing and the dialect.
        {"kimi", "not = = toml", "bogus", "https://relay.example", std::nullopt, kContextWindowRequired},
        {"grokbuild", std::nullopt, "anthropic", "https://relay.example", 0, kContextWindowRequired},
        {"kimi", "not = = toml", "anthropic"},
        {"kimi", "default_model = 3\n", "anthropic"},
        {"kimi", "providers = 1\n", "anthropic"},
        {"kimi", "[providers.kavex_desktop]\ntype = 'x'\n", "anthropic"},
        {"kimi", "[models.\"kavex_desktop/selected\"]\n", "anthropic"},
        {"grokbuild", std::nullopt, "openai_chat"},
        {"grokbuild", "[models]\ndefault = 1\n", "openai_responses"},
        {"grokbuild", "[model.kavex_desktop]\n", "openai_responses"},
        {"mcode", std::nullopt, "gemini_native"},
        {"mcode", "- a list\n", "anthropic"},
        {"mcode", "custom_provider: 3\n", "anthropic"},
        {"mcode", "custom_provider:\n  kavex_desktop: {}\n", "anthropic"},
        {"mcode", "defaultModel: custom_provider:kavex_desktop/other\n", "anthropic"},
        {"mcode", "defaultModel: 7\n", "anthropic"},
        {"mcode", "x: !secret abc\n", "anthropic"},
        {"mcode", "a: &x 1\nb: *x\n", "anthropic"},
        {"mcode", "a: [1\n", "anthropic"},
        {"qoder", std::nullopt, "gemini_native"},
        {"qoder", R"({"providers": {}, "providers": {}})", "anthropic"},
        {"qoder", R"({"model": "x"})", "anthropic"},
        {"qoder", R"({"model": {"name": 1}})", "anthropic"},
        {"qoder", R"({"providers": {"kavex_desktop": {}}})", "anthropic"},
    };
    for (const auto& row : rows) {
        LocalProviderWrite w = provider(row.current, row.format, row.window);
        w.base_url = row.base_url;
        auto out = write_additional_client_provider(row.client, w);
        // `*out` is streamed only when the assertion fails, which is when the writer did return
        // text, so reading it there is valid.
        ASSERT_FALSE(out) << row.client << " " << row.current.value_or("-") << " -> " << *out;
        // The context window refusals carry this code as well; only the message tells them from
        // the others.
        EXPECT_EQ(out.error().code(), ErrorCode::CONFIG_AMBIGUOUS);
        EXPECT_EQ(out.error().message(), row.message) << row.client << " " << row.current.value_or("-");
    }
    // A model name of blanks alone, one with a tab, and one with the control character U+0085,
    // which is the two bytes C2 85 in UTF-8. The literal is split because `b` is a hex digit and
    // would otherwise be read as part of the `\x85` escape.
    for (std::string_view bad : {"   ", "a\tb", "a\xC2\x85" "b"}) {
        LocalProviderWrite w = provider(std::nullopt, "anthropic");
        w.model = bad;
        EXPECT_EQ(write_additional_client_provider("qoder", w).error().message(), kGroupARefusal) << bad;
    }
    // The byte FF occurs nowhere in valid UTF-8. The std::string around the literal makes it the
    // optional's value.
    LocalProviderWrite not_utf8 = provider(std::string("a: \xff\n"), "anthropic");
    EXPECT_EQ(write_additional_client_provider("mcode", not_utf8).error().message(), kGroupARefusal);

    // A flow mapping the editor does not rewrite: refused with the file and line named.
    ClientHome h;
    auto flow = write_additional_client_provider("mcode", provider("other: 1\ncustom_provider: {x: {name: y}}\n", "anthropic"));
    ASSERT_FALSE(flow);
    EXPECT_NE(flow.error().message().find((h.home() / ".minimax/config.yaml").string() + " 第 2 行"), std::string::npos)
        << flow.error().message();
    // The line is also kept as a number in the error, so a caller need not take it out of the
    // translated text.
    EXPECT_EQ(flow.error().param("line")->as_u64(), 2u);
}

TEST(GroupAClients, WritesKeepTheUsersTextAndReadBackToTheEntries) {
    // Kimi Code: an inline providers table and a comment on default_model.
    auto kimi = write_additional_client_provider(
        "kimi", provider("# mine\ndefault_model = \"mine\"  # was\nproviders = { mine = { type = \"openai\" } }\n", "openai_responses"));
    ASSERT_TRUE(kimi) << kimi.error().message();
    // Read back through the parser, so these checks hold for whatever layout the writer picks; the
    // text itself is checked only where the user's own bytes matter.
    auto k = toml::to_json(toml::parse_document(*kimi).value().root());
    EXPECT_EQ(k["default_model"].as_str(), "kavex_desktop/selected");
    EXPECT_EQ(k["providers"]["kavex_desktop"]["type"].as_str(), "openai_responses");
    EXPECT_EQ(k["providers"]["kavex_desktop"]["base_url"].as_str(), "https://relay.example/v1/");
    // `kavex_desktop/selected` is one quoted key with a slash in it, not two nested tables.
    // default_model names that same key, so the two must change together.
    EXPECT_EQ(k["models"]["kavex_desktop/selected"]["max_context_size"].as_u64(), 200000u);
    // The user's provider stood in an inline table, to which the program's entry had to be added
    // without losing `mine`.
    EXPECT_TRUE(k["providers"].get("mine"));
    EXPECT_TRUE(kimi->starts_with("# mine\n")) << *kimi;

    auto grok = write_additional_client_provider("grokbuild", provider(std::nullopt, "openai_responses", 64000));
    ASSERT_TRUE(grok);
    auto g = toml::to_json(toml::parse_document(*grok).value().root());
    EXPECT_EQ(g["models"]["default"].as_str(), "kavex_desktop");
    // Each client has its own word for a format. openai_responses becomes `responses` here but
    // stays as it is in Kimi Code's `type`; openai_chat becomes `openai-completions` for MiniMax
    // and `openai` for Qoder.
    EXPECT_EQ(g["model"]["kavex_desktop"]["api_backend"].as_str(), "responses");
    EXPECT_EQ(g["model"]["kavex_desktop"]["context_window"].as_u64(), 64000u);

    // MiniMax: from nothing, the entry alone in the order the client reads it.
    EXPECT_EQ(write_additional_client_provider("mcode", provider("  \n", "openai_chat")).value(),
              "custom_provider:\n  kavex_desktop:\n    name: Kavex\n    kind: custom\n    enabled: true\n"
              "    api: openai-completions\n    options:\n      baseURL: https://relay.example/v1/\n"
              "      apiKey: sk-local-0123456789\n    models:\n      astra-1:\n        name: astra-1\n");
    // A default naming the program's provider with this model is accepted, another provider's left alone.
    auto minimax = write_additional_client_provider(
        "mcode", provider("defaultModel: custom_provider:kavex_desktop/astra-1\ndefaultLightModel: custom_provider:x/y\n",
                          "anthropic"));
    ASSERT_TRUE(minimax) << minimax.error().message();
    // A prefix check, so both default lines must survive byte for byte and the new entry must come
    // after them. The first is accepted because its model is `astra-1`, the one being written;
    // with `/other` it is refused, as the rows above show.
    EXPECT_TRUE(minimax->starts_with("defaultModel: custom_provider:kavex_desktop/astra-1\ndefaultLightModel: custom_provider:x/y\n"));

    // Qoder: a byte-order mark dropped, other members of `model` kept.
    auto qoder = write_additional_client_provider(
        "qoder_cn", provider("\xEF\xBB\xBF\xEF\xBB\xBF{\n  // mine\n  \"model\": {\"name\": \"x/y\", \"temp\": 1}\n}\n", "openai_chat"));
    ASSERT_TRUE(qoder) << qoder.error().message();
    // The input starts with two byte-order marks, so dropping just one would fail here.
    EXPECT_FALSE(qoder->starts_with("\xEF\xBB\xBF"));
    auto q = jsonc::parse_jsonc(*qoder).value().current;
    // Provider id, a slash, then the model. Only `name` is replaced inside `model`, which is why
    // `temp` is checked next.
    EXPECT_EQ(q["model"]["name"].as_str(), "kavex_desktop/astra-1");
    EXPECT_EQ(q["model"]["temp"].as_u64(), 1u);
    EXPECT_EQ(q["providers"]["kavex_desktop"]["protocol"].as_str(), "openai");
    // Qoder's models are an array of objects with a `model` member, unlike MiniMax's mapping keyed
    // by the model name.
    EXPECT_EQ(q["providers"]["kavex_desktop"]["models"].at(0)->get("model")->as_str(), "astra-1");
    EXPECT_NE(qoder->find("// mine"), std::string::npos);

    // replace_allowed: the program's earlier entry is replaced.
    LocalProviderWrite again = provider(*qoder, "anthropic");
    // The text now holds the entry from the write above, which would be refused without this flag.
    // The protocol going from `openai` to `anthropic` shows that the entry was replaced and not
    // left standing.
    again.replace_allowed = true;
    auto replaced = write_additional_client_provider("qoder_cn", again);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(jsonc::parse_jsonc(*replaced).value().current["providers"]["kavex_desktop"]["protocol"].as_str(), "anthropic");
}

// An edit of the user's away from the program's entries, in each format.
std::string user_edit(std::string_view client, std::string text) {
    // Appended at column 0 as a top-level key, which relies on the written text ending in a
    // newline. Without one, the comment would join the last line.
    if (client == "mcode") return text + "# added by hand\ntheme: dark\n";
    // The edit opens its own table because a bare key at the end of a TOML file would belong to
    // whichever table came last, and that may be the program's.
    if (client == "kimi" || client == "grokbuild") return text + "\n# added by hand\n[ui]\ntheme = \"dark\"\n";
    // The last `}` closes the root object. The edit goes in before it behind a comma, so the
    // object must already have a member, which holds for text that the program has just written
    // to.
    auto at = text.rfind('}');
    return text.substr(0, at) + ",\n  // added by hand\n  \"theme\": \"dark\"\n" + text.substr(at);
}

TEST(GroupAClients, EachClientGoesBackToItsOriginalBytes) {
    ClientHome h;
    // The odd spacing, comments and quoting are there on purpose: a writer or restore that
    // reformatted the file would not give these bytes back. An absent value means the client has
    // no file to begin with.
    const std::map<std::string_view, std::optional<std::string>> originals{
        {"kimi", "# Kimi settings\ndefault_model   =   \"mine\"   # my pick\n\n[providers.mine]\ntype = \"openai\"\n"
                 "base_url = 'https://mine.example'\n"},
        // MiniMax refuses anchors and aliases (see the refusals above).
        {"mcode", "# MiniMax\ndefaults:   {retries:    3}   # flow elsewhere\nnotes: |\n  two\n  lines\n\ncustom_provider:\n"
                  "  mine:      # keep\n    name: Mine\n    options: {baseURL: 'https://mine.example'}\n"},
        {"qoder", "{\n    // Qoder settings\n    \"model\" :  { \"name\": \"mine/m\" },\n    \"providers\": {\"mine\": {}}\n}\n"},
        {"qoder_cn", std::nullopt},
        {"grokbuild", "[models]\ndefault = \"mine\"   # mine\n\n[model.mine]\nmodel = \"m\"\n"},
    };
    for (const auto& [client, original] : originals) {
        SCOPED_TRACE(client);
        const fs::path path = additional_client_config_paths(client).value();
        if (original) write_file(path, *original);
        // The provider is passed without current text; the user's original is on disk by now, and
        // the checks below expect its marks in what comes back.
        const std::string applied = bind_local_client(client, provider(std::nullopt, format_of(client)));
        ASSERT_FALSE(applied.empty());
        if (original) {
            // What the user wrote outside the program's entries is still there.
            for (std::string_view mark : {"mine", "//", "#"})
                if (original->find(mark) != std::string::npos) {
                    EXPECT_NE(applied.find(mark), std::string::npos) << mark;
                }
        }
        // Untouched: the original comes back byte for byte (or the file goes).
        LocalProviderRestore r{read_file(path), original, applied, std::nullopt};
        // Both sides are optionals, so for the client that began without a file this expects an
        // empty result, not an empty text.
        EXPECT_EQ(restore_additional_client_provider(client, r).value(), original);

        // Edited elsewhere by the user: only the program's entries go back.
        r.current = user_edit(client, applied);
        auto merged = restore_additional_client_provider(client, r);
        ASSERT_TRUE(merged) << merged.error().message();
        // The Result and the optional inside it are separate answers: success with no value would
        // mean that the file goes. After the user's edit there must be text, even where no file
        // existed before, or that edit would be lost.
        ASSERT_TRUE(merged->has_value());
        EXPECT_NE((*merged)->find("theme"), std::string::npos) << **merged;
        EXPECT_NE((*merged)->find("added by hand"), std::string::npos) << **merged;
        // Neither the program's provider id nor the key may stay behind, wherever in the file the
        // entries had been written.
        EXPECT_EQ((*merged)->find(kGroupAProvider), std::string::npos) << **merged;
        EXPECT_EQ((*merged)->find(kKey), std::string::npos) << **merged;
        if (original) {
            // The first eight bytes stand for the head of the user's file, for instance `# Kimi
            // s`. Comparing the whole original would not do, since the text now carries the edit
            // too.
            EXPECT_TRUE((*merged)->starts_with(original->substr(0, 8))) << **merged;
        }

        // Drift: the user changed the program's entry; the restore refuses.
        std::string edited = applied;
        // The key must occur in the applied text: find would otherwise return npos, and replace
        // would throw. The entry stays well formed, so the refusal comes from the changed value
        // and not from a parse error.
        edited.replace(edited.find(kKey), kKey.size(), "sk-changed-by-hand");
        r.current = edited;
        auto refused = restore_additional_client_provider(client, r);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), kGroupARefusal);
        // No current file at all, though the program had written one, is refused as well.
        r.current = std::nullopt;
        EXPECT_FALSE(restore_additional_client_provider(client, r));
        // One home serves all the clients in the loop, so each puts its path back to how it
        // started.
        if (original) write_file(path, *original);
        else fs::remove(path);
    }
}

TEST(GroupAClients, RestoreRefusesDefaultsThatStillNameTheProgramsProvider) {
    // Written from nothing, so this text is the program's entry alone, and whatever a case adds in
    // front of it counts as the user's.
    const std::string applied = write_additional_client_provider("mcode", provider(std::nullopt, "anthropic")).value();
    // The first two lines name the program's provider, which the restore would remove from under
    // them. For the light default even a model that was never written, `x`, is enough. The third
    // is a default whose value is not a string.
    for (std::string_view line : {"defaultModel: custom_provider:kavex_desktop/astra-1\n",
                                  "defaultLightModel: custom_provider:kavex_desktop/x\n", "defaultModel: [1]\n"}) {
        // The line goes in front of the unchanged applied text, so the entry shows no drift and
        // the refusal is due to the default alone.
        LocalProviderRestore r{std::string(line) + applied, std::nullopt, applied, std::nullopt};
        EXPECT_FALSE(restore_additional_client_provider("mcode", r)) << line;
    }
    LocalProviderRestore other{"defaultModel: custom_provider:mine/x\n" + applied, std::nullopt, applied, std::nullopt};
    // A default naming another provider is no obstacle. The whole `custom_provider` mapping goes
    // with its single entry, so exactly the user's line remains.
    EXPECT_EQ(restore_additional_client_provider("mcode", other).value(), "defaultModel: custom_provider:mine/x\n");
    // A before that already had the program's entry cannot be told apart.
    LocalProviderRestore stale{"x: 1\n" + applied, applied, applied, std::nullopt};
    // The extra `x: 1` makes the current text differ from the applied one, so the restore has to
    // work on the entries and finds the program's in the earlier text too.
    EXPECT_FALSE(restore_additional_client_provider("mcode", stale));

    // Kimi Code: the user pointed default_model elsewhere.
    const std::string kimi = write_additional_client_provider("kimi", provider(std::nullopt, "anthropic")).value();
    std::string moved = kimi;
    // 24 is the length of the quoted value: 22 characters and two quotes. The first match is the
    // value of default_model, because TOML puts top-level keys before the first table header and
    // the models table repeats the same quoted name further down.
    moved.replace(moved.find("\"kavex_desktop/selected\""), 24, "\"other\"");
    LocalProviderRestore r{moved, std::nullopt, kimi, std::nullopt};
    // MiniMax's defaults are not written by the program and may name other providers. Kimi Code's
    // default_model is written by it, so a changed value is drift and is refused.
    EXPECT_FALSE(restore_additional_client_provider("kimi", r));
}

}  // namespace group_a_tests
}  // namespace kavex::clients
