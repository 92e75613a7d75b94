#pragma once
// Shared pieces of the Codex tests: a binding input, toml++ reads of rendered
// texts, and a Codex home and data folder of their own.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "../../core/tests/temp_dir.hpp"
#include "codex_fixture.hpp"
#include "toml_reference.hpp"

namespace kavex::codex::test {

using kavex::test::ScopedEnv;
using kavex::test::TempDir;
using kavex::test::read_file;
using kavex::test::write_file;

// toml++'s reading of a text the system wrote; fails the test when it refuses it.
inline ::toml::table reference(const std::string& text) {
    std::string why;
    auto t = toml_reference::parse(text, &why);
    EXPECT_TRUE(t) << why << "\n" << text;
    return t ? *t : ::toml::table{};
}

inline std::optional<std::string> ref_string(const ::toml::table& t, std::string_view dotted) {
    auto node = t.at_path(dotted);
    if (auto v = node.value<std::string>()) return *v;
    return std::nullopt;
}

// A Codex home, data folder and vault file of the test's own.
struct CodexHome {
    TempDir dir;
    ScopedEnv home{"HOME", (dir / "home").string()};
    ScopedEnv codex{"CODEX_HOME", (dir / "codex").string()};
    ScopedEnv data{"KAVEX_DATA_DIR", (dir / "data").string()};
    ScopedEnv vault{"KAVEX_VAULT_FILE", (dir / "data" / "vault.json").string()};
    std::filesystem::path config() const { return dir / "codex" / "config.toml"; }
    std::filesystem::path auth() const { return dir / "codex" / "auth.json"; }
};

}  // namespace kavex::codex::test
