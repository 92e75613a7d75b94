// Replays the fuzzers' seeds and every input that once broke them, and gives
// each harness of a reader of outside input a short fuzzing run of its own:
// a few thousand mutations of its seeds, drawn from a fixed random sequence,
// so that the run is the same every time.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "fuzz/backup_harness.hpp"
#include "fuzz/ca_bundle_harness.hpp"
#include "fuzz/chat_manifest_harness.hpp"
#include "fuzz/chat_repair_harness.hpp"
#include "fuzz/dialect_harness.hpp"
#include "fuzz/envelope_harness.hpp"
#include "fuzz/json_harness.hpp"
#include "fuzz/jsonc_harness.hpp"
#include "fuzz/jwt_harness.hpp"
#include "fuzz/legacy_harness.hpp"
#include "fuzz/lines_harness.hpp"
#include "fuzz/migration_harness.hpp"
#include "fuzz/node_archive_harness.hpp"
#include "fuzz/node_release_harness.hpp"
#include "fuzz/proxy_harness.hpp"
#include "fuzz/restore_journal_harness.hpp"
#include "fuzz/sessions_harness.hpp"
#include "fuzz/skill_archive_harness.hpp"
#include "fuzz/skills_harness.hpp"
#include "fuzz/sse_harness.hpp"
#include "fuzz/thread_recovery_harness.hpp"
#include "fuzz/toml_harness.hpp"
#include "fuzz/updates_harness.hpp"
#include "fuzz/url_harness.hpp"
#include "fuzz/usage_harness.hpp"
#include "fuzz/worker_protocol_harness.hpp"
#include "fuzz/yaml_harness.hpp"
#include "support/build_tree.hpp"

namespace fs = std::filesystem;

namespace {
// Looks in seeds first and then in regressions, each under a subfolder named after the target. A
// missing folder is passed over, so a target may have just one of the two. If neither yields a
// file the result is empty, and the callers turn that into a failure with ASSERT_FALSE, so a
// misspelt target name can't pass as a test of nothing. Subfolders are not entered, and names that
// begin with a dot are left out.
std::vector<fs::path> inputs(const std::string& target) {
    std::vector<fs::path> out;
    for (const char* kind : {"seeds", "regressions"}) {
        fs::path dir = fs::path(kavex::test::in_source(KAVEX_FUZZ_DIR)) / kind / target;
        if (!fs::is_directory(dir)) continue;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.is_regular_file() && e.path().filename().string()[0] != '.') out.push_back(e.path());
    }
    return out;
}

// Binary mode keeps every byte as it is on disk, NUL and carriage return included, because the
// harnesses must see exactly the stored input. An empty file gives an empty string, which is a
// valid input too.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// An input as a C string literal, for the failure message.
std::string escaped(std::string_view bytes) {
    std::string out;
    // Only the first 2000 bytes are shown, which keeps the message readable for large archives.
    // Bytes are taken as unsigned, so 0xff prints as \xff. A quote and a backslash also go out in
    // hex: the three bytes a, quote, newline become a\x22\x0a.
    for (unsigned char c : bytes.substr(0, 2000)) {
        if (c >= 0x20 && c < 0x7f && c != '\\' && c != '"') out += static_cast<char>(c);
        else out += fmt::format("\\x{:02x}", c);
    }
    return out;
}

