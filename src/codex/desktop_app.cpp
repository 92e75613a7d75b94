#include "codex/desktop_app.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <regex>

#include "core/digest.hpp"
#include "core/json/codec.hpp"
#include "core/json/reader.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "install/artifact_download.hpp"
#include "platform/file.hpp"
#include "platform/process.hpp"

namespace kavex::codex {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using install::DesktopInstallResult;

namespace {

constexpr std::string_view kQueryScript =
    "$package = Get-AppxPackage -Name 'OpenAI.Codex' -ErrorAction Stop | Where-Object { $_.PackageFamilyName -eq "
    "'OpenAI.Codex_2p2nqsd0c76g0' } | Select-Object -First 1; if ($null -ne $package) { $manifest = "
    "Get-AppxPackageManifest -Package $package -ErrorAction Stop; $application = "
    "$manifest.Package.Applications.Application | Where-Object { $_.Id -eq 'App' } | Select-Object -First 1; if "
    "($null -ne $application) { [pscustomobject]@{ package_family = $package.PackageFamilyName; version = "
    "$package.Version.ToString(); application_id = $application.Id; executable = $application.Executable; status = "
    "$package.Status.ToString() } | ConvertTo-Json -Compress } }";

constexpr std::string_view kLocateScript =
    "$ErrorActionPreference='Stop'; $p=Get-AppxPackage -Name 'OpenAI.Codex' | Where-Object { $_.PackageFamilyName "
    "-eq 'OpenAI.Codex_2p2nqsd0c76g0' -and $_.Status -eq 'Ok' } | Select-Object -First 1; if ($null -eq $p) {throw "
    "'missing package'}; $m=Get-AppxPackageManifest -Package $p; $a=$m.Package.Applications.Application | "
    "Where-Object { $_.Id -eq 'App' } | Select-Object -First 1; if ($null -eq $a) {throw 'missing app'}; "
    "$root=[IO.Path]::GetFullPath($p.InstallLocation).TrimEnd('\\')+'\\'; $exe=[IO.Path]::GetFullPath((Join-Path "
    "$root $a.Executable)); if (!$exe.StartsWith($root,[StringComparison]::OrdinalIgnoreCase) -or !(Test-Path "
    "-LiteralPath $exe -PathType Leaf)) {throw 'invalid app'}; "
    "[Console]::OutputEncoding=[Text.UTF8Encoding]::new($false); [Console]::Write($exe)";

constexpr std::string_view kShortcutScript =
    "$shell = New-Object -ComObject WScript.Shell; $desktop = [Environment]::GetFolderPath('DesktopDirectory'); "
    "$shortcut = $shell.CreateShortcut((Join-Path $desktop 'Codex.lnk')); $shortcut.TargetPath = "
    "'shell:AppsFolder\\OpenAI.Codex_2p2nqsd0c76g0!App'; $shortcut.Save()";

constexpr std::string_view kSignatureScript =
    "$signature = Get-AuthenticodeSignature -LiteralPath {}; if ($signature.Status -ne 'Valid' -or "
    "$signature.SignerCertificate.Subject -notmatch '(^|,\\s*)O=Microsoft Corporation(,|$)') { throw 'Codex Store "
    "installer signature is not trusted' }; $process = Start-Process -FilePath {0} -WindowStyle Hidden -Wait "
    "-PassThru -ErrorAction Stop; if ($null -eq $process.ExitCode) { exit 0 } else { exit $process.ExitCode }";

constexpr std::string_view kPackageScript =
    "Add-Type -AssemblyName System.IO.Compression.FileSystem; $zip = [IO.Compression.ZipFile]::OpenRead({}); try { "
    "$entry = $zip.GetEntry('{}'); if ($null -eq $entry) { throw 'Codex package manifest missing' }; $reader = "
    "New-Object IO.StreamReader($entry.Open()); try { $document = [xml]$reader.ReadToEnd() } finally { "
    "$reader.Dispose() }; $identity = $document.DocumentElement.Identity; if ($identity.Name -ne 'OpenAI.Codex' -or "
    "$identity.Publisher -ne '{}') { throw 'Unexpected Codex package identity' } } finally { $zip.Dispose() }; "
    "Add-AppxPackage -Path {0} -ErrorAction Stop";

constexpr std::string_view kAppInstallerScript =
    "$document = [xml](Get-Content -LiteralPath {} -Raw); $package = $document.AppInstaller.MainPackage; if ($null "
    "-eq $package) { $package = $document.AppInstaller.MainBundle }; if ($package.Name -ne 'OpenAI.Codex' -or "
    "$package.Publisher -ne '{}') { throw 'Unexpected Codex package identity' }; Add-AppxPackage -AppInstallerFile "
    "{0} -ErrorAction Stop";

constexpr std::string_view kSupported[] = {"exe", "msix", "appx", "msixbundle", "appxbundle", "appinstaller"};


struct Package {
    std::string package_family;
    std::string application_id;
    std::string executable;
    std::string version;
    std::string status;

