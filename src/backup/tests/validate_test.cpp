/*
 * Takes one archive that passes every rule, applies a single named change to it and compares the
 * validator's answer with an expected text. The changes sit in a table, and a loop at the end
 * builds a new archive for each row, so no row sees another's edits. Since validation stops at the
 * first broken rule, a row must leave all earlier rules intact or it would get a different
 * message. Several rows come in pairs that sit exactly on a limit and one step above it.
 */
#include <gtest/gtest.h>

#include <functional>

#include "backup/tests/backup_fixture.hpp"
#include "backup/validate.hpp"

using namespace kavex;
using namespace kavex::backup;
using fx::json_of;

namespace {

// Folds both outcomes into one string, so a row can expect "ok" or a refusal message and the loop
// needs a single comparison.
std::string check(const Archive& a) {
    auto r = validate_archive(a);
    return r ? "ok" : r.error().message();
}

// Adds x0 to x(n-1), each with a profile id equal to its map key, as the provider check demands.
// These ids do not collide with the fixture's "p1", so 1999 added providers and p1 make 2000,
// exactly kMaxProviders.
void add_providers(Archive& a, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        std::string id = "x" + std::to_string(i);
        a.providers[id] = BackupProvider{fx::provider_profile(id), SecretString("sk-key")};
    }
}

void add_skill_files(Archive& a, std::string skill, std::size_t n) {
    a.skills[skill]["SKILL.md"] = base64_encode("# s");
    for (std::size_t i = 1; i < n; ++i) a.skills[skill]["f" + std::to_string(i)] = "";
}

}  // namespace

