// What each adapter writes into its client's files, pinned by fixtures: for
// every case the files in `in/` go through the adapter with one binding, and
// what comes out must equal the files in `out/` byte for byte. A new case is a
// folder. KAVEX_WRITE_FIXTURES=1 writes `out/` from the code, for review.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>

#include "clients/antigravity.hpp"
#include "clients/claude_desktop.hpp"
#include "clients/gemini.hpp"
#include "clients/group_c.hpp"
#include "clients/workbuddy.hpp"
#include "client_home.hpp"

namespace kavex::clients {
namespace {

namespace fs = std::filesystem;

using test::read_file;
using test::write_file;
using Files = std::map<std::string, std::string>;

// The trailing slash reaches the adapters that take kBase as it stands, so their fixtures also pin
// what becomes of it. The zcode and copilot cases pass a `/v1` address without one instead.
constexpr std::string_view kBase = "https://relay.example/";
constexpr std::string_view kKey = "sk-test-0123456789";

// Relative to the working directory: the test has to start where `src/` lies, or the directory
// iterator below throws before any case runs.
const fs::path kFixtures = "src/clients/tests/fixtures/shapes";

// Hands read_file's optional on unchanged, so an adapter is told that there is no current file
// rather than being given empty text.
std::optional<std::string> input(const fs::path& dir, const std::string& name) { return read_file(dir / "in" / name); }

using Adapter = std::function<Result<Files>(const fs::path& dir)>;

// Keyed by the part of a fixture folder's name before its first dot. Each adapter returns file
// names mapped to whole texts, and those names must match the ones used in `out/`.
const std::map<std::string, Adapter>& adapters() {
    static const std::map<std::string, Adapter> table{
        {"gemini",
         [](const fs::path& dir) -> Result<Files> {
             // TRY hands a failed build back as the lambda's own error, which the test then prints
             // through display().
             auto t = TRY(build_gemini_config(input(dir, "settings.json"), input(dir, ".env"), kBase, kKey,
                                              "gemini-2.5-pro"));
             return Files{{"settings.json", t.settings}, {".env", t.env}};
         }},
        {"claude_desktop",
         [](const fs::path& dir) -> Result<Files> {
             // The position in this array is the slot in the snapshot and also in the result, so
             // the order must stay that of ClaudeSnapshot. Swapping two names would feed one
             // file's text in as another's.
             const char* names[] = {"config.json", "third_party_config.json", "library_entry.json", "_meta.json"};
             ClaudeSnapshot snapshot;
             for (int i = 0; i < 4; ++i) snapshot[i] = input(dir, names[i]);
             auto out = TRY(write_claude_desktop_config(snapshot, kBase, kKey, "claude-sonnet-4-5",
                                                        {"gpt-x", "claude-opus-4-1", "claude-sonnet-4-5", "claude-haiku-3"}));
             Files files;
             for (int i = 0; i < 4; ++i) files[names[i]] = out[i];
             // The policy values are no file of the snapshot. They are flattened to one
             // `key=value` line each under the name "policy", so that `out/` can pin them like a
             // file.
             auto policy = claude_policy_values(kBase, kKey, "claude-sonnet-4-5", {"claude-opus-4-1"});
             for (const auto& [k, v] : policy) files["policy"] += k + "=" + v + "\n";
             return files;
         }},
        {"antigravity",
         [](const fs::path& dir) -> Result<Files> {
             return Files{{"config.json", TRY(build_antigravity_config(input(dir, "config.json"), kBase, kKey, "gemini-2.5-pro"))}};
         }},
        {"workbuddy",
         [](const fs::path& dir) -> Result<Files> {
             return Files{{"models.json", TRY(build_workbuddy_models(input(dir, "models.json"), kBase, kKey, "gpt-6-astra"))}};
         }},
        {"zcode",
         [](const fs::path& dir) -> Result<Files> {
             return Files{{"provider_config.json", TRY(write_zcode_provider(input(dir, "provider_config.json"),
                                                                            "https://relay.example/v1", kKey,
                                                                            "glm-5", "anthropic", false))}};
         }},
        {"copilot",
         [](const fs::path& dir) -> Result<Files> {
             return Files{{"providers.json", TRY(merge_group_c_provider("copilot", input(dir, "providers.json"),
                                                                         "https://relay.example/v1", kKey, "gpt-6-astra",
                                                                         "openai_responses", false))}};
         }},
        {"codebuddy",
         [](const fs::path& dir) -> Result<Files> {
             return Files{{"models.json", TRY(merge_group_c_provider("codebuddy", input(dir, "models.json"), kBase, kKey,
                                                                      "gpt-6-astra", "openai_chat", false))}};
         }},
    };
    return table;
}

TEST(FileShapes, EachAdapterWritesWhatItsFixturesShow) {
    // Only the variable's presence counts: an empty value or 0 turns writing on as well.
    const bool writing = std::getenv("KAVEX_WRITE_FIXTURES") != nullptr;
    int cases = 0;
    for (const auto& entry : fs::directory_iterator(kFixtures)) {
        const fs::path dir = entry.path();
        const std::string name = dir.filename().string();
        SCOPED_TRACE(name);
        // `gemini.some-case` gives `gemini`. Without a dot, find returns npos and substr keeps the
        // whole name, so a client's single case can be named plainly.
        const std::string client = name.substr(0, name.find('.'));
        auto adapter = adapters().find(client);
        // An ASSERT leaves the whole test, so a folder with an unknown client, or an adapter that
        // fails, also keeps the folders after it from being compared.
        ASSERT_NE(adapter, adapters().end()) << "no adapter for " << client;
        auto files = adapter->second(dir);
        ASSERT_TRUE(files) << files.error().display();
        for (const auto& [file, text] : *files) {
            // Written before the comparison, which then reads the new bytes back from disk.
            if (writing) write_file(dir / "out" / file, text);
            EXPECT_EQ(read_file(dir / "out" / file), text) << file;
        }
        // The loop above finds missing or differing files; this one finds the reverse, a file in
        // `out/` that the adapter no longer produces. It runs in writing mode too, because writing
        // never deletes old fixtures.
        for (const auto& out : fs::directory_iterator(dir / "out"))
            EXPECT_TRUE(files->contains(out.path().filename().string())) << "not written: " << out.path();
        ++cases;
    }
    // An empty fixtures folder would otherwise pass without comparing anything.
    EXPECT_GT(cases, 0);
}

}  // namespace
}  // namespace kavex::clients
