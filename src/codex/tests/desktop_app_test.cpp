// The Codex desktop app with fake powershell.exe and winget.exe and a fake
// Store download endpoint; and the tools folder on the user's Path.
#include <gtest/gtest.h>

#include "codex/desktop_app.hpp"
#include "codex/user_path.hpp"
#include "core/paths.hpp"
#include "install/tests/install_test_support.hpp"
#include "platform/environment.hpp"

using namespace kavex;
using namespace kavex::codex;
using namespace kavex::install_test;
using kavex::fakes::Reply;
using kavex::fakes::ScriptedServer;
using kavex::fakes::Segment;
namespace fs = std::filesystem;

TEST(CodexDesktop, PackageAnswers) {
    const std::string ok = R"({"package_family":"OpenAI.Codex_2p2nqsd0c76g0","version":" 1.2.3.0 ","application_id":"App",)"
                           R"("executable":"app\\Codex.exe","status":"OK","extra":1})";
    auto found = read_codex_desktop_package(ok);
    EXPECT_TRUE(found.installed);
    EXPECT_EQ(found.path, std::string(kDesktopLaunchTarget));
    EXPECT_EQ(found.version, " 1.2.3.0 ");
    EXPECT_EQ(found.evidence, (std::vector<std::string>{"OpenAI.Codex_2p2nqsd0c76g0", "App manifest: app\\Codex.exe"}));
    auto with = [&](std::string_view from, std::string_view to) {
        std::string s = ok;
        s.replace(s.find(from), from.size(), to);
        return read_codex_desktop_package(s);
    };
    for (auto bad : {with("\"OK\"", "\"NeedsRepair\""), with("\"OK\"", "\"OKK\""), with("\"App\",", "\"App2\","),
                     with(" 1.2.3.0 ", "  "), with("OpenAI.Codex_2p", "OpenAI.Codex_3p"), read_codex_desktop_package(""),
                     read_codex_desktop_package("[]")}) {
        EXPECT_FALSE(bad.installed);
        EXPECT_TRUE(bad.warnings.empty());
        EXPECT_TRUE(bad.evidence.empty());
    }
}

TEST(CodexDesktop, InstallerCommandsFileNamesAndQuoting) {
    EXPECT_EQ(powershell_single_quote("C:\\it's"), "'C:\\it''s'");
    // PowerShell also ends a literal at a typographic quote: doubled as well.
    EXPECT_EQ(powershell_single_quote("a\u2019b"), "'a\u2019\u2019b'");

    auto script = [](const char* file) {
        auto r = desktop_installer_command(file);
        return r ? r->back() : "refused: " + r.error().message();
    };
    EXPECT_NE(script("/t/Codex Installer.EXE").find("Get-AuthenticodeSignature -LiteralPath '/t/Codex Installer.EXE';"),
              std::string::npos);
    EXPECT_NE(script("/t/x.msix").find("$zip.GetEntry('AppxManifest.xml')"), std::string::npos);
    EXPECT_NE(script("/t/x.appxbundle").find("AppxMetadata/AppxBundleManifest.xml"), std::string::npos);
    EXPECT_NE(script("/t/x.appinstaller").find("Add-AppxPackage -AppInstallerFile '/t/x.appinstaller'"), std::string::npos);
    EXPECT_TRUE(script("/t/x.appinstaller").starts_with("$ErrorActionPreference = 'Stop'; $document = [xml]"));
    EXPECT_EQ(script("/t/x.zip"), "refused: Unsupported Codex Desktop installer format");
    EXPECT_EQ(script("/t/.msix"), "refused: Unsupported Codex Desktop installer format");

    const std::string other = "https://store.example/get";
    struct Case {
        std::optional<std::string> disposition;
        std::string final_url, requested;
        std::string want;
    } cases[] = {
        {"attachment; filename*=UTF-8''Codex%20Setup%2EEXE; filename=\"Codex.msix\"", other, other, "Codex Installer.exe"},
        {"attachment; filename=\"Codex.MsixBundle\"", other, other, "Codex Installer.msixbundle"},
        {"attachment; filename=installer", other, other, "refused"},
        {std::nullopt, std::string(kDefaultDesktopInstallerUrl), std::string(kDefaultDesktopInstallerUrl), "Codex Installer.exe"},
        {std::nullopt, other, other, "Codex Installer.msix"},
        {std::nullopt, "https://cdn.example/files/Codex.msixbundle?sig=1", other, "Codex Installer.msixbundle"},
        {std::nullopt, "https://cdn.example/files/Codex.tar.gz", other, "refused"},
    };
    for (const auto& c : cases) {
        auto r = desktop_installer_file_name(c.disposition, c.final_url, c.requested);
        EXPECT_EQ(r ? *r : "refused", c.want) << c.disposition.value_or(c.final_url);
    }
    EXPECT_EQ(choose_desktop_installer_url("   ", " https://site.example/i "), "https://site.example/i");
    EXPECT_EQ(choose_desktop_installer_url(" https://env.example ", "https://site.example"), "https://env.example");
    EXPECT_EQ(choose_desktop_installer_url(std::nullopt, std::nullopt), kDefaultDesktopInstallerUrl);
}

