// DeepSeek Harness bound to a local provider through its library, on a temp
// DSH home with hand-written files and a vault on a credential store: which
// files a binding writes, the record that takes them back, the states, the
// refusals that leave every file as it was, and an interrupted write settled
// by the next operation.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "binding/client_config_files.hpp"
#include "binding/secure_client_transaction.hpp"
#include "clients/dsh_yaml.hpp"
#include "core/json/codec.hpp"
#include "platform/memory_credential_store.hpp"
#include "providers/dsh_library.hpp"
#include "settings/settings_file.hpp"
#include "support/text_files.hpp"

namespace kavex::providers {
namespace dsh_library_tests {

namespace fs = std::filesystem;

using kavex::test::read_text;
using kavex::test::write_text;

constexpr std::string_view kWeb =
    "# the web profile\n"
    "- id: theme   # colours\n"
    "  config:\n"
    "    palette: &p {bg: black}\n"
    "-  id:  llm-pi-ai\n"
    "   config:\n"
    "     providers:\n"
    "       mine: {displayName: Mine}\n";

constexpr std::string_view kCredentials = "# keys\nversion: 1\nrefs:\n  OTHER: x\nrecords: {}\n";

settings::LocalProvider dsh_provider(std::string id) {
    settings::LocalProvider p;
    p.id = std::move(id);
    p.revision = "rev-" + p.id;
    p.agent = "dsh";
    p.name = "Harness " + p.id;
    p.base_url = "https://relay.example/v1";
    p.model = "astra-1";
    p.api_format = "openai_chat";
    p.vault_handle = "local-provider-key-" + p.id;
    return p;
}

class DshLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("kavex-dsh-library-" + std::to_string(std::random_device{}()));
        fs::create_directories(root_ / "home");
        ::setenv("HOME", (root_ / "home").c_str(), 1);
        ::setenv("KAVEX_DATA_DIR", (root_ / "data").c_str(), 1);
        ::setenv("DSH_HOME", home().c_str(), 1);
        ::unsetenv("KAVEX_VAULT_FILE");
        ASSERT_TRUE(settings::save_settings(settings::default_settings_from_site()));
        core_ = load(store_);
        write_text(path("web"), kWeb);
        write_text(path("credentials"), kCredentials);
        fs::permissions(path("credentials"), fs::perms(0644));
    }
    void TearDown() override {
        core_.reset();
        ::unsetenv("DSH_HOME");
        ::unsetenv("KAVEX_DATA_DIR");
        fs::remove_all(root_);
    }
    static std::shared_ptr<app::App> load(std::shared_ptr<platform::MemoryCredentialStore> store) {
        app::LoadEnv env;
        env.open_vault = [store](const fs::path& data) { return open_vault(store, data); };
        return app::App::load(env).value();
    }
    fs::path home() const { return root_ / "dsh"; }
    fs::path path(std::string_view target) const { return dsh_target_path(home(), target).value(); }
    std::string digest() const { return current_dsh_digest(*core_).value(); }
    Result<ProviderSwitchResult> write(const settings::LocalProvider& p) {
        return write_dsh_provider(*core_, p, "sk-dsh-0123456789", digest());
    }
    std::string state(const settings::LocalProvider& p) const { return dsh_binding_state(*core_, p).value(); }
    binding::GenerationFilesBinding index() const { return read_dsh_index(*core_->vault).value().value(); }

    fs::path root_;
    std::shared_ptr<platform::MemoryCredentialStore> store_ = std::make_shared<platform::MemoryCredentialStore>();
    std::shared_ptr<app::App> core_;
};

TEST_F(DshLibrary, TheHomeAndItsFiles) {
    EXPECT_EQ(dsh_home().value(), home());
    ::setenv("DSH_HOME", "", 1);
    EXPECT_EQ(dsh_home().value(), root_ / "home" / ".dsh");
    const std::vector<fs::path> in_order{root_ / "home/.dsh/.credentials.yaml",
                                         root_ / "home/.dsh/profiles/web/cordis.patch.yml",
                                         root_ / "home/.dsh/profiles/desktop/cordis.patch.yml",
                                         root_ / "home/.dsh/profiles/headless/cordis.patch.yml",
                                         root_ / "home/.dsh/profiles/acp/cordis.patch.yml",
                                         root_ / "home/.dsh/cordis.patch.yml"};
    EXPECT_EQ(dsh_target_paths().value(), in_order);
    ::setenv("DSH_HOME", "relative/dsh", 1);
    EXPECT_EQ(dsh_home().error().message(), "DSH 配置目录必须为绝对路径。");
    EXPECT_EQ(dsh_target_path(home(), "cli").error().message(), "未知 DSH 配置目标。");
}

