// The encrypted resource backup of a skill library of 4,000 files (forty
// skills of 100 files, 2-27 KiB of text each, about 56.6 MiB) and one
// provider, beside the nearest plain tools doing the same job on the same
// folder in the same run: tar piped into `openssl enc -aes-256-cbc -pbkdf2
// -iter 210000` (the same key derivation cost), and back through `openssl enc
// -d` into `tar -x`. Neither tool keeps the keys, checks names or journals the
// write; the ratio is what those cost.
//
// Time: the export (collect, encrypt, write), and the restore step a user
// takes: the preview, then the restore of that file into an empty data folder
// (read, derive, decrypt, validate, plan, journal, write every file, commit),
// also the restore alone. The restore writes every file durably (the file and
// its folder flushed, so that a crash leaves each whole), which tar does not:
// the tools' restore is followed by `sync` of every file and folder it made,
// the same flushes. The sides take turns at going first, round by round.
//
// Memory: each of export, upload, download and the restore step runs once
// per round in a process of its own, fresh from exec, which reports its peak
// resident size (VmHWM) over the operation, against the backup file's size.
// Upload and download go to a private apache2 WebDAV share on loopback,
// replacing and reading a backup that is already there.
// Usage: backup_bench [rounds] (default 5). Prints the median of each.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "backup/envelope.hpp"
#include "backup/export.hpp"
#include "backup/remote_transfer.hpp"
#include "backup/restore.hpp"
#include "core/async/runtime.hpp"
#include "settings/settings_records.hpp"
#include "support/remote_peers.hpp"

using namespace kavex;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

constexpr const char* kPassword = "bench correct horse battery";
constexpr const char* kDavUser = "bench";
constexpr const char* kDavPassword = "bench-dav-password";
constexpr const char* kObjectKey = "backups/library.kavex-backup";
constexpr int kSkills = 40;
constexpr int kFilesPerSkill = 100;

double seconds_since(Steady::time_point t) { return std::chrono::duration<double>(Steady::now() - t).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Forty skills of a hundred files each, under the data folder's installed skills.
std::uintmax_t plant_library(const fs::path& data) {
    std::mt19937 random(57);
    std::uniform_int_distribution<std::size_t> size(2048, 27648);
    std::uniform_int_distribution<int> letter('a', 'z');
    std::uintmax_t total = 0;
    for (int s = 0; s < kSkills; ++s) {
        const fs::path skill = data / "skill-library" / "installed" / ("skill-" + std::to_string(s));
        write(skill / "SKILL.md", "---\nname: skill " + std::to_string(s) + "\n---\n");
        for (int f = 1; f < kFilesPerSkill; ++f) {
            std::string text(size(random), ' ');
            for (auto& c : text) c = static_cast<char>(letter(random));
            total += text.size();
            write(skill / ("docs/part-" + std::to_string(f / 10)) / ("note-" + std::to_string(f) + ".md"), text);
        }
    }
    return total;
}

settings::Settings library_settings() {
    settings::Settings settings;
    settings.issuer = "https://login.relay.example";
    settings::LocalProvider p;
    p.id = "p1";
    p.agent = "codex";
    p.name = "Relay";
    p.base_url = "https://relay.example/v1";
    p.model = "gpt-5";
    p.vault_handle = "local-provider-key-p1";
    p.platform = settings::PlatformBinding{};
    p.platform->issuer = settings.issuer;
    settings.local_providers[p.id] = p;
    return settings;
}

backup::Remote dav_remote(const std::string& endpoint) {
    backup::Remote r;
    r.kind = "webdav";
    r.endpoint = endpoint;
    r.object_key = kObjectKey;
    r.username = kDavUser;
    r.password = SecretString(kDavPassword);
    return r;
}

// A line of /proc/self/status, in KiB.
long status_kib(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(key)) return std::atol(line.c_str() + std::strlen(key));
    return -1;
}

// The child's side of the memory measure: the set-up the operation's command
// finds done in the running program (the cipher's code in memory, which its
// sign-in brings in with TLS; the remote's version, which the user inspected
// first), then the peak starts again, and the operation runs once.
struct Child {
    std::string op;
    fs::path data, file, vault;
    std::string endpoint;
};

Status run_operation(const Child& c, async::Runtime& rt, const backup::RemoteVersion& seen) {
    const Vault vault(c.vault, nullptr);
    backup::RemoteEnv env;
    env.network = http::Network{rt.executor()};
    const backup::Remote remote = dav_remote(c.endpoint);
    if (c.op == "export") {
        TRY(backup::export_resource_backup_file(c.data, library_settings(), vault, c.file, kPassword));
    } else if (c.op == "upload") {
        auto bytes = TRY(backup::build_backup_bytes(c.data, library_settings(), vault, kPassword));
        TRY(rt.block_on(backup::upload_backup_bytes(env, remote, seen,
                                                    std::make_shared<const std::string>(std::move(bytes)))));
    } else if (c.op == "download") {
        TRY(rt.block_on(backup::download_remote_backup(env, remote, seen, c.data, c.file, SecretString(kPassword),
                                                       rt.blocking_pool())));
    } else {
        settings::Settings empty;
        std::optional<backup::PreviewedBackup> kept;
        auto preview = TRY(backup::run_restore_preview(c.data, empty, c.file, kPassword, &kept));
        TRY(backup::run_resource_restore(c.data, empty, vault, c.file, kPassword, preview.token, kept));
    }
    return {};
}