// One mutation of the kinds libFuzzer tries first: a byte changed, inserted or
// dropped, a run dropped or repeated, a token of the formats inserted, or a
// splice with another seed.
std::string mutate(std::string input, const std::vector<std::string>& seeds, std::mt19937& rng) {
    static constexpr std::string_view kTokens[] = {"\n", "\r\n", "\"", "{", "}", "[", "]", ":", ",", "\\u0000",
                                                   "\\ud800", "%", "%2e", "/", "..", "\xff", "\xc3", std::string_view("\0", 1), "data: ",
                                                   "1e999", "-0", "null", "eyJ", ".", "\n\n"};
    // Gives an index from 0 to n - 1, and 0 for n == 0, where n - 1 would wrap round to the
    // largest size_t.
    auto pick = [&](std::size_t n) { return n == 0 ? std::size_t{0} : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    // The position may equal the size, so insertions can also append, and an empty input gives 0.
    // The substr, erase and insert calls below accept that position.
    const std::size_t at = pick(input.size() + 1);
    // Seven equally likely kinds; the value 6 falls to default.
    switch (pick(7)) {
        case 0:
            // Flips a single bit: 'a' (0x61) with bit 1 flipped becomes 'c' (0x63). Empty input
            // has no byte to change and stays as it is.
            if (!input.empty()) input[pick(input.size())] ^= static_cast<char>(1u << pick(8));
            break;
        case 1: input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), static_cast<char>(pick(256))); break;
        // Drops one to eight bytes, cut short at the end of the input: with five bytes and
        // position 4, just the last one goes. At the very end nothing is dropped.
        case 2: input.erase(at, 1 + pick(8)); break;
        case 3: {
            // Repeats up to 32 bytes in place: "abcd" at position 1 with length 2 becomes
            // "abcbcd".
            std::string run = input.substr(at, 1 + pick(32));
            input.insert(at, run);
            break;
        }
        case 4: input.insert(at, kTokens[pick(std::size(kTokens))]); break;
        case 5: {
            // Needs at least one seed, which replay_and_fuzz has checked. The other seed may be
            // the one this input came from. "abcd" cut at 2 and joined to "wxyz" from 3 gives
            // "abz".
            const std::string& other = seeds[pick(seeds.size())];
            input = input.substr(0, at) + other.substr(pick(other.size() + 1));
            break;
        }
        default:
            if (!input.empty()) input[pick(input.size())] = static_cast<char>(pick(256));
            break;
    }
    return input;
}

// The seeds and regressions of `target` replayed, then `rounds` mutations run.
template <class Harness>
void replay_and_fuzz(const std::string& target, Harness one_input, std::size_t rounds) {
    auto files = inputs(target);
    // Returns from this function when there are no files; further down, seeds.size() is a divisor
    // and must not be zero.
    ASSERT_FALSE(files.empty());
    std::vector<std::string> seeds;
    for (const auto& f : files) {
        seeds.push_back(slurp(f));
        // EXPECT rather than ASSERT, so one broken file doesn't hide the others, and the mutations
        // still run.
        EXPECT_TRUE(one_input(seeds.back())) << f;
    }
    // The generator's start depends only on the length of the target's name, so renaming a target
    // to another length changes its mutations, while "url" and "sse" begin with the same draws.
    std::mt19937 rng(20240601u + static_cast<unsigned>(target.size()));
    std::string input;
    for (std::size_t i = 0; i < rounds; ++i) {
        // Every few rounds the next mutations start again from a seed.
        if (i % 8 == 0) input = seeds[i / 8 % seeds.size()];
        // Mutations pile up: each round changes the result of the one before, up to eight deep.
        // Rounds 0 to 7 grow from the first seed, rounds 8 to 15 from the second, and so on round
        // the list.
        input = mutate(std::move(input), seeds, rng);
        if (!one_input(input)) {
            // The failing bytes are in the message, so they can be saved under regressions for
            // this target. The run stops here, since later rounds would go on from the same broken
            // input.
            ADD_FAILURE() << target << " broke on \"" << escaped(input) << "\"";
            return;
        }
    }
}

// 3000 rounds make 375 fresh starts from a seed. Tests that pass a third of this make 125, so with
// more seeds than that the later ones serve only as splice partners.
constexpr std::size_t kShortRun = 3000;
}  // namespace

// This test and the four after it only replay stored files; no mutations are run for these
// harnesses here.
TEST(FuzzRegressions, Json) {
    auto files = inputs("json");
    ASSERT_FALSE(files.empty());
    for (const auto& f : files) EXPECT_TRUE(kavex::fuzz::json_one_input(slurp(f))) << f;
}

TEST(FuzzRegressions, Jsonc) {
    auto files = inputs("jsonc");
    ASSERT_FALSE(files.empty());
    for (const auto& f : files) EXPECT_TRUE(kavex::fuzz::jsonc_one_input(slurp(f))) << f;
}

TEST(FuzzRegressions, Toml) {
    auto files = inputs("toml");
    ASSERT_FALSE(files.empty());
    for (const auto& f : files) EXPECT_TRUE(kavex::fuzz::toml_parse_one_input(slurp(f))) << f;
}

// The editor's harness also gets the parser's inputs. The check is on the joined list, so it holds
// even when toml_edit has no files of its own.
TEST(FuzzRegressions, TomlEdit) {
    auto files = inputs("toml");
    auto edits = inputs("toml_edit");
    files.insert(files.end(), edits.begin(), edits.end());
    ASSERT_FALSE(files.empty());
    for (const auto& f : files) EXPECT_TRUE(kavex::fuzz::toml_edit_one_input(slurp(f))) << f;
}

