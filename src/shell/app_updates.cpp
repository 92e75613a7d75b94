/*
 * Runs the self-update as a phase machine around one shared Flow: a check fetches a release
 * document and stores its offer, a download fetches and verifies the package in memory, and an
 * install replaces the program file and asks for a restart. The public methods change the status
 * under the Flow's mutex, publish a copy outside it and leave slow work to coroutines and the
 * blocking pool. Check and download each raise a generation number, and their coroutine records
 * its result only while that number and the phase still match. The calls build on each other in
 * the order check, download, install.
 */
#include "shell/app_updates.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <variant>
#include <unistd.h>

#include "core/atomic.hpp"
#include "core/digest.hpp"
#include "core/http/client.hpp"
#include "core/json/reader.hpp"
#include "core/paths.hpp"
#include "core/semver.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "platform/process_table.hpp"
#include "shell/minisign.hpp"
#include "shell/release_document.hpp"

namespace kavex::shell {

namespace asio = boost::asio;
using Phase = AppUpdatePhase;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

// These texts end up in status.error. No decision here reads them back; the phase and the stored
// offer and package carry the state.
constexpr std::string_view kNotInstalledCheck = "便携版暂不支持在线更新，请先安装本站正式安装版。";
constexpr std::string_view kNotConfigured = "此版本尚未配置可用的在线更新。";
constexpr std::string_view kNoPlatformPackage = "当前系统暂未提供在线更新包。";
constexpr std::string_view kCheckFailed = "暂时无法检查更新，请稍后重试。";
constexpr std::string_view kNotAccepted = "更新信息验证失败，请稍后重试。";
constexpr std::string_view kCheckFirst = "请重新检查更新后再下载。";
constexpr std::string_view kTooLarge = "更新包超过允许的大小，已停止下载。";
constexpr std::string_view kSignatureFailed = "更新包签名验证失败，已停止更新。请重新下载。";
constexpr std::string_view kDownloadFailed = "更新包下载失败，请检查网络后重试。";
constexpr std::string_view kEmptyPackage = "更新包为空或无效，请重新下载。";
constexpr std::string_view kNotInstalledInstall = "当前程序不在安装目录，请从开始菜单打开正式安装版。";
constexpr std::string_view kOperationRunning = "工具正在安装、配置或迁移，请完成后再安装更新。";
constexpr std::string_view kDownloadFirst = "请先下载并验证更新包。";
constexpr std::string_view kStateChanged = "更新状态已变化，请重新检查更新。";
constexpr std::string_view kPackageStale = "更新包已过期，请重新检查并下载更新。";
constexpr std::string_view kProcessListUnreadable = "无法确认其他助手是否已关闭，请稍后重试更新。";
constexpr std::string_view kOwnProcessMissing = "无法确认助手运行状态，请稍后重试更新。";
constexpr std::string_view kOtherCopyRuns = "请先关闭其他正在运行的助手再安装更新。";
constexpr std::string_view kInstallFailed = "无法启动更新安装，请稍后重试。";

// Limits the release document alone, to 1 MiB. The package has its own limit, max_package_bytes in
// the environment.
constexpr std::uint64_t kDocumentMaxBytes = 1024 * 1024;

// In these phases work is under way, so start_check, start_download and install return the current
// status unchanged.
bool busy(Phase p) { return p == Phase::Checking || p == Phase::Downloading || p == Phase::Installing; }

// The cast matters: std::isspace is undefined for negative values, which UTF-8 bytes can be where
// char is signed. The result is a view into the argument, so that text must outlive it.
std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Rounds down, so 59.9 seconds count as 59, and gives 0 when `now` is not later than `then`.
// Callers can therefore compare the result with a limit without handling negative ages.
std::int64_t whole_seconds_since(SteadyTime then, SteadyTime now) {
    if (now <= then) return 0;
    return std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
}

using UpdateHandle = ReleaseOffer;
using CheckFailure = ReleaseRefusal;

// Identifies an offer by all three values. The download compares it before storing the package and
// install compares it again, so bytes fetched for one offer are not installed under another.
struct UpdateIdentity {
    std::string version;
    std::string url;
    std::string signature;
    friend bool operator==(const UpdateIdentity&, const UpdateIdentity&) = default;
};

// A verified package, held in memory only. The bytes are shared so that an install can go on using
// them after the Flow's package is reset; `generation` is that of the download that fetched them.
struct DownloadedPackage {
    UpdateIdentity identity;
    SteadyTime stored_at;
    std::shared_ptr<const std::string> bytes;
    std::uint64_t generation = 0;
};

enum class DownloadFailure { Signature, Other };

// Applied both to the configured endpoints and to the package address an offer carries.
bool plain_https(const url::Url& u) {
    return u.scheme() == "https" && u.username().empty() && u.password().empty() && !u.fragment();
}

// Each replacement resumes searching after the inserted text, so a value that contains its own
// placeholder cannot loop. With target "linux" and arch "x86_64", "{{target}}/{{arch}}.json"
// becomes "linux/x86_64.json".
std::string fill_placeholders(std::string text, const UpdaterEnv& env, const std::string& running) {
    auto replace_all = [&text](std::string_view from, std::string_view to) {
        for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    };
    replace_all("{{target}}", env.target);
    replace_all("{{arch}}", env.arch);
    replace_all("{{current_version}}", running);
    // The encoded spellings are needed because with_check_parameter has already passed the
    // endpoint through the URL parser, which can write braces as %7B and %7D.
    replace_all("%7B%7Btarget%7D%7D", env.target);
    replace_all("%7B%7Barch%7D%7D", env.arch);
    replace_all("%7B%7Bcurrent_version%7D%7D", running);
    return text;
}

http::Expected<http::Client> update_client(const UpdaterEnv& env, std::chrono::seconds timeout) {
    http::ClientConfig config;
    config.user_agent = "kavex-desktop-updater";
    // The caller sets the total time, since a small document and a large package need different
    // limits; the connect limit is the same for both.
    config.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
    config.connect_timeout = std::chrono::seconds(30);
    // Redirects stay on https (the client never goes down to http).
    config.redirects = http::RedirectPolicy::limited(5);
    config.proxy.mode = http::ProxyMode::System;
    return http::Client::create(env.network, config);
}

// The updater's check: the first endpoint that answers decides.
async::Task<std::variant<std::monostate, UpdateHandle, CheckFailure>> run_facility_check(
    const UpdaterEnv& env, std::vector<std::string> endpoints, std::string running) {
    auto client = update_client(env, update_limits::kCheckTimeout);
    if (!client) co_return CheckFailure::Other;
    // This starting value is the answer when no endpoint yields a usable response: an address that
    // does not parse or is not https, a failed fetch and a status outside 200 to 299 each move on
    // to the next endpoint.
    std::variant<std::monostate, UpdateHandle, CheckFailure> outcome = CheckFailure::Other;
    for (const auto& endpoint : endpoints) {
        auto parsed = url::parse(fill_placeholders(endpoint, env, running));
        if (!parsed || parsed->scheme() != "https") continue;
        http::Request request = http::Request::get(*parsed);
        request.max_body_bytes = kDocumentMaxBytes;
        auto answer = co_await client->fetch(std::move(request));
        if (!answer) continue;
        // 204 means that there is no update. It must be tested before the general range below,
        // which would accept it and try to read an empty body as a document.
        if (answer->status() == 204) co_return std::monostate{};
        if (answer->status() < 200 || answer->status() > 299) continue;
        // The lookup key joins target and arch, for example "linux-x86_64". Whatever the document
        // yields is final, a refusal included: later endpoints are not asked.
        outcome = read_release_document(answer->body, env.target + "-" + env.arch, running);
        co_return outcome;
    }
    co_return outcome;
}

}  // namespace