// A row is a label, a change to the archive and the exact message expected afterwards. Rewording a
// message in the validator therefore means changing it here too.
TEST(ArchiveValidation, FirstBrokenRuleIsReported) {
    using Change = std::function<void(Archive&)>;
    // Exactly kSkillManifestCap bytes. Two rows capture a copy: one encodes it as it is and
    // passes, the other appends one byte and is refused.
    const std::string manifest_cap(kSkillManifestCap, 'm');
    const std::pair<const char*, std::pair<Change, const char*>> rows[] = {
        {"valid", {[](Archive&) {}, "ok"}},
        {"version 2", {[](Archive& a) { a.version = 2; }, "备份版本或资源数量无效。"}},
        {"2000 providers", {[](Archive& a) { a.gateways.clear(); add_providers(a, 1999); }, "ok"}},
        {"2001 providers", {[](Archive& a) { add_providers(a, 2000); }, "备份版本或资源数量无效。"}},
        {"two stores", {[](Archive& a) { a.stores.erase("mcp/servers.json"); }, "备份版本或资源数量无效。"}},
        {"a fourth store", {[](Archive& a) { a.stores["other.json"] = json_of("{}"); }, "备份版本或资源数量无效。"}},
        {"a store under another path",
         {[](Archive& a) {
              // One store goes and another comes, so the number of stores stays right and the
              // count rule passes. Only the lookup by path can then fail.
              a.stores.erase("mcp/servers.json");
              a.stores["other.json"] = json_of("{}");
          },
          "备份缺少资源库。"}},
        {"map key differs from the profile id",
         {[](Archive& a) { a.providers["p1"].profile.id = "b"; }, "备份服务商或密钥格式无效。"}},
        {"a blank key", {[](Archive& a) { a.providers["p1"].key = SecretString("   "); }, "备份服务商或密钥格式无效。"}},
        {"a tab in the key",
         {[](Archive& a) { a.providers["p1"].key = SecretString("sk-a\tb"); }, "备份服务商或密钥格式无效。"}},
        {"a key of U+0085", {[](Archive& a) { a.providers["p1"].key = SecretString("sk-\u0085"); },
                             "备份服务商或密钥格式无效。"}},
        {"an id with a space",
         {[](Archive& a) {
              // The provider is copied before its entry is erased, because the erase destroys the
              // original. Key and profile id both become "p 1", so they still agree and the space
              // is the only thing wrong.
              auto p = a.providers["p1"];
              p.profile.id = "p 1";
              a.providers.erase("p1");
              a.gateways.clear();
              a.providers["p 1"] = p;
          },
          "备份服务商或密钥格式无效。"}},
        {"the provider field check",
         {[](Archive& a) { a.providers["p1"].profile.base_url = "ftp://x.example"; },
          "API 地址不能包含用户名、密码、查询参数或片段。"}},
        {"a gateway to a provider of another client",
         {[](Archive& a) { a.gateways["g1"].profiles = {{"claude", "p1"}}; }, "备份统一网关引用无效。"}},
        {"a gateway with five profiles",
         {[](Archive& a) {
              for (std::string kind : {"a", "b", "c", "d"}) a.gateways["g1"].profiles[kind] = "p1";
          },
          "备份统一网关引用无效。"}},
        {"a gateway without profiles", {[](Archive& a) { a.gateways["g1"].profiles.clear(); }, "备份统一网关引用无效。"}},
        {"a gateway to a missing provider",
         {[](Archive& a) { a.gateways["g1"].profiles = {{"codex", "p9"}}; }, "备份统一网关引用无效。"}},
        {"a library the check refuses",
         {[](Archive& a) { a.stores["mcp/servers.json"] = json_of(R"({"servers":[]})"); }, "备份中的 MCP 库格式无效。"}},
        {"an execute record without a slash",
         {[](Archive& a) { a.executable = {"run.sh"}; }, "技能执行权限记录无效。"}},
        {"an execute record to no file",
         {[](Archive& a) { a.executable = {"demo/run.sh"}; }, "技能执行权限指向不存在的文件。"}},
        {"an execute record to a file", {[](Archive& a) { a.executable = {"demo/scripts/run.sh"}; }, "ok"}},
        {"Foo and foo",
         {[](Archive& a) {
              // Both names fold to "foo". The map keeps them as separate keys because its own
              // comparison is case-sensitive.
              a.skills["Foo"] = a.skills["demo"];
              a.skills["foo"] = a.skills["demo"];
          },
          "备份技能目录或说明无效。"}},
        {"no SKILL.md", {[](Archive& a) { a.skills["demo"].erase("SKILL.md"); }, "备份技能目录或说明无效。"}},
        {"skill.md only",
         {[](Archive& a) {
              // The content is copied first, then the original is erased. The manifest is looked
              // up by its exact name, so another letter case does not count.
              a.skills["demo"]["skill.md"] = a.skills["demo"]["SKILL.md"];
              a.skills["demo"].erase("SKILL.md");
          },
          "备份技能目录或说明无效。"}},
        {"a skill name with a space", {[](Archive& a) { a.skills["my skill"] = a.skills["demo"]; }, "备份技能目录或说明无效。"}},
        {"1000 files", {[](Archive& a) { add_skill_files(a, "big", 1000); }, "ok"}},
        {"1001 files", {[](Archive& a) { add_skill_files(a, "big", 1001); }, "备份技能目录或说明无效。"}},
        {"Readme.md and README.md",
         {[](Archive& a) {
              // Both fold to "readme.md", so the second one visited fails to enter the set of
              // folded paths.
              a.skills["demo"]["Readme.md"] = "";
              a.skills["demo"]["README.md"] = "";
          },
          "备份技能路径无效或存在大小写冲突。"}},
        {"a path that is not portable",
         {[](Archive& a) { a.skills["demo"]["docs/CON.md"] = ""; }, "备份技能路径无效或存在大小写冲突。"}},
        {"content that is not base64",
         {[](Archive& a) { a.skills["demo"]["x"] = "eA"; }, "备份技能内容编码无效。"}},
        {"SKILL.md of 512 KiB",
         {[manifest_cap](Archive& a) { a.skills["demo"]["SKILL.md"] = base64_encode(manifest_cap); }, "ok"}},
        {"SKILL.md of 512 KiB and a byte",
         {[manifest_cap](Archive& a) { a.skills["demo"]["SKILL.md"] = base64_encode(manifest_cap + "m"); },
          "技能说明必须是 512 KiB 以内的 UTF-8 文本。"}},
        {"SKILL.md not UTF-8",
         {[](Archive& a) { a.skills["demo"]["SKILL.md"] = base64_encode("\xff"); },
          "技能说明必须是 512 KiB 以内的 UTF-8 文本。"}},
        {"one skill over 32 MiB decoded",
         {[](Archive& a) {
              // 16,777,216 + 16,777,217 = 33,554,433 decoded bytes, one more than kSkillBytesCap,
              // and still far below the cap for all skills together.
              a.skills["demo"]["a"] = base64_encode(std::string(kSkillBytesCap / 2, 'a'));
              a.skills["demo"]["b"] = base64_encode(std::string(kSkillBytesCap / 2 + 1, 'b'));
          },
          "备份技能内容超出容量限制。"}},
        {"10,001 files over all skills",
         {[](Archive& a) {
              a.skills.clear();
              // Ten skills of 1000 files each stay within the limit per skill and together reach
              // exactly 10,000. The single file of s10 makes it 10,001, so only the total over all
              // skills is exceeded.
              for (int i = 0; i < 10; ++i) add_skill_files(a, "s" + std::to_string(i), 1000);
              add_skill_files(a, "s10", 1);
          },
          "备份技能内容超出容量限制。"}},
        {"a file where a folder must be",
         {[](Archive& a) {
              // "a" is a file, yet "a/b.txt" needs a folder of that name.
              a.skills["demo"]["a"] = "";
              a.skills["demo"]["a/b.txt"] = "";
          },
          "技能文件与目录发生冲突。"}},
        {"a file where a folder must be, in another case",
         {[](Archive& a) {
              // "A" is stored folded as "a", which is the folder that "a/b.txt" needs. A
              // case-insensitive file system could not hold both.
              a.skills["demo"]["A"] = "";
              a.skills["demo"]["a/b.txt"] = "";
          },
          "技能文件与目录发生冲突。"}},
    };
    // The trace puts the row's label into any failure output, and EXPECT_EQ lets the remaining
    // rows run after a mismatch.
    for (const auto& [what, row] : rows) {
        SCOPED_TRACE(what);
        Archive a = fx::valid_archive();
        row.first(a);
        EXPECT_EQ(check(a), row.second);
    }
}