TEST_F(DshLibrary, AWriteTouchesTheFilesThatExistAndARestoreGivesBackTheirBytes) {
    const auto p = dsh_provider("a");
    EXPECT_EQ(state(p), "saved");
    auto written = write(p);
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(written->agent, "dsh");
    EXPECT_EQ(written->warnings, std::vector<std::string>{std::string(kDshAddedNote)});

    // Without headless and acp files: credentials, web and desktop, each with what it held before.
    auto record = index();
    EXPECT_EQ(record.generation, written->backup_id);
    EXPECT_EQ(record.provider_id, "a");
    ASSERT_EQ(record.files.size(), 3u);
    EXPECT_EQ(record.files.at("web").before, std::string(kWeb));
    EXPECT_EQ(record.files.at("desktop").before, std::nullopt);
    EXPECT_EQ(record.files.at("credentials").applied, read_text(path("credentials")));
    EXPECT_EQ(record.files.at("web").path_hash, dsh_path_hash(path("web")).value());
    EXPECT_FALSE(fs::exists(path("headless")));
    EXPECT_FALSE(fs::exists(path("acp")));
    EXPECT_NE(read_text(path("desktop")), std::nullopt);
    // The key is the user's alone to read, even in a file that was readable to others.
    EXPECT_EQ(fs::status(path("credentials")).permissions() & fs::perms::all, fs::perms(0600));
    EXPECT_EQ(state(p), "registered");

    // An edited provider waits for the next switch.
    auto edited = p;
    edited.revision = "rev-a2";
    EXPECT_EQ(state(edited), "pending");

    ASSERT_TRUE(restore_dsh_client(*core_, p, digest()));
    EXPECT_EQ(read_text(path("web")), std::string(kWeb));
    EXPECT_EQ(read_text(path("credentials")), std::string(kCredentials));
    EXPECT_FALSE(fs::exists(path("desktop")));
    EXPECT_EQ(state(p), "saved");
    EXPECT_EQ(read_dsh_index(*core_->vault).value(), std::nullopt);

    // With headless and acp files all five profiles and credentials are written.
    write_text(path("headless"), "[]\n");
    write_text(path("acp"), "- id: x\n");
    ASSERT_TRUE(write(p));
    EXPECT_EQ(index().files.size(), 5u);
}

TEST_F(DshLibrary, AnotherWriteTakesTheEarlierBindingOutFirst) {
    const auto a = dsh_provider("a");
    const auto b = dsh_provider("b");
    ASSERT_TRUE(write(a));
    const std::string first = *read_text(path("web"));
    auto again = write(a);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(index().files.at("web").before, std::string(kWeb));
    EXPECT_EQ(read_text(path("web")), first);

    ASSERT_TRUE(write(b));
    EXPECT_EQ(index().provider_id, "b");
    EXPECT_EQ(index().files.at("web").before, std::string(kWeb));
    EXPECT_EQ(index().files.at("credentials").before, std::string(kCredentials));
    EXPECT_FALSE(dsh_provider_is_bound(*core_, "a").value());
    EXPECT_TRUE(dsh_provider_is_bound(*core_, "b").value());
    EXPECT_EQ(state(a), "saved");
    EXPECT_EQ(restore_dsh_client(*core_, a, digest()).error().message(), "未找到 DSH 恢复记录。");
    ASSERT_TRUE(restore_dsh_client(*core_, b, digest()));
    EXPECT_EQ(read_text(path("web")), std::string(kWeb));
}