// Reads strictly: a missing or non-string key, an endpoint list that is no array or one entry that
// is no string discards the whole section. A missing list is let through as empty and is turned
// down by updater_config_usable.
std::optional<UpdaterSettings> read_updater_settings(const json::Value& facilities) {
    const json::Value* section = facilities.get("updater");
    if (section == nullptr || !section->is_object()) return std::nullopt;
    UpdaterSettings s;
    const json::Value* pubkey = section->get("pubkey");
    if (pubkey == nullptr || !pubkey->is_string()) return std::nullopt;
    s.pubkey = std::string(pubkey->as_str());
    if (const json::Value* endpoints = section->get("endpoints"); endpoints != nullptr) {
        const json::Array* list = endpoints->if_array();
        if (list == nullptr) return std::nullopt;
        for (const auto& e : *list) {
            if (!e.is_string()) return std::nullopt;
            s.endpoints.emplace_back(e.as_str());
        }
    }
    // These three switches are only carried along here; updater_config_usable rejects settings in
    // which one of them is on.
    s.insecure_transport = (*section)["dangerousInsecureTransportProtocol"].as_bool();
    s.invalid_certificates = (*section)["dangerousAcceptInvalidCerts"].as_bool();
    s.invalid_host_names = (*section)["dangerousAcceptInvalidHostnames"].as_bool();
    return s;
}