    static auto json_record() {
        using P = Package;
        return json::record<P>("Package", json::lenient, json::field("package_family", &P::package_family),
                               json::field("application_id", &P::application_id),
                               json::field("executable", &P::executable), json::field("version", &P::version),
                               json::field("status", &P::status));
    }
};

// "{}" takes the next value, "{0}" the first again.
std::string fill(std::string_view script, const std::vector<std::string>& values) {
    std::string out;
    std::size_t next = 0;
    for (std::size_t i = 0; i < script.size(); ++i) {
        if (script.substr(i, 3) == "{0}") {
            out += values[0];
            i += 2;
        } else if (script.substr(i, 2) == "{}") {
            out += values[next++];
            i += 1;
        } else {
            out.push_back(script[i]);
        }
    }
    return out;
}

std::string lower_ascii(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool supported(std::string_view ext) {
    for (auto s : kSupported)
        if (s == ext) return true;
    return false;
}

// The extension of a file name: after its last dot; a name that starts with
// its only dot has none.
std::optional<std::string> extension_of(const std::string& name) {
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

Result<fs::path> make_temp_folder(const DesktopHost& host) {
    const fs::path base = host.temp_folder.empty() ? platform::temp_folder() : host.temp_folder;
    for (int attempt = 0; attempt < 16; ++attempt) {
        fs::path dir = base / ("kavex-codex-desktop-" + random_alnum(6));
        std::error_code ec;
        if (fs::create_directory(dir, ec)) return dir;
        if (ec) return fail(io_error(ec));
    }
    return fail(io_error(std::make_error_code(std::errc::file_exists)));
}

void remove_tree(const fs::path& dir) {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
}

struct RemoveOnExit {
    fs::path path;
    bool armed = true;
    ~RemoveOnExit() {
        if (armed) remove_tree(path);
    }
};

async::Task<bool> is_codex_desktop_installed(const DesktopHost& host) {
    auto d = co_await detect_codex_desktop_app(host);
    co_return d.installed;
}

async::Task<DesktopInstallResult> create_codex_desktop_shortcut(const DesktopHost& host, std::string_view source,
                                                                const install::ProgressSink& progress) {
    install::report(progress, "desktop-shortcut");
    auto arguments = codex_desktop_shortcut_arguments();
    // A shortcut that cannot be made changes nothing.
    (void)co_await run_desktop_installer_command(host, "powershell.exe", std::move(arguments), host.query_limit);
    install::report(progress, "desktop-installed");
    co_return DesktopInstallResult{true, std::string(source), false, false};
}

}  // namespace

std::vector<std::string> powershell_command_arguments(std::string_view script) {
    return {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command",
            "$ErrorActionPreference = 'Stop'; " + std::string(script)};
}
std::vector<std::string> codex_desktop_query_arguments() { return powershell_command_arguments(kQueryScript); }
std::vector<std::string> codex_desktop_shortcut_arguments() { return powershell_command_arguments(kShortcutScript); }
std::vector<std::string> winget_install_arguments() {
    return {"install",  "--id",    "9PLM9XGG6VKS", "--exact",     "--source", "msstore", "--accept-package-agreements",
            "--accept-source-agreements", "--silent", "--disable-interactivity"};
}
std::vector<std::string> codex_desktop_locate_arguments() {
    return {"-NoProfile", "-NonInteractive", "-Command", std::string(kLocateScript)};
}

async::Task<Result<std::string>> run_desktop_installer_command(const DesktopHost& host, std::string_view program,
                                                              std::vector<std::string> arguments,
                                                              std::chrono::nanoseconds limit) {
    platform::ChildCommand c;
    c.program = std::string(program);
    c.arguments = std::move(arguments);
    c.set_env("PATH", install::tool_process_environment(host.tools));
    c.standard_input.kind = platform::StdioKind::null_device;
    c.creation_flags = platform::kCreateNoWindow;
    auto run = [&c, limit]() -> Result<std::string> {
        auto out = platform::run_command_with_limits(c, limit);
        if (!out) return fail(io_error(out.error()));
        if (out->status != 0)
            return fail(install::download_failed("Desktop installer command exited with " + install::exit_status_text(out->status)));
        return std::string(trim_unicode_space(utf8_lossy(out->stdout_bytes)));
    };
    try {
        if (host.pool == nullptr) co_return run();
        co_return co_await async::run_blocking(*host.pool, run);
    } catch (...) {
        co_return fail(install::download_failed("Desktop installer command could not finish"));
    }
}

bool codex_desktop_available(const install::ToolHost& tools) {
    platform::ChildCommand c;
    c.program = "powershell.exe";
    c.set_env("PATH", install::tool_process_environment(tools));
    return platform::resolve_program(c).has_value();
}

clients::Detection read_codex_desktop_package(std::string_view output) {
    clients::Detection none;
    auto p = json::parse_text<Package>(output);
    if (!p) return none;
    if (p->package_family != kDesktopFamily || p->application_id != "App" || !ascii_iequals(p->status, "ok") ||
        trim_unicode_space(p->version).empty() || trim_unicode_space(p->executable).empty())
        return none;
    clients::Detection found;
    found.installed = true;
    found.path = std::string(kDesktopLaunchTarget);
    found.version = p->version;
    found.evidence = {p->package_family, "App manifest: " + p->executable};
    return found;
}

async::Task<clients::Detection> detect_codex_desktop_app(const DesktopHost& host) {
    auto arguments = codex_desktop_query_arguments();
    auto out = co_await run_desktop_installer_command(host, "powershell.exe", std::move(arguments), host.query_limit);
    if (!out) {
        clients::Detection failed;
        failed.warnings.push_back(std::string(kDesktopQueryFailed));
        co_return failed;
    }
    co_return read_codex_desktop_package(*out);
}

Result<std::string> codex_desktop_launch_target(const clients::Detection& detection) {
    if (!detection.installed || detection.path != kDesktopLaunchTarget)
        return fail(ErrorCode::CODEX_NOT_INSTALLED, "未检测到 Codex App，请先从 Microsoft Store 安装桌面应用");
    return *detection.path;
}

Result<fs::path> locate_codex_desktop_executable(const DesktopHost& host) {
    platform::ChildCommand c;
    c.program = "powershell.exe";
    c.arguments = codex_desktop_locate_arguments();
    c.standard_input.kind = platform::StdioKind::null_device;
    c.creation_flags = platform::kCreateNoWindow;
    auto out = platform::run_command_with_limits(c, host.query_limit);
    if (!out) return refuse("无法查询 Codex App 安装位置。", RefusalReason::system_unavailable);
    if (out->status != 0)
        return refuse("无法确认 Codex App 的正式安装位置，请重新安装桌面应用。", RefusalReason::step_first);
    if (!json::valid_utf8(out->stdout_bytes))
        return refuse("Codex App 安装路径无法读取。", RefusalReason::system_unavailable);
    fs::path exe(std::string(trim_unicode_space(out->stdout_bytes)));
    auto info = platform::stat_follow(exe);
    if (!exe.is_absolute() || !info || info->kind != platform::FileKind::regular)
        return refuse("Codex App 安装路径无效。", RefusalReason::step_first);
    return exe;
}

std::string powershell_single_quote(std::string_view text) {
    std::string out = "'";
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t at = i;
        const char32_t c = utf8_next(text, i);
        const std::string_view piece = text.substr(at, i - at);
        out += piece;
        if (c == U'\'' || (c >= U'\u2018' && c <= U'\u201B')) out += piece;
    }
    return out + "'";
}

std::string choose_desktop_installer_url(const std::optional<std::string>& override_url,
                                         const std::optional<std::string>& site_url) {
    for (const auto* candidate : {&override_url, &site_url}) {
        if (!*candidate) continue;
        auto trimmed = trim_unicode_space(**candidate);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return std::string(kDefaultDesktopInstallerUrl);
}

Result<std::vector<std::string>> desktop_installer_command(const fs::path& installer) {
    const std::string quoted = powershell_single_quote(utf8_lossy(installer.string()));
    auto ext = extension_of(installer.filename().string());
    if (!ext || !json::valid_utf8(*ext)) return fail(install::download_failed("Unsupported Codex Desktop installer format"));
    const std::string e = lower_ascii(*ext);
    if (e == "exe") return powershell_command_arguments(fill(kSignatureScript, {quoted}));
    if (e == "msix" || e == "appx")
        return powershell_command_arguments(fill(kPackageScript, {quoted, "AppxManifest.xml", std::string(kDesktopPublisher)}));
    if (e == "msixbundle" || e == "appxbundle")
        return powershell_command_arguments(
            fill(kPackageScript, {quoted, "AppxMetadata/AppxBundleManifest.xml", std::string(kDesktopPublisher)}));
    if (e == "appinstaller")
        return powershell_command_arguments(fill(kAppInstallerScript, {quoted, std::string(kDesktopPublisher)}));
    return fail(install::download_failed("Unsupported Codex Desktop installer format"));
}

DownloadedInstaller::DownloadedInstaller(DownloadedInstaller&& other) noexcept
    : folder_(std::exchange(other.folder_, {})), path_(std::move(other.path_)) {}

DownloadedInstaller::~DownloadedInstaller() { remove_tree(folder_); }

Result<std::string> desktop_installer_file_name(const std::optional<std::string>& content_disposition,
                                                std::string_view final_url, std::string_view requested_url) {
    auto requested = url::parse(requested_url);
    if (!requested) return fail(install::download_failed("Invalid Desktop download URL"));
    std::optional<std::string> candidate;
    if (content_disposition) {
        static const std::regex kPatterns[] = {
            std::regex(R"re((?:^|;)\s*filename\*\s*=\s*[^']*'[^']*'([^;]+))re", std::regex::icase),
            std::regex(R"re((?:^|;)\s*filename\s*=\s*"([^"]+)")re", std::regex::icase),
            std::regex(R"re((?:^|;)\s*filename\s*=\s*([^;]+))re", std::regex::icase),
        };
        for (const auto& pattern : kPatterns) {
            std::smatch m;
            if (std::regex_search(*content_disposition, m, pattern)) {
                candidate = utf8_lossy(url::percent_decode(trim_unicode_space(m[1].str())));
                break;
            }
        }
    }
    if (!candidate) {
        for (std::string_view text : {final_url, requested_url}) {
            auto u = url::parse(text);
            if (!u || u->has_opaque_path()) continue;
            const std::string& path = u->path();
            std::string segment = utf8_lossy(url::percent_decode(path.substr(path.rfind('/') + 1)));
            if (!segment.empty() && segment.find('.') != std::string::npos) {
                candidate = std::move(segment);
                break;
            }
        }
    }
    if (!candidate)
        candidate = requested_url == kDefaultDesktopInstallerUrl ? "Codex Installer.exe" : "Codex Desktop Installer.msix";
    auto dot = candidate->rfind('.');
    const std::string ext = lower_ascii(dot == std::string::npos ? *candidate : candidate->substr(dot + 1));
    if (!supported(ext)) return fail(install::download_failed("Unsupported Codex Desktop installer format"));
    return "Codex Installer." + ext;
}

// g++ 12 takes the frame of a coroutine that awaits `a || b` for one made by
// another allocator (GCC bug 109224); the frame's own new and delete do match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

async::Task<Result<DownloadedInstaller>> download_codex_desktop_installer(const DesktopHost& host, std::string url_text,
                                                                         install::ProgressSink progress) {
    auto parsed = url::parse(url_text);
    if (!parsed) co_return fail(install::download_failed("Invalid Desktop download URL"));
    if (!install::is_safe_desktop_url(*parsed))
        co_return fail(install::download_failed("Desktop downloads require HTTPS without credentials or fragments"));
    http::ClientConfig config;
    config.connect_timeout = std::chrono::duration_cast<http::Milliseconds>(host.download_limits.connect);
    config.redirects = http::RedirectPolicy::none();  // each hop is judged here
    auto made = http::Client::create(host.network, std::move(config));
    if (!made) co_return fail(install::download_failed("Could not create Desktop download client"));
    const install::InstallClient client{std::move(*made), host.download_limits, host.pool};

    // The redirects, followed by hand so that every target is judged before it is asked.
    const KavexError request_failed = install::download_failed("Codex Desktop installer download failed");
    std::vector<url::Url> requested{*parsed};
    std::optional<http::Response> response;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (true) {
        timer.expires_after(host.download_limits.artifact_head);
        auto race = client.http.send(http::Request::get(requested.back())) || timer.async_wait(asio::use_awaitable);
        auto raced = co_await async::on_one_strand(std::move(race));
        if (raced.index() == 1) co_return fail(request_failed);
        auto sent = std::get<0>(std::move(raced));
        if (!sent) co_return fail(request_failed);
        const int status = sent->status();
        auto location = sent->header("location");
        if (status < 300 || status > 399 || !location) {
            response.emplace(std::move(*sent));
            break;
        }
        auto next = url::parse(*location, requested.back());
        if (!next || install::desktop_redirect_policy(*next, requested.size())) co_return fail(request_failed);
        requested.push_back(std::move(*next));
    }

    std::optional<std::string> disposition;
    if (auto cd = response->head().header_text("content-disposition")) disposition = std::string(*cd);
    auto name = desktop_installer_file_name(disposition, requested.back().href(), url_text);
    if (!name) co_return fail(std::move(name.error()));

    auto folder = make_temp_folder(host);
    if (!folder) co_return fail(std::move(folder.error()));
    RemoveOnExit folder_guard{*folder};
    const fs::path installer = *folder / *name;
    const fs::path partial = install::sibling_with_extension(installer, "part");
    if (auto info = platform::stat_nofollow(partial)) {
        if (info->kind == platform::FileKind::symlink)
            co_return fail(install::download_failed("refusing to write through a symlinked partial download"));
        if (info->kind == platform::FileKind::directory)
            co_return fail(install::download_failed("refusing to write through a non-regular partial download"));
        if (auto ec = platform::remove_file(partial)) co_return fail(io_error(ec));
    }
    struct PartialGuard {
        fs::path path;
        ~PartialGuard() { (void)platform::remove_file(path); }
    } partial_guard{partial};

    const url::Url& final_url = requested.back();
    if (final_url.scheme() != "https" || !final_url.has_host() || !final_url.username().empty() ||
        !final_url.password().empty())
        co_return fail(install::download_failed("download redirect resolved to an unsafe URL"));
    const int status = response->status();
    if (status < 200 || status > 299) co_return fail(install::download_failed("status " + install::http_status_text(status)));
    const auto content_length = response->head().content_length();
    if (content_length && *content_length > host.download_limits.artifact_cap)
        co_return fail(install::download_failed("download exceeds the maximum supported artifact size"));
    auto created = platform::create_new(partial, 0644);
    if (!created) co_return fail(io_error(created.error()));
    platform::File file = std::move(*created);
    const std::function<void(std::string_view)> no_hash;
    auto streamed = co_await install::stream_body_to_file(client, *response, file, content_length, "desktop-download",
                                                          no_hash, progress, install::BodyWaitWording::always_stall);
    if (!streamed) co_return fail(std::move(streamed.error()));
    if (auto size = install::check_download_size(content_length, *streamed); !size) co_return fail(std::move(size.error()));
    if (auto ec = install::replace_keeping_previous(partial, installer)) co_return fail(io_error(ec));
    install::report(progress, "desktop-download", *streamed, content_length);
    folder_guard.armed = false;
    co_return DownloadedInstaller(*folder, installer);
}

#pragma GCC diagnostic pop

async::Task<DesktopInstallResult> install_codex_desktop_app(const DesktopHost& host, std::string url,
                                                           install::ProgressSink progress) {
    install::report(progress, "desktop-checking");
    if (co_await is_codex_desktop_installed(host)) {
        install::report(progress, "desktop-installed");
        co_return DesktopInstallResult{true, "existing installation", false, false};
    }
    install::report(progress, "desktop-winget");
    auto winget_arguments = winget_install_arguments();
    auto winget = co_await run_desktop_installer_command(host, "winget.exe", std::move(winget_arguments),
                                                         host.winget_limit);
    bool installed = false;
    if (winget) installed = co_await is_codex_desktop_installed(host);
    if (installed) co_return co_await create_codex_desktop_shortcut(host, "winget", progress);

    install::report(progress, "desktop-download");
    {
        // The temporary folder goes with `downloaded`, whatever the outcome.
        auto downloaded = co_await download_codex_desktop_installer(host, url, progress);
        auto command = downloaded ? desktop_installer_command(downloaded->path())
                                  : Result<std::vector<std::string>>(fail(downloaded.error()));
        if (command) {
            install::report(progress, "desktop-install");
            auto ran = co_await run_desktop_installer_command(host, "powershell.exe", std::move(*command),
                                                              host.installer_limit);
            if (ran) installed = co_await is_codex_desktop_installed(host);
            if (installed) co_return co_await create_codex_desktop_shortcut(host, "installer", progress);
        }
    }
    install::report(progress, "desktop-store");
    auto store_arguments = powershell_command_arguments("Start-Process " + powershell_single_quote(kDesktopStorePage));
    auto store = co_await run_desktop_installer_command(host, "powershell.exe", std::move(store_arguments),
                                                        host.query_limit);
    install::report(progress, "desktop-manual");
    co_return DesktopInstallResult{false, "microsoft-store", true, store.has_value()};
}

}  // namespace kavex::codex