namespace {

// powershell.exe answers the package query once {dir}/installed exists; winget
// and the package installer create it when they succeed.
std::string desktop_table(bool winget_installs, bool installer_installs) {
    const std::string answer = R"({\"package_family\":\"OpenAI.Codex_2p2nqsd0c76g0\",\"version\":\"1.2.3.0\",)"
                               R"(\"application_id\":\"App\",\"executable\":\"app/Codex.exe\",\"status\":\"Ok\"})";
    std::string installed_marker = R"([{"path":"{dir}/installed","text":"yes"}])";
    return std::string(R"({"rules":[
        {"tool":"powershell.exe","match":["Get-AppxPackage -Name 'OpenAI.Codex' -ErrorAction Stop"],"if_exists":"{dir}/installed","stdout":")") +
           answer + R"("},
        {"tool":"powershell.exe","match":["Get-AppxPackage -Name 'OpenAI.Codex' -ErrorAction Stop"]},
        {"tool":"winget.exe",)" +
           (winget_installs ? R"("create":)" + installed_marker + "}," : R"("exit":1},)") + R"(
        {"tool":"powershell.exe","match":["Add-AppxPackage -Path"],)" +
           (installer_installs ? R"("create":)" + installed_marker + "}," : R"("exit":1},)") + R"(
        {"tool":"powershell.exe","match":["WScript.Shell"]},
        {"tool":"powershell.exe","match":["Start-Process 'ms-windows-store://pdp/?ProductId=9PLM9XGG6VKS'"]}]})";
}

class DesktopInstall : public ::testing::Test {
protected:
    InstallMachine machine;
    ScriptedServer store{ScriptedServer::Options{true, std::nullopt}};
    Net net{store.pki().ca_cert_pem};
    std::vector<install::InstallProgress> reports;