bool updater_config_usable(const std::optional<UpdaterSettings>& settings) {
    if (!settings) return false;
    // A key that is blank or still contains the capitalised marker text counts as not configured.
    if (trim_ascii(settings->pubkey).empty() || settings->pubkey.find("REPLACE") != std::string::npos) return false;
    if (settings->endpoints.empty()) return false;
    if (settings->insecure_transport || settings->invalid_certificates || settings->invalid_host_names) return false;
    // One unsuitable endpoint disqualifies the whole configuration. They are parsed with their
    // placeholders still in place, so an endpoint must be a valid URL before filling.
    for (const auto& endpoint : settings->endpoints) {
        auto u = url::parse(endpoint);
        if (!u || !plain_https(*u) || !u->has_host()) return false;
    }
    return true;
}

// Gives each check its own address, so a cache keyed on the address does not answer with an
// earlier document. The value is milliseconds since the epoch, held at 0 or above: 1.5 seconds
// after the epoch gives check=1500.
std::vector<std::string> with_check_parameter(const std::vector<std::string>& endpoints, SystemTime now) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const std::string value = std::to_string(std::max<std::int64_t>(ms, 0));
    std::vector<std::string> out;
    for (const auto& endpoint : endpoints) {
        auto u = url::parse(endpoint);
        if (!u) {
            // Kept as it is; run_facility_check parses it again and skips it if that still fails.
            out.push_back(endpoint);
            continue;
        }
        u->append_query_pair("check", value);
        out.push_back(u->href());
    }
    return out;
}

// Counts characters, not bytes, and cuts between them so the result stays whole UTF-8. With a
// limit of 2, a two-byte character followed by a three-byte one and more text would keep 5 bytes.
std::string take_release_notes(std::string_view notes) {
    std::size_t i = 0;
    for (std::size_t n = 0; n < update_limits::kNotesMaxChars && i < notes.size(); ++n) utf8_next(notes, i);
    return std::string(notes.substr(0, i));
}

// installed_build_program tries these in order and stops at the first record that describes the
// running program.
std::vector<std::filesystem::path> default_install_records() {
    return {data_dir() / "install.json", std::filesystem::path("/etc/kavex-desktop/install.json")};
}

