// Edits of the TOML document change only what they touch: tables of input,
// edit and the exact text expected, each text also read back by toml++.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "core/toml/document.hpp"
#include "toml_reference.hpp"

namespace kavex {
namespace {

using toml::Item;
using toml::Table;
using toml::Value;

// Gives the table under the key, making one when the key is absent. The key must not hold a plain
// value, for which get_or_insert_table_like returns null.
Table& table(Table& parent, std::string_view key) {
    Table* t = parent.get_or_insert_table_like(key);
    EXPECT_NE(t, nullptr) << key;
    return *t;
}

// Builds a table in memory with no source formatting of its own, so the expected texts show the
// default spacing and keep name before base_url, the order of insertion.
Table provider_table(std::string_view name, std::string_view url) {
    Table t;
    t.insert("name", Value::string(name));
    t.insert("base_url", Value::string(url));
    return t;
}

// One row of a test: the edit runs on the parsed input, and the expected text is the whole
// document, byte for byte, so a change to an untouched line fails too.
struct EditCase {
    const char* name;
    std::string input;
    std::function<void(toml::Document&)> edit;
    std::string expected;
};

// Runs each row through parse, edit and render, then parses the result and renders it again. A
// text that doesn't parse ends the whole run, since the document is dereferenced right after, and
// the rows behind it are not tried.
void run_cases(const std::vector<EditCase>& cases) {
    for (const auto& c : cases) {
        // All rows fail at the same few lines below, so the name is what tells which row it was.
        SCOPED_TRACE(c.name);
        auto doc = toml::parse_document(c.input);
        ASSERT_TRUE(doc) << doc.error().message();
        c.edit(*doc);
        EXPECT_EQ(doc->render(), c.expected);
        std::string why;
        // Comparing texts shows that the output is the one expected, not that it is valid TOML
        // with the values the document holds; the second parser covers that.
        EXPECT_TRUE(toml_reference::reads_back(*doc, why)) << why;
        // What was rendered reads back to the same text.
        auto again = toml::parse_document(doc->render());
        ASSERT_TRUE(again) << again.error().message();
        // The second render must match as well, so the spacing given to new lines is read back as
        // the same spacing and doesn't drift with repeated saving.
        EXPECT_EQ(again->render(), c.expected);
    }
}

// set_keeping_decor swaps the value and leaves the spacing and comment around it, while insert
// with a fresh value drops them. When the kind changes, the line moves: a table can't stay among
// root keys that follow it, and a plain value can't stay below a header without becoming part of
// that table.
TEST(TomlEdit, ValuesKeepOrDropTheirDecor) {
    run_cases({
        {"kept decoration keeps the comment", "model = \"a\"   # the default\nx = 1\n",
         [](auto& d) { d.root().set_keeping_decor("model", Value::string("b")); },
         "model = \"b\"   # the default\nx = 1\n"},
        {"a fresh value drops it", "approval_policy = \"on-request\" # ask first\n",
         [](auto& d) { d.root().insert("approval_policy", Value::string("never")); }, "approval_policy = \"never\"\n"},
        {"kept decoration in CRLF text", "a = 1 # one\r\nb = 2\r\n",
         [](auto& d) { d.root().set_keeping_decor("a", Value::integer(10)); }, "a = 10 # one\r\nb = 2\r\n"},
        {"a value becomes a table where the key stood", "model_providers = 3\nmodel = \"m\"\n",
         [](auto& d) { d.root().insert("model_providers", Table()); }, "model = \"m\"\n\n[model_providers]\n"},
        {"a table becomes a value at the end of the root keys", "a = 1\n[t]\nx = 1\n[u]\n",
         [](auto& d) { d.root().insert("t", Value::boolean(false)); }, "a = 1\nt = false\n[u]\n"},
        {"strings are quoted and escaped", "",
         [](auto& d) {
             d.root().insert("s", Value::string("say \"hi\"\\\n\t\x01"));
             d.root().insert("f", Value::floating(1e300));
             d.root().insert("g", Value::floating(-2.5));
             // Must come out as 3.0, since a bare 3 would read back as an integer.
             d.root().insert("w", Value::floating(3));
             // The smallest 64-bit integer is reached by a subtraction because 9223372036854775808
             // alone doesn't fit a signed 64-bit literal.
             d.root().insert("k", Value::integer(-9223372036854775807 - 1));
             // The space between date and time is kept as given and not turned into a T.
             d.root().insert("t", *Value::datetime("1979-05-27 07:32:00Z"));
         },
         "s = \"say \\\"hi\\\"\\\\\\n\\t\\u0001\"\nf = 1e300\ng = -2.5\nw = 3.0\nk = -9223372036854775808\nt = 1979-05-27 "
         "07:32:00Z\n"},
        {"arrays built in memory", "",
         [](auto& d) {
             // With no source text to follow, the array gets default spacing: a comma and a space
             // between elements, nothing inside the brackets, and one space inside the braces of
             // the inline table.
             Value a = Value::array();
             a.push(Value::integer(1));
             a.push(Value::string("two"));
             Value inner = Value::inline_table();
             inner.as_inline_table()->insert("k", Value::boolean(true));
             a.push(inner);
             d.root().insert("list", a);
         },
         "list = [1, \"two\", { k = true }]\n"},
    });
}

// In TOML a key belongs to the nearest header above it, so the place of a new line decides its
// table: b = 2 written below [t] would be t.b. New keys therefore go behind the last key of their
// own table, before the blank lines and comments that lead to the next header, and take over its
// indentation and line ending.
TEST(TomlEdit, NewKeysGoAfterTheLastKeyOfTheirTable) {
    run_cases({
        {"root keys before the first header", "a = 1\n\n# about t\n[t]\nx = 1\n",
         [](auto& d) { d.root().insert("b", Value::integer(2)); }, "a = 1\nb = 2\n\n# about t\n[t]\nx = 1\n"},
        {"root key when the text begins with a header", "[t]\nx = 1\n",
         [](auto& d) { d.root().insert("b", Value::integer(2)); }, "b = 2\n[t]\nx = 1\n"},
        {"a table's key before the comments of the next header", "[a]\nx = 1\n\n# about b\n[b]\n",
         [](auto& d) { table(d.root(), "a").insert("y", Value::integer(2)); }, "[a]\nx = 1\ny = 2\n\n# about b\n[b]\n"},
        {"indentation of the table is taken over", "[a]\n  x = 1\n[b]\n",
         [](auto& d) { table(d.root(), "a").insert("y", Value::integer(2)); }, "[a]\n  x = 1\n  y = 2\n[b]\n"},
        {"the last line without a line ending gets one", "[t]\nk = 1 # last",
         [](auto& d) { table(d.root(), "t").insert("j", Value::integer(2)); }, "[t]\nk = 1 # last\nj = 2\n"},
        {"CRLF text gets CRLF lines", "a = 1\r\n[t]\r\n",
         [](auto& d) { table(d.root(), "t").insert("x", Value::string("y")); }, "a = 1\r\n[t]\r\nx = \"y\"\r\n"},
        {"dotted tables take dotted keys after their last key", "features.a = true\nmodel = \"m\"\n",
         [](auto& d) { table(d.root(), "features").insert("b", Value::boolean(false)); },
         "features.a = true\nfeatures.b = false\nmodel = \"m\"\n"},
        {"dotted tables inside a section", "[profiles.work]\nfeatures.multi_agent = true # on\nmodel = \"m\"\n",
         [](auto& d) {
             // Here features has no header and exists through its dotted keys inside
             // [profiles.work]. The new key is thus written with the features. prefix, right after
             // the last such line and before model.
             Table& f = table(table(table(d.root(), "profiles"), "work"), "features");
             f.set_keeping_decor("multi_agent", Value::boolean(false));
             f.insert("respect_system_proxy", Value::boolean(true));
         },
         "[profiles.work]\nfeatures.multi_agent = false # on\nfeatures.respect_system_proxy = true\nmodel = \"m\"\n"},
        {"inline tables stay on one line", "agents = { enabled = true }\n",
         [](auto& d) { table(d.root(), "agents").insert("max_threads", Value::integer(8)); },
         "agents = { enabled = true, max_threads = 8 }\n"},
        {"an empty inline table", "features = {}\n",
         [](auto& d) { table(d.root(), "features").insert("respect_system_proxy", Value::boolean(true)); },
         "features = { respect_system_proxy = true }\n"},
        {"a fresh inline table in a profile", "[profiles.work]\nmodel = \"x\"\n",
         [](auto& d) {
             Table& work = table(table(d.root(), "profiles"), "work");
             // The empty inline table is put in first, so the lookups below find it and both keys
             // land on its one line.
             work.insert("agents", Value::inline_table());
             table(work, "agents").insert("enabled", Value::boolean(true));
             table(work, "agents").insert("max_threads", Value::integer(8));
         },
         "[profiles.work]\nmodel = \"x\"\nagents = { enabled = true, max_threads = 8 }\n"},
        {"a table put into an inline table goes inline", "p = { a = 1 }\n",
         [](auto& d) { table(d.root(), "p").insert("t", provider_table("R", "u")); },
         "p = { a = 1, t = { name = \"R\", base_url = \"u\" } }\n"},
        {"a comment-bearing value loses its comment inside an inline table", "x = 4 # four\np = {}\n",
         [](auto& d) { table(d.root(), "p").insert("x", *d.root().get("x")); }, "x = 4 # four\np = { x = 4 }\n"},
        {"keys that need quotes", "",
         [](auto& d) {
             // The slash can't stand in a bare key, so the header quotes this part. The models
             // table in between holds no keys of its own and gets no header.
             table(table(d.root(), "models"), "kavex_desktop/selected").insert("provider", Value::string("k"));
             // Although inserted after the table, this root key must be written above the header,
             // or it would become a key of the models entry.
             d.root().insert("default_model", Value::string("kavex_desktop/selected"));
         },
         "default_model = \"kavex_desktop/selected\"\n\n[models.\"kavex_desktop/selected\"]\nprovider = \"k\"\n"},
    });
}

// Covers when a header is written and where a section lands. A table that merely holds sub-tables
// needs no header, but gets one as soon as it has a key of its own, and that header goes before
// those of its sub-tables.
TEST(TomlEdit, TablesSectionsAndImplicitTables) {
    run_cases({
        {"an implicit parent writes no header", "model = \"m\"\n",
         [](auto& d) {
             Table& mp = table(d.root(), "model_providers");
             mp.insert("relay", provider_table("Relay", "https://r.example/v1"));
             // Marks the parent as existing through its sub-tables, so [model_providers.relay]
             // stands alone. On a table whose header is already in the text the mark changes
             // nothing, as the next row shows.
             mp.set_implicit(true);
         },
         "model = \"m\"\n\n[model_providers.relay]\nname = \"Relay\"\nbase_url = \"https://r.example/v1\"\n"},
        {"a header the user wrote stays", "[model_providers]\n[model_providers.a]\nname = \"A\"\n",
         [](auto& d) { table(d.root(), "model_providers").set_implicit(true); },
         "[model_providers]\n[model_providers.a]\nname = \"A\"\n"},
        {"a new sub-table lands after the parent's last one, before other tables",
         "[model_providers.a]\nname = \"A\"\n\n[mcp_servers.x]\ncommand = \"c\"\n",
         [](auto& d) { table(d.root(), "model_providers").insert("b", provider_table("B", "u")); },
         "[model_providers.a]\nname = \"A\"\n\n[model_providers.b]\nname = \"B\"\nbase_url = \"u\"\n\n[mcp_servers.x]\ncommand = "
         "\"c\"\n"},
        {"a replaced table keeps its place and header", "# mine\n[providers.kavex_desktop]\ntype = \"old\"\n\n[other]\n",
         [](auto& d) {
             // The replacement carries no formatting, yet the comment above the header and the
             // section's place come from the old table; its body is what gets replaced.
             Table t;
             t.insert("type", Value::string("new"));
             t.insert("api_key", Value::string("k"));
             table(d.root(), "providers").insert("kavex_desktop", t);
         },
         "# mine\n[providers.kavex_desktop]\ntype = \"new\"\napi_key = \"k\"\n\n[other]\n"},
        {"a key into a table only named by headers gives it a header before its sub-tables", "[a.b]\nx = 1\n",
         [](auto& d) { table(d.root(), "a").insert("y", Value::integer(2)); }, "[a]\ny = 2\n[a.b]\nx = 1\n"},
        {"a sub-table of an array of tables element", "[[p]]\nn = 1\n[[p]]\nn = 2\n",
         [](auto& d) {
             // In TOML, [p.sub] belongs to the latest [[p]] above it. The new section must be
             // written before the second [[p]], or it would become part of element 1.
             auto* p = d.root().get("p")->as_array_of_tables();
             p->at(0).insert("sub", provider_table("S", "u"));
         },
         "[[p]]\nn = 1\n\n[p.sub]\nname = \"S\"\nbase_url = \"u\"\n[[p]]\nn = 2\n"},
        {"a new array of tables", "a = 1\n",
         [](auto& d) {
             // Each element writes its own [[servers]] header with a blank line ahead, in the
             // order of the pushes.
             toml::ArrayOfTables aot;
             aot.push(provider_table("one", "u1"));
             aot.push(provider_table("two", "u2"));
             d.root().insert("servers", aot);
         },
         "a = 1\n\n[[servers]]\nname = \"one\"\nbase_url = \"u1\"\n\n[[servers]]\nname = \"two\"\nbase_url = \"u2\"\n"},
    });
}

// A comment behind the value goes with the removed line, while one on the lines above stays.
// remove returns something that tests false when the key was absent, and a table that loses its
// last key is kept until it is removed itself.
TEST(TomlEdit, RemovalTakesTheDecorAndEmptyTablesGo) {
    run_cases({
        {"a key, leaving the comment above it", "# about a\na = 1 # one\nb = 2\n",
         [](auto& d) { EXPECT_TRUE(d.root().remove("a")); }, "# about a\nb = 2\n"},
        {"an absent key", "a = 1\n", [](auto& d) { EXPECT_FALSE(d.root().remove("zz")); }, "a = 1\n"},
        {"a table with its sub-tables", "[a]\nx = 1\n[a.b]\ny = 2\n\n[c]\nz = 3\n",
         [](auto& d) { EXPECT_TRUE(d.root().remove("a")); }, "\n[c]\nz = 3\n"},
        {"the last provider and then its emptied parent", "model = \"m\"\n\n[model_providers.relay]\nname = \"R\"\n",
         [](auto& d) {
             Table& mp = table(d.root(), "model_providers");
             mp.remove("relay");
             // Removing the last provider doesn't remove its parent, so the caller checks for
             // emptiness and does it. The reference mp must not be used after this.
             if (mp.empty()) d.root().remove("model_providers");
         },
         "model = \"m\"\n"},
        {"a key of a dotted table", "features.a = true\nfeatures.b = 1\nx = 2\n",
         [](auto& d) { table(d.root(), "features").remove("a"); }, "features.b = 1\nx = 2\n"},
        {"a key inside an inline table", "agents = { enabled = true, max_threads = 4 }\n",
         [](auto& d) { table(d.root(), "agents").remove("enabled"); }, "agents = { max_threads = 4 }\n"},
        {"a table left empty stays until removed", "[agents]\nmax_threads = 4\n[x]\n",
         [](auto& d) { table(d.root(), "agents").remove("max_threads"); }, "[agents]\n[x]\n"},
    });
}

// Comments above a removed line are handed to whatever comes next in the same body: the following
// line, a line added later, or the end of the body when nothing follows. Blank lines with no
// comment among them are not worth keeping and go with the line.
TEST(TomlEdit, TheCommentsAboveARemovedLineStay) {
    run_cases({
        {"above the next line", "# settings of mine\n\n# about a\na = 1\nb = 2\n",
         [](auto& d) { EXPECT_TRUE(d.root().remove("a")); }, "# settings of mine\n\n# about a\nb = 2\n"},
        {"a blank line alone goes with the line", "a = 1\n\nb = 2\nc = 3\n",
         [](auto& d) { EXPECT_TRUE(d.root().remove("b")); }, "a = 1\nc = 3\n"},
        {"through two removals, above a line added later",
         "# header of the file\n\napproval_policy = \"on-request\"\nsandbox_mode = \"read-only\"\n\n[mcp]\nx = 1\n",
         [](auto& d) {
             // The new key goes in behind sandbox_mode. Removing approval_policy then hands the
             // file's header comment to sandbox_mode, and removing that one hands it on to model,
             // so it survives both steps.
             d.root().insert("model", Value::string("m"));
             d.root().remove("approval_policy");
             d.root().remove("sandbox_mode");
         },
         "# header of the file\n\nmodel = \"m\"\n\n[mcp]\nx = 1\n"},
        {"at the end of the body when no line follows", "# header\n\na = 1\n\n[t]\nx = 1\n",
         [](auto& d) { d.root().remove("a"); }, "# header\n\n\n[t]\nx = 1\n"},
        {"then above the next line added", "# header\n\na = 1\n",
         [](auto& d) {
             // No line is left to carry the comment, so the document holds it at the end of the
             // body until b arrives and is written beneath it.
             d.root().remove("a");
             d.root().insert("b", Value::integer(2));
         },
         "# header\n\nb = 2\n"},
        {"inside a table", "[t]\n# about t\n\nx = 1\ny = 2\n", [](auto& d) { table(d.root(), "t").remove("x"); },
         "[t]\n# about t\n\ny = 2\n"},
        {"a comment of the line's own, inside a table", "[t]\n# about x\nx = 1\ny = 2\n",
         [](auto& d) { table(d.root(), "t").remove("x"); }, "[t]\n# about x\ny = 2\n"},
    });
}

// The same rule for whole sections: comments above the headers of a removed table, and of its
// sub-tables, move to the place where the section stood, in their old order.
TEST(TomlEdit, TheCommentsAboveARemovedTableStay) {
    run_cases({
        {"after the body before it", "model = \"m\"\n\n# my note on the relay\n[model_providers.relay]\nname = \"R\"\n",
         [](auto& d) {
             // The relay goes first and its emptied parent after it; the note above the header has
             // to survive both removals and ends up behind the root keys.
             Table& mp = table(d.root(), "model_providers");
             mp.remove("relay");
             if (mp.empty()) d.root().remove("model_providers");
         },
         "model = \"m\"\n\n# my note on the relay\n"},
        {"between two sections, with the sub-table's own",
         "[a]\nx = 1\n\n# about b\n[b]\ny = 2\n# about b's headers\n[b.h]\nz = 3\n\n# about c\n[c]\nw = 4\n",
         [](auto& d) { EXPECT_TRUE(d.root().remove("b")); },
         "[a]\nx = 1\n\n# about b\n# about b's headers\n\n# about c\n[c]\nw = 4\n"},
        {"the first section's, at the top", "# mine\n[t]\nx = 1\n[u]\ny = 2\n",
         [](auto& d) { EXPECT_TRUE(d.root().remove("t")); }, "# mine\n[u]\ny = 2\n"},
        {"an element of an array of tables", "[s]\nk = 1\n# the one server\n[[p]]\nn = 1\n",
         [](auto& d) { EXPECT_TRUE(d.root().remove("p")); }, "[s]\nk = 1\n# the one server\n"},
        {"kept comments of a removed section move with it", "[a]\nx = 1\n[b]\n# about y\ny = 2\n",
         [](auto& d) {
             // Once y is gone, its comment belongs to the body of b with no line beneath it.
             // Removing b must then pass this comment on to the end of a instead of losing it.
             table(d.root(), "b").remove("y");
             d.root().remove("b");
         },
         "[a]\nx = 1\n# about y\n"},
        {"blank lines alone go with the header", "a = 1\n\n[t]\nx = 1\n", [](auto& d) { d.root().remove("t"); },
         "a = 1\n"},
        {"a copy under another key writes the notes above its headers once",
         "# about t\n[t]\nx = 1\n  # about t.s\n[t.s]\ny = 2\n",
         [](auto& d) {
             // Works on a copy, so that dropping comments leaves the table t in the document as it
             // was.
             Item copy = *d.root().get("t");
             // Reaches the sub-table too: without this step, the notes on t and t.s would be
             // written a second time above [u] and [u.s].
             copy.as_table()->drop_header_comments();
             d.root().insert("u", std::move(copy));
         },
         "# about t\n[t]\nx = 1\n  # about t.s\n[t.s]\ny = 2\n[u]\nx = 1\n[u.s]\ny = 2\n"},
    });
}

// A table or value taken from a parsed document brings its own quoting, spacing and comments
// along, unlike a fresh one. The headers are not carried as text but written anew from the place
// where the table now hangs.
TEST(TomlEdit, CopiesCarryTheirFormattingBetweenDocuments) {
    auto before = toml::parse_document(
        "default_model = \"mine\"   # chosen by hand\n[providers.kavex_desktop]\ntype = 'openai'  # kept\n"
        "[providers.kavex_desktop.headers]\nX = \"1\"\n");
    ASSERT_TRUE(before);
    // The rows below capture this table and its document by reference and insert from them without
    // moving, so each row finds the source unchanged.
    const Table& prov = *before->root().get_table_like("providers");
    run_cases({
        {"a table and its sub-table", "[providers.other]\nx = 1\n\n[tail]\n",
         [&](auto& d) { table(d.root(), "providers").insert("kavex_desktop", *prov.get("kavex_desktop")); },
         "[providers.other]\nx = 1\n[providers.kavex_desktop]\ntype = 'openai'  # kept\n[providers.kavex_desktop.headers]\nX = "
         "\"1\"\n\n[tail]\n"},
        {"under another name the headers follow", "",
         [&](auto& d) { table(d.root(), "models").insert("copy", *prov.get("kavex_desktop")); },
         "[models.copy]\ntype = 'openai'  # kept\n[models.copy.headers]\nX = \"1\"\n"},
        {"a value with its comment", "default_model = \"kavex_desktop/selected\"\n[t]\n",
         [&](auto& d) { d.root().insert("default_model", *before->root().get("default_model")); },
         "default_model = \"mine\"   # chosen by hand\n[t]\n"},
    });
}

// A key is compared by its content after quotes and escapes are resolved. Spaces inside the quotes
// count, and the dot in \"a.b\" is part of a single key, so no table a comes into being.
TEST(TomlEdit, LookupUsesTheDecodedKeyExactly) {
    auto doc = toml::parse_document("[profiles.\" work \"]\nmodel = 'a'\n[profiles.'x\"y']\n[\"a.b\"]\nc = 1\n");
    ASSERT_TRUE(doc);
    Table& profiles = *doc->root().get_table_like("profiles");
    EXPECT_TRUE(profiles.get(" work "));
    EXPECT_FALSE(profiles.get("work"));
    EXPECT_TRUE(profiles.get("x\"y"));
    EXPECT_TRUE(doc->root().get("a.b"));
    EXPECT_FALSE(doc->root().get("a"));
    EXPECT_EQ(doc->root().get_table_like("profiles")->get_table_like(" work ")->get_value("model")->as_string()->c_str(),
              std::string("a"));
    // get_or_insert refuses a value.
    EXPECT_EQ(doc->root().get_table_like("a.b")->get_or_insert_table_like("c"), nullptr);
}

TEST(TomlEdit, ItemsRenderAloneAndReadBackUnderTheRestoreMarkers) {
    auto doc = toml::parse_document(
        "max_threads = 4 # four\nlist = [1, 2] \n[model_providers.relay]\n# who\nname = \"R\" # n\nauth.kind = \"k\"\n"
        "[model_providers.relay.http_headers]\nX = \"1\"\n[[model_providers.relay.extra]]\nq = 1\n");
    ASSERT_TRUE(doc);
    // A value rendered alone includes the space before it and the comment behind it, so the text
    // can be put straight after an equals sign.
    EXPECT_EQ(doc->root().get("max_threads")->render(), " 4 # four");
    EXPECT_EQ(doc->root().get("list")->render(), " [1, 2] ");
    const Item& relay = *doc->root().get_table_like("model_providers")->get("relay");
    const std::string text = relay.render();
    // The table's own header is left out and nothing inside needs one: the sub-table becomes
    // dotted keys and the array of tables an array of inline tables. The whole text can therefore
    // stand under any single header.
    EXPECT_EQ(text, "# who\nname = \"R\" # n\nauth.kind = \"k\"\nhttp_headers.X = \"1\"\nextra = [{ q = 1 }]\n");

    // No space follows the equals sign here because the rendered value brings its own.
    auto item = toml::parse_document("__kavex_restore_item =" + doc->root().get("max_threads")->render());
    ASSERT_TRUE(item);
    EXPECT_EQ(item->root().get_value("__kavex_restore_item")->as_integer(), 4);
    auto provider = toml::parse_document("[__kavex_restore_provider]\n" + text);
    ASSERT_TRUE(provider);
    // The two differ in form, as extra is an array of tables in one and a plain array in the
    // other, so the comparison has to look at content and not at layout.
    EXPECT_TRUE(toml::plain_equal(*provider->root().get("__kavex_restore_provider"), relay));

    // A fresh value renders alike before and after a write and a read, in a
    // table line and inside an inline table.
    auto target = toml::parse_document("[agents]\nx = 1\n[p]\nin = {}\n");
    ASSERT_TRUE(target);
    Table& agents = *target->root().get_table_like("agents");
    Table& inl = *target->root().get_table_like("p")->get_table_like("in");
    // Writes the same two values into a table with a header and into an inline one, which place
    // the spaces around a value differently.
    for (Table* t : {&agents, &inl}) {
        t->insert("max_threads", Value::integer(8));
        t->insert("enabled", Value::boolean(true));
    }
    // Taken before the document is written and read again, to compare with the values found
    // afterwards.
    const std::string fresh = agents.get("max_threads")->render();
    EXPECT_EQ(fresh, " 8");
    auto reread = toml::parse_document(target->render());
    ASSERT_TRUE(reread);
    EXPECT_EQ(reread->root().get_table_like("agents")->get("max_threads")->render(), fresh);
    EXPECT_EQ(reread->root().get_table_like("p")->get_table_like("in")->get("max_threads")->render(),
              inl.get("max_threads")->render());
    // This is the last value before the closing brace. The space in front of the brace must not be
    // read as part of the value, or its text would be longer than that of the fresh one.
    EXPECT_EQ(reread->root().get_table_like("p")->get_table_like("in")->get("enabled")->render(), " true");
}

// A large text is read into an arena. What leaves the document (removed, moved
// out through a reference, or copied) stays whole once the document is gone,
// and a document kept and edited again and again goes on rendering right.
TEST(TomlEdit, PartsOfALargeDocumentOutliveIt) {
    std::string text = "# the head of a long file, with a comment that is long\nmodel = \"gpt-5-codex-for-long\"   # chosen by hand\n";
    // Adds providers p0, p1 and so on until the text holds at least 262144 bytes. A block is a few
    // hundred bytes long, so p7 to p12, used below, are sure to exist.
    for (int i = 0; text.size() < (std::size_t{256} << 10); ++i) {
        const std::string n = std::to_string(i);
        // The wide gap before the comment and the comma after the last argument are there to be
        // kept: default formatting would write neither.
        text += "\n# provider " + n + ", with a comment longer than a few words\n[model_providers.p" + n +
                "]\nbase_url = \"https://relay-" + n + ".example/v1/with/a/long/path\"   # where it answers\n" +
                "http_headers = { \"X-Long-Header-Name\" = \"" + n + "-0123456789abcdef\" }\nargs = [\"--a-long-argument-" +
                n + "\", ]\n";
    }
    // Declared outside the block below, so that these parts are still alive when the document they
    // came from is destroyed at its end.
    std::optional<Item> removed;
    Value moved;
    std::optional<toml::Document> copy;
    std::string removed_text;
    std::string edited;
    {
        auto doc = toml::parse_document(text);
        ASSERT_TRUE(doc) << doc.error().message();
        ASSERT_EQ(doc->render(), text);
        // Copied before the edits; it must go on rendering the original text whatever happens to
        // the document.
        copy = *doc;
        Table& providers = *doc->root().get_table_like("model_providers");
        // Rendered while the table is still in place, as the reference for the removed item later.
        removed_text = providers.get("p7")->render();
        removed = providers.remove("p7");
        // Takes the value out through the reference, without the table taking part as it does in
        // remove.
        moved = std::move(*providers.get_table_like("p8")->get_value("args"));
        // The rounds fall on p9 to p12 in turn, sixteen for each, so the same values are replaced
        // over and over. The last round to touch p9 is 60, p10 61, p11 62 and p12 63.
        for (int round = 0; round < 64; ++round) {
            const std::string n = std::to_string(round);
            Table& p = *providers.get_table_like("p" + std::to_string(9 + round % 4));
            p.set_keeping_decor("base_url", Value::string("https://edited-" + n + ".example/v1/with/a/long/path"));
            p.remove("http_headers");
            // A new inline table takes the place of the one just removed and is filled through a
            // lookup once it stands in the document.
            p.insert("http_headers", Item(Value::inline_table()));
            p.get_table_like("http_headers")->insert("X-Round-Of-The-Edits", Value::string(n + "-0123456789abcdef"));
        }
        // The text is taken here, while the document lives, and checked after it is gone.
        edited = doc->render();
    }
    ASSERT_TRUE(removed);
    // From here on the document no longer exists, so these parts must hold or keep alive all the
    // text they need.
    EXPECT_EQ(removed->render(), removed_text);
    EXPECT_EQ(moved.render(), " [\"--a-long-argument-8\", ]");
    EXPECT_EQ(copy->render(), text);
    auto reread = toml::parse_document(edited);
    ASSERT_TRUE(reread) << reread.error().message();
    // 61 % 4 is 1, which makes round 61 the last one for p10. Its comment is still the one from
    // the source, since each edit kept the decoration.
    EXPECT_EQ(reread->root().get_table_like("model_providers")->get_table_like("p10")->get_value("base_url")->render(),
              " \"https://edited-61.example/v1/with/a/long/path\"   # where it answers");
    // 63 % 4 is 3, so the final round wrote the header value of p12.
    EXPECT_EQ(*reread->root().get_table_like("model_providers")->get_table_like("p12")->get_table_like("http_headers")
                   ->get_value("X-Round-Of-The-Edits")->as_string(),
              "63-0123456789abcdef");

    auto target = toml::parse_document("[model_providers]\n");
    ASSERT_TRUE(target);
    // The item moves on into another document, where its header is written again from the new
    // parent and key.
    target->root().get_table_like("model_providers")->insert("p7", std::move(*removed));
    // The comment above the header travelled with the item, though rendering the item alone
    // doesn't show it: removed_text begins with the first key.
    EXPECT_EQ(target->render(), "[model_providers]\n\n# provider 7, with a comment longer than a few words\n"
                                "[model_providers.p7]\n" + removed_text);
}

}  // namespace
}  // namespace kavex