    void SetUp() override {
        machine.tools().plant("powershell.exe");
        machine.tools().plant("winget.exe");
        store.set_handler([](const fakes::RecordedRequest& r) {
            if (r.target == "/get")
                return Reply::text(200, std::string(5000, 'P'), "application/octet-stream")
                    .with_header("Content-Disposition", "attachment; filename=\"Codex.msix\"");
            if (r.target.rfind("/hop/", 0) == 0) {
                int n = std::stoi(r.target.substr(5));
                return Reply::redirect(302, n == 0 ? "/get" : "/hop/" + std::to_string(n - 1));
            }
            if (r.target == "/plain") return Reply::redirect(302, "http://127.0.0.1:1/get");
            if (r.target == "/stall") {
                Reply s = Reply::text(200, "");
                s.framing = Reply::Framing::Chunked;
                s.body = {Segment{"a", 0ms}, Segment{"b", 3000ms}};
                return s;
            }
            return Reply::text(404, "no");
        });
    }
    DesktopHost host() {
        DesktopHost h;
        h.tools = machine.tool_host();
        h.pool = &net.runtime().blocking_pool();
        h.network.executor = net.runtime().executor();
        h.network.ca_bundle_pem = store.pki().ca_cert_pem;
        h.network.system_proxy_allowed = false;
        h.query_limit = h.winget_limit = h.installer_limit = 5s;
        h.download_limits.artifact_stall = 300ms;
        h.temp_folder = machine.root();
        return h;
    }
    install::DesktopInstallResult install(const std::string& url) {
        install::ProgressSink sink = [this](const install::InstallProgress& p) { reports.push_back(p); };
        return net.run(install_codex_desktop_app(host(), url, sink));
    }
    std::vector<std::string> stages() const {
        std::vector<std::string> out;
        for (const auto& r : reports)
            if (out.empty() || out.back() != r.stage || r.stage != "desktop-download") out.push_back(r.stage);
        return out;
    }
    bool temp_folders_left() const {
        for (const auto& e : fs::directory_iterator(machine.root()))
            if (e.path().filename().string().starts_with("kavex-codex-desktop-")) return true;
        return false;
    }
};

}  // namespace

TEST_F(DesktopInstall, EachRouteReportsItsStages) {
    using V = std::vector<std::string>;
    machine.tools().set_table(desktop_table(true, true));
    auto by_winget = install(store.url("/get"));
    EXPECT_EQ(by_winget, (install::DesktopInstallResult{true, "winget", false, false}));
    EXPECT_EQ(stages(), (V{"desktop-checking", "desktop-winget", "desktop-shortcut", "desktop-installed"}));

    reports.clear();
    auto existing = install(store.url("/get"));
    EXPECT_EQ(existing, (install::DesktopInstallResult{true, "existing installation", false, false}));
    EXPECT_EQ(stages(), (V{"desktop-checking", "desktop-installed"}));

    // winget fails: the Store installer is downloaded (through redirects) and run.
    fs::remove(machine.tools().dir() / "installed");
    machine.tools().set_table(desktop_table(false, true));
    reports.clear();
    auto by_installer = install(store.url("/hop/8"));
    EXPECT_EQ(by_installer, (install::DesktopInstallResult{true, "installer", false, false}));
    EXPECT_EQ(stages(), (V{"desktop-checking", "desktop-winget", "desktop-download", "desktop-install",
                           "desktop-shortcut", "desktop-installed"}));
    EXPECT_EQ(reports[3].downloaded, 5000u);  // the last download report counts every byte
    auto installer_call = machine.tools().calls_of("powershell.exe");
    bool checked_package = false;
    for (const auto& c : installer_call)
        checked_package = checked_package || (c.find("Codex Installer.msix") != std::string::npos &&
                                              c.find(std::string(kDesktopPublisher)) != std::string::npos);
    EXPECT_TRUE(checked_package);
    EXPECT_FALSE(temp_folders_left());
}

TEST_F(DesktopInstall, EveryFailedRouteEndsAtTheStorePage) {
    machine.tools().set_table(desktop_table(false, false));
    for (const char* path : {"/hop/9", "/get", "/missing", "/plain", "/stall"}) {
        reports.clear();
        auto r = install(store.url(path));
        EXPECT_EQ(r, (install::DesktopInstallResult{false, "microsoft-store", true, true})) << path;
        EXPECT_EQ(stages().back(), "desktop-manual") << path;
        EXPECT_FALSE(temp_folders_left()) << path;
        if (std::string_view(path) == "/hop/9") {
            // Nine redirects are followed; the tenth is not.
            EXPECT_EQ(store.requests().back().target, "/hop/0");
        }
    }
}