int measure_once(const Child& c) {
    async::Runtime rt{2, 2};
    if (!backup::derive_backup_cipher(kPassword, std::string(backup::kSaltBytes, 's'))) return 1;
    backup::RemoteVersion seen;
    if (c.op == "upload" || c.op == "download") {
        backup::RemoteEnv env;
        env.network = http::Network{rt.executor()};
        auto client = backup::build_remote_client(env);
        if (!client) return 1;
        auto fetched = rt.block_on(backup::fetch_remote_backup(*client, dav_remote(c.endpoint), env));
        if (!fetched) {
            std::fprintf(stderr, "inspect: %s\n", fetched.error().display().c_str());
            return 1;
        }
        seen = fetched->version();
    }
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    auto done = run_operation(c, rt, seen);
    const long peak = status_kib("VmHWM:");
    if (!done) {
        std::fprintf(stderr, "%s: %s\n", c.op.c_str(), done.error().display().c_str());
        return 1;
    }
    std::printf("%ld\n", peak);
    return 0;
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// What measure_once printed, in MiB; none when it failed.
std::optional<double> peak_mib(const Child& c) {
    const std::string command = quoted(fs::read_symlink("/proc/self/exe")) + " --peak " + c.op + " " +
                                quoted(c.data) + " " + quoted(c.file) + " " + quoted(c.vault) + " '" + c.endpoint + "'";
    FILE* out = ::popen(command.c_str(), "r");
    if (!out) return std::nullopt;
    long kib = -1;
    const bool read = std::fscanf(out, "%ld", &kib) == 1;
    if (::pclose(out) != 0 || !read) return std::nullopt;
    return static_cast<double>(kib) / 1024.0;
}

int run(const std::string& command) {
    const int status = std::system(command.c_str());
    if (status != 0) std::fprintf(stderr, "failed (%d): %s\n", status, command.c_str());
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 7 && std::string_view(argv[1]) == "--peak")
        return measure_once(Child{argv[2], argv[3], argv[4], argv[5], argv[6]});
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const fs::path root = fs::temp_directory_path() / ("kavex-backup-bench-" + std::to_string(std::random_device{}()));
    const fs::path data = root / "data";
    const std::uintmax_t bytes = plant_library(data);
    const settings::Settings settings = library_settings();
    const fs::path vault_file = root / "vault.json";
    const Vault vault(vault_file, nullptr);
    if (!vault_put(vault, settings.local_providers.at("p1").vault_handle, "sk-bench-0123456789abcdef")) return 1;

    // The share holds a backup from the start: an upload replaces it, a download reads it.
    test::remote_peers::Apache dav(kDavUser, kDavPassword);
    const std::string endpoint = dav.missing.empty() ? dav.origin() + "/" : "";
    if (!dav.missing.empty()) std::fprintf(stderr, "upload and download not measured: %s\n", dav.missing.c_str());

    std::vector<double> ours_export, tools_export, ours_step, ours_restore, tools_restore, tools_durable;
    std::vector<double> export_peaks, upload_peaks, download_peaks, restore_peaks;
    const fs::path file = root / "library.kavex-backup";
    std::uintmax_t file_bytes = 0;
    for (int r = 0; r < rounds; ++r) {
        auto t = Steady::now();
        auto exported = backup::export_resource_backup_file(data, settings, vault, file, kPassword);
        ours_export.push_back(seconds_since(t));
        if (!exported) {
            std::fprintf(stderr, "export: %s\n", exported.error().display().c_str());
            return 1;
        }
        file_bytes = fs::file_size(file);

        const fs::path target = root / ("restored-" + std::to_string(r));
        fs::create_directories(target);
        const Vault target_vault(root / ("vault-" + std::to_string(r) + ".json"), nullptr);
        settings::Settings empty;
        auto ours = [&]() -> bool {
            const auto t0 = Steady::now();
            // As the program does: the restore takes what the preview opened.
            std::optional<backup::PreviewedBackup> kept;
            auto preview = backup::run_restore_preview(target, empty, file, kPassword, &kept);
            if (!preview) {
                std::fprintf(stderr, "preview: %s\n", preview.error().display().c_str());
                return false;
            }
            const auto t1 = Steady::now();
            auto restored =
                backup::run_resource_restore(target, empty, target_vault, file, kPassword, preview->token, kept);
            ours_restore.push_back(seconds_since(t1));
            ours_step.push_back(seconds_since(t0));
            if (!restored || restored->added != kSkills + 1) {
                std::fprintf(stderr, "restore: %s\n",
                             restored ? "not everything added" : restored.error().display().c_str());
                return false;
            }
            return true;
        };
        const std::string archive = (root / "library.tar.enc").string();
        const std::string enc = std::string("openssl enc -aes-256-cbc -pbkdf2 -iter 210000 -salt -pass 'pass:") + kPassword + "'";
        t = Steady::now();
        if (run("tar -C '" + data.string() + "' -cf - skill-library | " + enc + " -out '" + archive + "'")) return 1;
        tools_export.push_back(seconds_since(t));
        const fs::path untarred = root / ("untarred-" + std::to_string(r));
        fs::create_directories(untarred);
        auto tools = [&]() -> bool {
            const auto t0 = Steady::now();
            if (run(enc + " -d -in '" + archive + "' | tar -C '" + untarred.string() + "' -xf -")) return false;
            tools_restore.push_back(seconds_since(t0));
            if (run("find '" + untarred.string() + "' -print0 | xargs -0 sync --")) return false;
            tools_durable.push_back(seconds_since(t0));
            return true;
        };
        if (r % 2 == 0 ? !ours() || !tools() : !tools() || !ours()) return 1;

        // Each operation in a fresh process. The share's copy is aged after
        // each write: apache calls an ETag weak within a second of a change,
        // and the upload refuses to replace an object under a weak one.
        const fs::path again = root / ("restored-again-" + std::to_string(r));
        fs::create_directories(again);
        const fs::path scratch_vault = root / ("vault-again-" + std::to_string(r) + ".json");
        const auto exported_peak = peak_mib({"export", data, root / "again.kavex-backup", vault_file, endpoint});
        const auto restore_peak = peak_mib({"restore", again, file, scratch_vault, endpoint});
        if (!exported_peak || !restore_peak) return 1;
        export_peaks.push_back(*exported_peak);
        restore_peaks.push_back(*restore_peak);
        if (!endpoint.empty()) {
            if (r == 0) {
                // Put there as the server stores it, owned by whom it serves as.
                const fs::path stored = dav.documents / kObjectKey;
                fs::create_directories(stored.parent_path());
                fs::copy_file(file, stored, fs::copy_options::overwrite_existing);
                if (const passwd* daemon = ::geteuid() == 0 ? ::getpwnam("daemon") : nullptr)
                    test::remote_peers::hand_tree_to(dav.documents, daemon->pw_uid, daemon->pw_gid);
                dav.age(kObjectKey);
            }
            const auto uploaded = peak_mib({"upload", data, file, vault_file, endpoint});
            if (!uploaded) return 1;
            dav.age(kObjectKey);
            const auto downloaded = peak_mib({"download", data, root / "downloaded.kavex-backup",
                                              scratch_vault, endpoint});
            if (!downloaded) return 1;
            upload_peaks.push_back(*uploaded);
            download_peaks.push_back(*downloaded);
        }
        // The round's copies go before the next (a shared machine's disk may
        // be nearly full), and the deletions reach the disk before it starts.
        for (const fs::path& copy : {target, untarred, again, root / "again.kavex-backup", root / "downloaded.kavex-backup"})
            fs::remove_all(copy);
        ::sync();
    }

    const double library = static_cast<double>(bytes) / 1048576.0, backup_mib = static_cast<double>(file_bytes) / 1048576.0;
    std::printf("library: %d skill files, %.1f MiB; backup file %.1f MiB; %d rounds, medians\n", kSkills * kFilesPerSkill,
                library, backup_mib, rounds);
    const double e = median(ours_export), te = median(tools_export);
    std::printf("export:  backup %.3f s   tar | openssl enc %.3f s   ratio %.2f\n", e, te, e / te);
    const double step = median(ours_step), re = median(ours_restore), tr = median(tools_restore),
                 td = median(tools_durable);
    std::printf("restore step (preview, then restore): backup %.3f s   openssl enc -d | tar -x, then sync of every "
                "file and folder %.3f s   ratio %.2f\n", step, td, step / td);
    std::printf("restore alone: backup %.3f s   ratio %.2f to the tools with sync, %.2f to the tools without (%.3f s)\n",
                re, re / td, re / tr, tr);
    std::printf("peak resident size of a fresh process, MiB and its ratio to the backup file's size:\n");
    auto report = [&](const char* what, const std::vector<double>& peaks) {
        if (peaks.empty()) return;
        const double p = median(peaks);
        std::printf("  %-14s %7.1f MiB   %.2fx\n", what, p, p / backup_mib);
    };
    report("export", export_peaks);
    report("upload", upload_peaks);
    report("download", download_peaks);
    report("restore step", restore_peaks);
    fs::remove_all(root);
    return 0;
}