TEST_F(DshLibrary, RefusalsLeaveEveryFileAsItWas) {
    const auto p = dsh_provider("a");
    auto stale = write_dsh_provider(*core_, p, "sk-dsh-0123456789", "0000");
    EXPECT_EQ(stale.error().message(), "DSH 配置已变化，请重新加载。");
    write_text(path("home"), "- id: llm-pi-ai\n  config: {}\n");
    EXPECT_EQ(write(p).error().message(),
              "DSH 根目录补丁覆盖供应商配置或禁用了供应商插件，请先检查根目录 cordis.patch.yml。");
    write_text(path("web"), "- id: llm-pi-ai\n  config:\n    providers: [a]\n");
    fs::remove(path("home"));
    EXPECT_EQ(write(p).error().message(), "DeepSeek Harness 供应商格式无效。");
    EXPECT_EQ(read_text(path("credentials")), std::string(kCredentials));
    EXPECT_FALSE(fs::exists(path("desktop")));
    EXPECT_EQ(read_dsh_index(*core_->vault).value(), std::nullopt);

    // A DSH file locked by a running tool, and the credentials held by another application.
    write_text(path("web"), kWeb);
    write_text(path("desktop").string() + ".lock", "1\n");
    auto locked = write_dsh_provider(*core_, p, "sk-dsh-0123456789", "");
    EXPECT_NE(locked.error().message().find("DSH 配置正在使用"), std::string::npos) << locked.error().message();
    fs::remove(path("desktop").string() + ".lock");
    {
        auto other = binding::acquire_shared_provider_lock(path("credentials"));
        ASSERT_TRUE(other);
        EXPECT_FALSE(current_dsh_digest(*core_));
    }

    // The vault on its file: no recovery record can be kept safely.
    core_ = load(nullptr);
    EXPECT_EQ(dsh_binding_state(*core_, p).error().message(), "系统凭据库不可用，无法安全保存客户端恢复记录。");
}

TEST_F(DshLibrary, StatesAfterOutsideChanges) {
    const auto p = dsh_provider("a");
    ASSERT_TRUE(write(p));
    const std::string desktop = *read_text(path("desktop"));

    // Another plugin's change keeps the binding; switching the provider plugin off does not.
    std::string web = *read_text(path("web"));
    write_text(path("web"), web.replace(web.find("bg: black"), 9, "bg: navy"));
    EXPECT_EQ(state(p), "registered");
    write_text(path("desktop"), desktop.substr(0, desktop.find('\n') + 1) + "  disabled: true\n" +
                                    desktop.substr(desktop.find('\n') + 1));
    EXPECT_EQ(state(p), "changed");
    write_text(path("desktop"), desktop);
    write_text(path("home"), "- id: llm-pi-ai\n  disabled: true\n");
    EXPECT_EQ(state(p), "changed");
    fs::remove(path("home"));
    EXPECT_EQ(state(p), "registered");

    // The home moved: the recorded paths no longer match.
    fs::copy(home(), root_ / "moved", fs::copy_options::recursive);
    ::setenv("DSH_HOME", (root_ / "moved").c_str(), 1);
    EXPECT_EQ(state(p), "changed");
    EXPECT_EQ(restore_dsh_client(*core_, p, digest()).error().message(), "DSH 配置路径已变化。");
    ::setenv("DSH_HOME", home().c_str(), 1);

    ASSERT_TRUE(vault_put(*core_->vault, binding::kDshIndexEntry, "{not json"));
    EXPECT_EQ(dsh_binding_state(*core_, p).error().message(), "DSH 恢复记录损坏。");
}

TEST_F(DshLibrary, AnInterruptedWriteIsSettledByTheNextOperation) {
    // As a write killed between two files leaves it: the marker, the journal, one file changed.
    const fs::path marker = binding::acquire_shared_provider_lock(path("credentials")).value().marker_path();
    ASSERT_TRUE(binding::write_restore_marker(marker, kDshOwner, "t1"));
    binding::MultiJournal journal{"t1", "not-committed", {}};
    journal.changes.push_back({"web", binding::client_config_path_digest(path("web")).value(), std::string(kWeb), "- half\n"});
    ASSERT_TRUE(vault_put(*core_->vault, binding::kDshJournalEntry, json::to_compact(journal).value()));
    write_text(path("web"), "- half\n");

    EXPECT_EQ(state(dsh_provider("a")), "saved");
    EXPECT_EQ(read_text(path("web")), std::string(kWeb));
    EXPECT_EQ(vault_get(*core_->vault, binding::kDshJournalEntry).value(), std::nullopt);
    EXPECT_FALSE(fs::exists(marker));
}

}  // namespace dsh_library_tests
}  // namespace kavex::providers