// Decides whether the running program is the installed copy, by comparing its canonical path with
// the one each record names. Links and ".." are resolved on both sides, so a copy started from
// another folder does not match. A record that is absent, malformed or refers elsewhere is skipped
// and the next one is tried.
std::optional<std::filesystem::path> installed_build_program(const std::vector<std::filesystem::path>& records,
                                                             const std::filesystem::path& running_program) {
    std::error_code ec;
    const auto running = std::filesystem::canonical(running_program, ec);
    if (ec) return std::nullopt;
    for (const auto& record : records) {
        auto text = read_optional_file(record, 64 * 1024);
        // Two layers: the read itself may fail, or it may succeed without there being any text.
        if (!text || !*text) continue;
        auto doc = json::parse_json_value(**text);
        if (!doc) continue;
        auto location = string_member(*doc, "InstallLocation");
        auto binary = string_member(*doc, "MainBinaryName");
        if (!location || !binary) continue;
        // The recorded folder may be wrapped in double quotes, which are not part of the path.
        std::string_view folder = *location;
        while (!folder.empty() && folder.front() == '"') folder.remove_prefix(1);
        while (!folder.empty() && folder.back() == '"') folder.remove_suffix(1);
        const std::filesystem::path dir(folder);
        const std::filesystem::path name(*binary);
        // The binary must be a single plain name, so that the program sits directly in the
        // recorded folder: "bin/tool" differs from its own filename "tool" and is skipped.
        if (!dir.is_absolute() || binary->empty() || name.filename() != name || *binary == "." || *binary == "..")
            continue;
        const auto program = dir / name;
        // An `uninstall` file beside the program is required as the mark of an installed folder; a
        // record alone is not enough.
        if (!std::filesystem::is_regular_file(program.parent_path() / "uninstall", ec)) continue;
        auto installed = std::filesystem::canonical(program, ec);
        if (ec) continue;
        // Linux paths are case-sensitive: the same file has the same path text.
        if (installed == running) return installed;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------

struct AppUpdates::Flow {
    // Guards the fields below. Coroutines hold the Flow by shared_ptr, so it stays alive for them
    // after the AppUpdates object is gone.
    mutable std::mutex lock;
    AppUpdateStatus status;
    // The full offer, with the digest and signature the download needs. It is set and cleared
    // together with accepted_update, which is its identity for comparisons.
    std::optional<UpdateHandle> update_handle;
    std::optional<UpdateIdentity> accepted_update;
    std::optional<DownloadedPackage> package;
    // Taken when a check starts, not when it ends, on the steady clock.
    std::optional<SteadyTime> last_check;
    // Raised before use, so the first task gets 1 and 0 is free to mean that no task was started.
    std::uint64_t generation = 0;
    // Never null, even before set_env. The pointed-to environment is constant and gets replaced
    // whole, so a task that copied the pointer sees the same settings to its end.
    std::shared_ptr<const UpdaterEnv> env = std::make_shared<UpdaterEnv>();

    // Copies under the lock and calls the sink after releasing it, so the sink may call snapshot
    // without blocking on the mutex. For the same reason callers must not hold the lock here.
    AppUpdateStatus publish(const Publish& sink) const {
        AppUpdateStatus copy;
        {
            std::lock_guard g(lock);
            copy = status;
        }
        if (sink) sink(copy);
        return copy;
    }

    // A path given by the environment wins over the process's own link. If the link cannot be read
    // the path is empty, which installed_build_program treats as not installed.
    std::filesystem::path running_program() const {
        if (!env->running_program.empty()) return env->running_program;
        std::error_code ec;
        auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
        return ec ? std::filesystem::path() : self;
    }

    std::optional<std::filesystem::path> installed_build() const {
        return installed_build_program(env->install_records, running_program());
    }
};

namespace {

using Flow = AppUpdates::Flow;

async::Task<void> run_update_check(std::shared_ptr<Flow> flow, std::uint64_t generation, AppUpdates::Publish publish,
                                   asio::thread_pool* blocking) {
    auto env = flow->env;
    std::string running;
    {
        std::lock_guard g(flow->lock);
        running = flow->status.current_version;
    }
    // Reads shared state without locking, so the caller must hold flow->lock. It is asked again
    // after each suspension, because another call may have changed the state meanwhile.
    auto still_mine = [&] { return flow->generation == generation && flow->status.phase == Phase::Checking; };
    // Whether this copy may update itself is a question for the disk: the blocking pool answers it.
    auto look = [flow] { return flow->installed_build(); };
    auto installed = co_await async::run_blocking(*blocking, std::move(look));
    // Takes the lock itself and must be called without it. If the check is no longer current it
    // changes nothing and publishes nothing.
    auto refuse = [&](std::string_view message) {
        {
            std::lock_guard g(flow->lock);
            if (!still_mine()) return;
            flow->status.phase = Phase::Unavailable;
            flow->status.error = std::string(message);
        }
        flow->publish(publish);
    };
    if (!installed) {
        refuse(kNotInstalledCheck);
        co_return;
    }
    if (!updater_config_usable(env->settings)) {
        refuse(kNotConfigured);
        co_return;
    }
    auto endpoints = with_check_parameter(env->settings->endpoints, env->system_now());
    auto outcome = co_await run_facility_check(*env, std::move(endpoints), running);
    {
        std::lock_guard g(flow->lock);
        if (!still_mine()) co_return;
        if (std::holds_alternative<std::monostate>(outcome)) {
            flow->status.phase = Phase::Current;
        } else if (auto* failure = std::get_if<CheckFailure>(&outcome)) {
            // A release without a package for this system is a settled answer, hence Unavailable;
            // other failures become Error with a text that invites a retry.
            const bool no_package = *failure == CheckFailure::NoPlatform;
            flow->status.phase = no_package ? Phase::Unavailable : Phase::Error;
            flow->status.error = std::string(no_package ? kNoPlatformPackage : kCheckFailed);
        } else {
            auto& handle = std::get<UpdateHandle>(outcome);
            auto parsed = url::parse(handle.url);
            // Only the form of the offer is judged here: a plain https address, a signature that
            // is not blank and the same running version as in the status. The signature is
            // verified once the bytes have arrived.
            const bool accepted = parsed && plain_https(*parsed) && !trim_ascii(handle.signature).empty() &&
                                  handle.current_version == flow->status.current_version;
            if (accepted) {
                flow->status.phase = Phase::Available;
                flow->status.available_version = handle.version;
                flow->status.notes =
                    handle.notes ? std::optional<std::string>(take_release_notes(*handle.notes)) : std::nullopt;
                // The identity must be copied before the next statement moves the handle away, or
                // it would be built from moved-from strings.
                flow->accepted_update = UpdateIdentity{handle.version, handle.url, handle.signature};
                flow->update_handle = std::move(handle);
            } else {
                flow->status.phase = Phase::Error;
                flow->status.error = std::string(kNotAccepted);
            }
        }
    }
    flow->publish(publish);
}

// The package's digest and signature, checked before the package is kept.
std::optional<DownloadFailure> verify_package(const UpdaterEnv& env, const UpdateHandle& handle,
                                              const std::string& bytes) {
    // Both the digest from the release document and the signature must match the complete bytes. A
    // digest mismatch and an unreadable key are reported like a bad signature.
    if (!sha256_hex_matches(handle.sha256, bytes)) return DownloadFailure::Signature;
    auto key = read_minisign_public_key(trim_ascii(env.settings ? env.settings->pubkey : std::string()));
    if (!key) return DownloadFailure::Signature;
    if (auto checked = verify_minisign(*key, trim_ascii(handle.signature), bytes); !checked) {
        spdlog::warn("an update package was refused: {}", checked.error().message());
        return DownloadFailure::Signature;
    }
    return std::nullopt;
}

async::Task<void> run_update_download(std::shared_ptr<Flow> flow, std::uint64_t generation, UpdateHandle handle,
                                      UpdateIdentity identity, AppUpdates::Publish publish,
                                      asio::thread_pool* blocking) {
    auto env = flow->env;
    SteadyTime last_progress_at = env->steady_now();
    // Empty while all goes well. The first failure fills it, and the later steps run only while it
    // is empty.
    std::optional<std::string> message;
    auto bytes = std::make_shared<std::string>();

    // Progress under the lock; an event at most every interval; true once the package is too large.
    auto record_progress = [&](std::uint64_t chunk, std::optional<std::uint64_t> announced) -> bool {
        AppUpdateStatus copy;
        bool too_large = false;
        {
            std::lock_guard g(flow->lock);
            if (flow->generation != generation || flow->status.phase != Phase::Downloading) return false;
            const std::uint64_t sum = flow->status.downloaded + chunk;
            // Saturates instead of wrapping. If the sum wraps it is smaller than the chunk:
            // UINT64_MAX plus 10 gives 9, which is below 10, so the count stays at the maximum
            // rather than falling back to a small number.
            flow->status.downloaded = sum < chunk ? UINT64_MAX : sum;
            flow->status.total = announced;
            too_large = flow->status.downloaded > env->max_package_bytes ||
                        (announced && *announced > env->max_package_bytes);
            copy = flow->status;
        }
        const SteadyTime now = env->steady_now();
        // Throttles events only; the status itself is updated for every chunk. A suppressed last
        // event loses nothing, as the final state is published separately.
        if (now - last_progress_at >= env->progress_interval) {
            last_progress_at = now;
            if (publish) publish(copy);
        }
        return too_large;
    };

    auto client = update_client(*env, update_limits::kDownloadTimeout);
    auto parsed = url::parse(handle.url);
    if (!client || !parsed || parsed->scheme() != "https") {
        message = std::string(kDownloadFailed);
    } else {
        http::Request request = http::Request::get(*parsed);
        // The body is then read chunk by chunk, so record_progress can apply the size limit while
        // it arrives.
        auto response = co_await client->send(std::move(request));
        if (!response || response->status() < 200 || response->status() > 299) {
            message = std::string(kDownloadFailed);
        } else {
            const auto announced = response->head().content_length();
            if (announced && *announced > env->max_package_bytes) {
                // A zero-byte step puts the announced size into the status before the refusal. The
                // message set next keeps the loop from reading any of the body.
                record_progress(0, announced);
                message = std::string(kTooLarge);
            }
            while (!message) {
                auto chunk = co_await response->next_chunk();
                if (!chunk) {
                    message = std::string(kDownloadFailed);
                    break;
                }
                // An empty chunk marks the end of the body.
                if (chunk->empty()) break;
                // Appended before the size test, so the buffer can pass the limit by one chunk at
                // most before the transfer stops.
                bytes->append(*chunk);
                if (record_progress(chunk->size(), announced)) {
                    response->stop();
                    message = std::string(kTooLarge);
                }
            }
        }
    }
    if (!message && (bytes->empty() || bytes->size() > env->max_package_bytes)) message = std::string(kEmptyPackage);
    if (!message) {
        // Hashing up to 512 MiB is work for the blocking pool.
        auto check = [env, &handle, bytes] { return verify_package(*env, handle, *bytes); };
        // `handle` is captured by reference, which holds because this coroutine's frame keeps it
        // alive while it waits for the pool.
        auto failure = co_await async::run_blocking(*blocking, std::move(check));
        if (failure) message = std::string(*failure == DownloadFailure::Signature ? kSignatureFailed : kDownloadFailed);
    }
    {
        std::lock_guard g(flow->lock);
        // Besides generation and phase, the accepted offer must still be the one downloaded.
        // Otherwise the bytes are dropped without touching the status.
        if (flow->generation != generation || flow->status.phase != Phase::Downloading || !flow->accepted_update ||
            *flow->accepted_update != identity)
            co_return;
        if (message) {
            // A package that failed its checks is dropped whole: nothing of it was written anywhere.
            flow->package.reset();
            flow->status.phase = Phase::Error;
            flow->status.error = std::move(message);
        } else {
            // Both numbers become the real size, so progress ends complete even if the server
            // announced no length. They are read before `bytes` is moved into the package.
            flow->status.downloaded = bytes->size();
            flow->status.total = bytes->size();
            flow->package = DownloadedPackage{identity, env->steady_now(), std::move(bytes), generation};
            flow->status.phase = Phase::Ready;
            flow->status.error.reset();
        }
    }
    flow->publish(publish);
}

// Another running copy of the installed program blocks its replacement.
std::optional<std::string_view> ensure_single_running_instance(const std::string& program_name) {
    auto processes = platform::list_processes();
    // An empty list counts as unreadable, since this process at least must be in it.
    if (!processes || processes->empty()) return kProcessListUnreadable;
    const auto self = static_cast<std::uint32_t>(::getpid());
    bool found_self = false;
    for (const auto& p : *processes) {
        if (p.pid == self) {
            found_self = true;
            continue;
        }
        // Only file names are compared, so a program of the same name in another folder also
        // blocks the update. The process name stands in when the executable is not known.
        const std::string name = p.executable ? p.executable->filename().string() : p.name;
        if (name == program_name) return kOtherCopyRuns;
    }
    // A list that lacks this process is incomplete, so finding no other copy in it proves nothing.
    if (!found_self) return kOwnProcessMissing;
    return std::nullopt;
}

// Replaces the program file with the package in one rename: the folder holds
// the old program or the new one, never a part of either.
std::optional<std::string_view> launch_update_installer(const std::filesystem::path& program,
                                                        const std::string& bytes) {
    // Checked directly before the write, so a refusal leaves the program file untouched.
    if (auto refused = ensure_single_running_instance(program.filename().string())) return refused;
    if (auto written = atomic_write(program, bytes, false); !written) {
        spdlog::warn("the update could not replace the program: {}", written.error().message());
        return kInstallFailed;
    }
    std::error_code ec;
    // Adds the execute bits and leaves the other permissions alone; without them the replaced
    // program could not be started.
    std::filesystem::permissions(program,
                                 std::filesystem::perms::owner_exec | std::filesystem::perms::group_exec |
                                     std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add, ec);
    if (ec) return kInstallFailed;
    return std::nullopt;
}

}  // namespace

AppUpdates::AppUpdates(std::string current_version) : flow_(std::make_shared<Flow>()) {
    flow_->status.current_version = std::move(current_version);
}

AppUpdates::~AppUpdates() = default;

void AppUpdates::set_env(UpdaterEnv env) {
    std::lock_guard g(flow_->lock);
    // Swaps in a new object rather than editing the current one, so check and download tasks that
    // already hold the old one are not disturbed.
    flow_->env = std::make_shared<const UpdaterEnv>(std::move(env));
}

AppUpdateStatus AppUpdates::snapshot() const {
    std::lock_guard g(flow_->lock);
    return flow_->status;
}

AppUpdateStatus AppUpdates::start_check(bool force, async::Runtime& runtime, const Publish& publish) {
    std::uint64_t generation = 0;
    {
        std::lock_guard g(flow_->lock);
        const auto& env = *flow_->env;
        const SteadyTime now = env.steady_now();
        if (busy(flow_->status.phase)) return flow_->status;
        const auto least = force ? update_limits::kForcedCheckInterval : update_limits::kCheckInterval;
        // The interval runs from the start of the previous check, failed ones included. With a
        // limit of 60, 59.9 seconds count as 59 and are refused, while 60 seconds pass.
        if (flow_->last_check && whole_seconds_since(*flow_->last_check, now) < least.count()) return flow_->status;
        generation = ++flow_->generation;
        // Also the age that start_download and install later hold against the offer.
        flow_->last_check = now;
        // An earlier offer and package go at once, so a failed check leaves nothing to download or
        // install.
        flow_->accepted_update.reset();
        flow_->package.reset();
        flow_->update_handle.reset();
        auto& s = flow_->status;
        s.phase = Phase::Checking;
        s.available_version.reset();
        s.notes.reset();
        s.total.reset();
        s.error.reset();
        s.downloaded = 0;
        // Wall-clock time, for display; intervals and ages use the steady clock, which clock
        // changes do not affect.
        s.last_checked_at = format_rfc3339_utc(env.system_now(), UtcStyle::numeric);
    }
    // Published before the task is spawned, so the sink sees Checking ahead of any result.
    auto status = flow_->publish(publish);
    runtime.spawn(run_update_check(flow_, generation, publish, &runtime.blocking_pool()), "update check");
    return status;
}

AppUpdateStatus AppUpdates::start_download(async::Runtime& runtime, const Publish& publish) {
    std::uint64_t generation = 0;
    UpdateHandle handle;
    UpdateIdentity identity;
    {
        std::lock_guard g(flow_->lock);
        const auto phase = flow_->status.phase;
        // Ready returns early too: the verified package is kept instead of being fetched again.
        if (busy(phase) || phase == Phase::Ready) return flow_->status;
        const SteadyTime now = flow_->env->steady_now();
        // The limit is inclusive, and the age counts from the start of the check. After a failed
        // download a new attempt can reuse the same offer while it is fresh.
        const bool fresh = flow_->last_check &&
                           whole_seconds_since(*flow_->last_check, now) <= update_limits::kMaxAge.count();
        if (!flow_->accepted_update || !flow_->update_handle || !fresh) {
            flow_->status.phase = Phase::Error;
            flow_->status.error = std::string(kCheckFirst);
        } else {
            generation = ++flow_->generation;
            flow_->package.reset();
            flow_->status.phase = Phase::Downloading;
            flow_->status.error.reset();
            flow_->status.downloaded = 0;
            flow_->status.total.reset();
            // The task gets its own copies, so a later check can clear the Flow's fields without
            // affecting it.
            handle = *flow_->update_handle;
            identity = *flow_->accepted_update;
        }
    }
    auto status = flow_->publish(publish);
    // Still 0 when the request was refused above; then only the error was published.
    if (generation != 0)
        runtime.spawn(run_update_download(flow_, generation, std::move(handle), std::move(identity), publish,
                                          &runtime.blocking_pool()),
                      "update download");
    return status;
}

async::Task<AppUpdateStatus> AppUpdates::install(async::AsyncMutex& operation_lock, asio::thread_pool& blocking,
                                                 const Publish& publish_to) {
    // The local copies keep the state and the sink alive across suspensions. operation_lock and
    // blocking are references and must outlive the coroutine.
    auto flow = flow_;
    const Publish publish = publish_to;
    {
        std::lock_guard g(flow->lock);
        if (busy(flow->status.phase)) co_return flow->status;
    }
    auto look = [flow] { return flow->installed_build(); };
    auto program = co_await async::run_blocking(blocking, std::move(look));
    if (!program) {
        {
            std::lock_guard g(flow->lock);
            flow->status.phase = Phase::Unavailable;
            flow->status.error = std::string(kNotInstalledInstall);
            flow->package.reset();
        }
        co_return flow->publish(publish);
    }
    auto held = operation_lock.try_lock();
    if (!held) {
        {
            std::lock_guard g(flow->lock);
            // Phase and package are left alone, so the same package can be installed once the
            // other operation has finished.
            flow->status.error = std::string(kOperationRunning);
        }
        co_return flow->publish(publish);
    }
    std::shared_ptr<const std::string> bytes;
    std::uint64_t generation = 0;
    {
        std::lock_guard g(flow->lock);
        auto& s = flow->status;
        // Tested a second time because the disk lookup suspended this coroutine, and a check or
        // download may have started meanwhile.
        if (busy(s.phase)) co_return s;
        const SteadyTime now = flow->env->steady_now();
        std::optional<std::string_view> refused;
        if (!flow->package) {
            refused = kDownloadFirst;
        } else if (s.phase != Phase::Ready || flow->package->generation != flow->generation || !flow->accepted_update ||
                   *flow->accepted_update != flow->package->identity) {
            refused = kStateChanged;
        } else if (!flow->last_check || whole_seconds_since(*flow->last_check, now) >= 86400 ||
                   whole_seconds_since(flow->package->stored_at, now) >= 86400) {
            // 86400 seconds are one day: an age of 86399 still passes, 86400 does not. Both the
            // check and the stored package must be younger.
            refused = kPackageStale;
        }
        // A refusal drops the package, so a new download has to come before the next install.
        if (refused) {
            flow->package.reset();
            s.phase = Phase::Error;
            s.error = std::string(*refused);
        } else if (!flow->update_handle) {
            s.phase = Phase::Error;
            s.error = std::string(kStateChanged);
        } else {
            bytes = flow->package->bytes;
            s.phase = Phase::Installing;
            s.error.reset();
            generation = flow->generation;
        }
    }
    auto status = flow->publish(publish);
    // No bytes means that the request was refused and its status already published.
    if (!bytes) co_return status;

    std::optional<std::string> failure;
    // An exception is turned into an ordinary failure. If it escaped, the phase would stay at
    // Installing and every later call would return as busy.
    try {
        auto replace = [target = *program, bytes] { return launch_update_installer(target, *bytes); };
        auto refused = co_await async::run_blocking(blocking, std::move(replace));
        if (refused) failure = std::string(*refused);
    } catch (...) {
        failure = std::string(kInstallFailed);
    }
    if (!failure) {
        spdlog::info("the update was installed; the program restarts");
        // After success the phase stays at Installing, so no new check, download or install begins
        // before the restart. The callback is optional.
        if (flow->env->restart) flow->env->restart(*program);
        co_return status;
    }
    {
        std::lock_guard g(flow->lock);
        if (flow->generation == generation && flow->status.phase == Phase::Installing) {
            // Back to Ready with the package kept, so the install can be tried again without a
            // download, within the age limit.
            flow->status.phase = Phase::Ready;
            flow->status.error = std::move(failure);
        }
    }
    co_return flow->publish(publish);
}

}  // namespace kavex::shell