TEST_F(DesktopInstall, TheDownloadChecksItsInputAndItsEnd) {
    auto download = [&](const std::string& url) {
        return net.run(download_codex_desktop_installer(host(), url, {}));
    };
    EXPECT_EQ(download("https://u:p@store.example/x").error().message(),
              "Desktop downloads require HTTPS without credentials or fragments");
    EXPECT_EQ(download("http://store.example/x").error().message(),
              "Desktop downloads require HTTPS without credentials or fragments");
    EXPECT_EQ(download("::").error().message(), "Invalid Desktop download URL");
    EXPECT_EQ(download(store.url("/missing")).error().message(), "status 404 Not Found");
    EXPECT_EQ(download(store.url("/plain")).error().message(), "Codex Desktop installer download failed");
    EXPECT_EQ(download(store.url("/stall")).error().message(), "download stalled for 30 s");
    auto ok = download(store.url("/get"));
    ASSERT_TRUE(ok) << ok.error().display();
    EXPECT_EQ(ok->path().filename(), "Codex Installer.msix");
    EXPECT_EQ(fs::file_size(ok->path()), 5000u);
    const fs::path folder = ok->folder();
    { auto moved = std::move(*ok); }
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(temp_folders_left());
}

TEST(UserPath, ValuesWithAndWithoutTheEntry) {
    EXPECT_EQ(path_value_with_entry("", "/h/.kavex/bin", ':'), "/h/.kavex/bin");
    EXPECT_EQ(path_value_with_entry("/tools", "/h/.kavex/bin", ':'), "/h/.kavex/bin:/tools");
    EXPECT_EQ(path_value_with_entry("/a: /H/.KAVEX/BIN :/b", "/h/.kavex/bin", ':'), std::nullopt);
    EXPECT_EQ(path_value_with_entry("/h/.kavex/bin/", "/h/.kavex/bin", ':'), "/h/.kavex/bin:/h/.kavex/bin/");
    EXPECT_EQ(path_value_with_entry("C:\\Tools", "C:\\Users\\u\\.kavex\\bin", ';'), "C:\\Users\\u\\.kavex\\bin;C:\\Tools");
    // Both copies go, the empty pieces stay.
    EXPECT_EQ(path_value_without("E;C:\\A;;e;", {"E"}, ';'), "C:\\A;;");
    EXPECT_EQ(path_value_without("%USERPROFILE%\\x;E", {"e"}, ';'), "%USERPROFILE%\\x");
}

TEST(UserPath, AddedOnceRecordedAndTakenOutAgain) {
    InstallMachine machine;
    ScopedEnv config("XDG_CONFIG_HOME", (machine.root() / "config").string());
    ScopedEnv data("KAVEX_DATA_DIR", (machine.root() / "data").string());
    const auto announced = platform::environment_change_count();
    clients::Manifest m;
    auto first = add_codex_to_user_path(m);
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(platform::read_user_path_value().value(), bin_dir().string());
    EXPECT_EQ(m.path_entries, std::vector<std::string>{bin_dir().string()});
    EXPECT_EQ(platform::environment_change_count(), announced + 1);
    const std::string file = kavex::test::read_file(machine.root() / "config" / "environment.d" / platform::kPathFile).value();
    EXPECT_NE(file.find("\nPATH=" + bin_dir().string() + ":${PATH}\n"), std::string::npos) << file;

    // Present already (another case, blanks around it): nothing written, the manifest still saved.
    ASSERT_FALSE(platform::write_user_path_value("/x: " + bin_dir().string() + " "));
    auto again = add_codex_to_user_path(m);
    ASSERT_TRUE(again);
    EXPECT_EQ(m.path_entries.size(), 1u);
    EXPECT_EQ(platform::environment_change_count(), announced + 1);
    EXPECT_TRUE(clients::load_manifest().value().path_entries == m.path_entries);

    m.symlinks = {"/l"};
    ASSERT_TRUE(remove_codex_from_user_path(m));
    EXPECT_EQ(platform::read_user_path_value().value(), "/x");
    EXPECT_TRUE(m.path_entries.empty());
    EXPECT_TRUE(m.symlinks.empty());
    EXPECT_EQ(platform::environment_change_count(), announced + 2);
}
