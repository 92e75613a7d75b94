/*
 * Checks the limits an OpencodeFileSet puts on total bytes and on the number of files, and how it
 * loads files through a reader the caller passes in. The budget cases feed add() with made-up
 * files of a chosen length; the last case writes JSON to a temporary directory and lets
 * read_counted() fetch it through read_file. After a refusal or a reader failure the count must
 * stand where it was.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/json/reader.hpp"
#include "sessions/opencode_file_set.hpp"

using namespace kavex;
using namespace kavex::sessions;

namespace {

constexpr std::size_t kTwoMiB = 2'097'152;  // the largest single storage file

StorageFile file_of(std::size_t size) { return StorageFile{json::Value(), std::string(size, ' ')}; }

// Both limits share one code and one message, so a caller cannot tell from the error which of them
// was hit.
void expect_budget_refusal(const Result<json::Value>& r) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::CONFIG_AMBIGUOUS);
    EXPECT_EQ(r.error().message(), "OpenCode 历史会话超过 32 MiB 或部件数量限制。");
}

// Reads a real file the way the storage reader hands it over: parsed, with its bytes.
Result<StorageFile> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(ErrorCode::IO, "cannot open " + path.filename().string());
    std::ostringstream bytes;
    bytes << in.rdbuf();
    auto value = json::parse_json_value(bytes.str());
    if (!value) return fail(ErrorCode::CONFIG_AMBIGUOUS, "OpenCode 历史会话 JSON 损坏，已保留原文件。");
    return StorageFile{std::move(*value), bytes.str()};
}

}  // namespace

TEST(OpencodeFileSet, ExactlyThirtyTwoMebibytesPassAndTheByteThatCrossesIsRefused) {
    OpencodeFileSet set("/store");
    // 15 × 2,097,152 is 31,457,280; the next file brings 33,554,431 and the one-byte file lands
    // exactly on 33,554,432, so the limit itself is still allowed.
    for (int i = 0; i < 15; ++i) ASSERT_TRUE(set.add("/store/part/" + std::to_string(i), file_of(kTwoMiB)));
    ASSERT_TRUE(set.add("/store/part/15", file_of(kTwoMiB - 1)));
    ASSERT_TRUE(set.add("/store/part/16", file_of(1)));
    EXPECT_EQ(set.total_bytes(), 33'554'432u);

    expect_budget_refusal(set.add("/store/part/17", file_of(1)));
    EXPECT_EQ(set.count(), 17u);
    EXPECT_EQ(set.files().back().first, "/store/part/16");
}

TEST(OpencodeFileSet, FortyThousandPartsPassAndTheNextIsRefusedHoweverSmall) {
    OpencodeFileSet set("/store");
    // The same path is added each time, and repeats count as separate files. 40,000 × 2 is 80,000
    // bytes, far below the byte limit, so the refusals that follow can come from the count alone.
    for (std::size_t i = 0; i < 40'000; ++i) ASSERT_TRUE(set.add("/store/part/p", file_of(2))) << i;
    EXPECT_EQ(set.total_bytes(), 80'000u);
    expect_budget_refusal(set.add("/store/part/q", file_of(2)));
    expect_budget_refusal(set.add("/store/part/q", file_of(0)));
    EXPECT_EQ(set.count(), 40'000u);
}

TEST(OpencodeFileSet, ReadsThroughTheGivenReaderAndKeepsItsFailure) {
    auto dir = std::filesystem::temp_directory_path() / "kavex-sessions-file-set";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "part");
    std::ofstream(dir / "part" / "prt_1.json") << R"({"id":"prt_1","type":"text"})";
    std::ofstream(dir / "part" / "prt_2.json") << R"({"id":)";

    OpencodeFileSet set(dir);
    auto value = set.read_counted(dir / "part" / "prt_1.json", read_file);
    ASSERT_TRUE(value);
    EXPECT_EQ((*value)["id"].as_str(), "prt_1");
    ASSERT_EQ(set.count(), 1u);
    EXPECT_EQ(set.files()[0].second, R"({"id":"prt_1","type":"text"})");
    EXPECT_EQ(set.total_bytes(), set.files()[0].second.size());

    // The reader's own errors come back unchanged and count nothing.
    auto broken = set.read_counted(dir / "part" / "prt_2.json", read_file);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message(), "OpenCode 历史会话 JSON 损坏，已保留原文件。");
    auto missing = set.read_counted(dir / "part" / "prt_3.json", read_file);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), ErrorCode::IO);
    EXPECT_EQ(set.count(), 1u);
    EXPECT_EQ(set.total_bytes(), set.files()[0].second.size());
    std::filesystem::remove_all(dir);
}