TEST(FuzzRegressions, Dialect) {
    auto files = inputs("dialect");
    ASSERT_FALSE(files.empty());
    for (const auto& f : files) EXPECT_TRUE(kavex::fuzz::dialect_one_input(slurp(f))) << f;
}

// The first argument is both the folder name under seeds and regressions and the label in the
// failure message. A new target needs at least one file there before its test can pass.
TEST(FuzzShortRuns, Url) { replay_and_fuzz("url", kavex::fuzz::url_one_input, kShortRun); }
TEST(FuzzShortRuns, ServerSentEvents) { replay_and_fuzz("sse", kavex::fuzz::sse_one_input, kShortRun); }
TEST(FuzzShortRuns, Usage) { replay_and_fuzz("usage", kavex::fuzz::usage_one_input, kShortRun); }
TEST(FuzzShortRuns, ProxyAdmission) { replay_and_fuzz("proxy", kavex::fuzz::proxy_one_input, kShortRun); }
TEST(FuzzShortRuns, JwtAndJwk) { replay_and_fuzz("jwt", kavex::fuzz::jwt_one_input, kShortRun); }
TEST(FuzzShortRuns, Envelope) { replay_and_fuzz("envelope", kavex::fuzz::envelope_one_input, kShortRun); }
TEST(FuzzShortRuns, Yaml) { replay_and_fuzz("yaml", kavex::fuzz::yaml_one_input, kShortRun); }
TEST(FuzzShortRuns, UpdateDocumentAndSignature) { replay_and_fuzz("updates", kavex::fuzz::updates_one_input, kShortRun); }
TEST(FuzzShortRuns, NodeIndexAndChecksums) { replay_and_fuzz("node_release", kavex::fuzz::node_release_one_input, kShortRun); }
TEST(FuzzShortRuns, InstallWorkerProtocol) {
    replay_and_fuzz("worker_protocol", kavex::fuzz::worker_protocol_one_input, kShortRun);
}
TEST(FuzzShortRuns, LineListsAndProbeAnswers) { replay_and_fuzz("lines", kavex::fuzz::lines_one_input, kShortRun); }
// A third of the usual rounds, as for the other targets below that divide kShortRun.
TEST(FuzzShortRuns, SessionFiles) { replay_and_fuzz("sessions", kavex::fuzz::sessions_one_input, kShortRun / 3); }
TEST(FuzzShortRuns, ChatRecords) { replay_and_fuzz("chat_record", kavex::fuzz::chat_record_one_input, kShortRun / 3); }
TEST(FuzzShortRuns, NodeArchives) { replay_and_fuzz("node_archive", kavex::fuzz::node_archive_one_input, kShortRun / 3); }
TEST(FuzzShortRuns, SkillArchives) { replay_and_fuzz("skill_archive", kavex::fuzz::skill_archive_one_input, kShortRun / 3); }
TEST(FuzzShortRuns, RolloutHeads) { replay_and_fuzz("rollout_head", kavex::fuzz::rollout_head_one_input, kShortRun / 3); }
TEST(FuzzShortRuns, BackupEnvelopeAndArchive) { replay_and_fuzz("backup", kavex::fuzz::backup_one_input, kShortRun); }
TEST(FuzzShortRuns, SkillFrontMatterAndRemoteAnswers) { replay_and_fuzz("skills", kavex::fuzz::skills_one_input, kShortRun); }
TEST(FuzzShortRuns, CaBundleAndIssuerAnswers) { replay_and_fuzz("ca_bundle", kavex::fuzz::ca_bundle_one_input, kShortRun); }
TEST(FuzzShortRuns, ChatRepairManifest) {
    replay_and_fuzz("chat_manifest", kavex::fuzz::chat_manifest_one_input, kShortRun / 3);
}
TEST(FuzzShortRuns, MigrationJournal) { replay_and_fuzz("migration", kavex::fuzz::migration_one_input, kShortRun / 3); }
TEST(FuzzShortRuns, ThreadRecoveryJournalAndReport) {
    replay_and_fuzz("thread_recovery", kavex::fuzz::thread_recovery_one_input, kShortRun / 3);
}
TEST(FuzzShortRuns, LegacyJournalAndConfig) { replay_and_fuzz("legacy", kavex::fuzz::legacy_one_input, kShortRun / 3); }
TEST(FuzzShortRuns, ResourceRestoreJournal) {
    replay_and_fuzz("restore_journal", kavex::fuzz::restore_journal_one_input, kShortRun / 3);
}
