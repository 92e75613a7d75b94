// Replays the fuzzers' seeds and every input that once broke them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fuzz/dialect_harness.hpp"
#include "fuzz/json_harness.hpp"
#include "fuzz/jsonc_harness.hpp"
#include "fuzz/toml_harness.hpp"

namespace fs = std::filesystem;

namespace {
std::vector<fs::path> inputs(const std::string& target) {
    std::vector<fs::path> out;
    for (const char* kind : {"seeds", "regressions"}) {
        fs::path dir = fs::path(KAVEX_SOURCE_DIR) / "fuzz" / kind / target;
        if (!fs::is_directory(dir)) continue;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.is_regular_file() && e.path().filename().string()[0] != '.') out.push_back(e.path());
    }
    return out;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}
}  // namespace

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
