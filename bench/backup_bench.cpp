// The encrypted resource backup of a skill library of 1,000 files (ten skills
// of 100 files, 2-14 KiB of text each, about 8 MiB) and one provider: an
// export (collect, encrypt with the key derivation, write) and a restore of
// that file into an empty data folder (read, derive, decrypt, validate,
// plan, journal, write every file, commit), beside the nearest plain tools
// doing the same job on the same folder in the same run: tar piped into
// `openssl enc -aes-256-cbc -pbkdf2 -iter 210000` (the same key derivation
// cost), and back through `openssl enc -d` into `tar -x`. Neither tool keeps
// the keys, checks names or journals the write; the ratio is what those cost.
// The restore writes every file durably (the file and its folder flushed, so
// that a crash leaves each whole), which tar does not: the tools' restore is
// also measured followed by `sync` of every file and folder it made, the
// same flushes, and the ratio beside that is the one for equal durability.
// Each round also restores the file once more in a process of its own, fresh
// from exec (its heap holds nothing from the earlier work), which reports what
// the restore added at its peak to the heap and to the resident set, against
// the library's size.
// The two restores take turns at going first, round by round.
// Usage: backup_bench [rounds] (default 5). Prints the median of each.
#include <malloc.h>
#include <sys/resource.h>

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
#include "backup/restore.hpp"
#include "core/atomic.hpp"
#include "settings/settings_records.hpp"

using namespace kavex;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

constexpr const char* kPassword = "bench correct horse battery";

double seconds_since(Steady::time_point t) { return std::chrono::duration<double>(Steady::now() - t).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Ten skills of a hundred files each, under the data folder's installed skills.
std::uintmax_t plant_library(const fs::path& data) {
    std::mt19937 random(57);
    std::uniform_int_distribution<std::size_t> size(2048, 14336);
    std::uniform_int_distribution<int> letter('a', 'z');
    std::uintmax_t total = 0;
    for (int s = 0; s < 10; ++s) {
        const fs::path skill = data / "skill-library" / "installed" / ("skill-" + std::to_string(s));
        write(skill / "SKILL.md", "---\nname: skill " + std::to_string(s) + "\n---\n");
        for (int f = 1; f < 100; ++f) {
            std::string text(size(random), ' ');
            for (auto& c : text) c = static_cast<char>(letter(random));
            total += text.size();
            write(skill / ("docs/part-" + std::to_string(f / 10)) / ("note-" + std::to_string(f) + ".md"), text);
        }
    }
    return total;
}

// A line of /proc/self/status, in KiB.
long status_kib(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(key)) return std::atol(line.c_str() + std::strlen(key));
    return -1;
}

// The heap's size: it never gives memory back below 64 MiB (the program's
// setting), so after the restore it is the largest it grew to.
std::size_t heap_bytes() {
    const auto info = mallinfo2();
    return info.arena + info.hblkhd;
}

// The child's side of the memory measure: one restore, then what it added at
// its peak: to the heap, and to the resident set (which also counts the code
// a fresh process brings in on its first restore).
int restore_once(char** argv) {
    const fs::path file = argv[2], target = argv[3], vault_file = argv[4];
    const std::string token = argv[5];
    const Vault vault(vault_file, nullptr);
    settings::Settings empty;
    // The running program has the cipher's code in memory already (its
    // sign-in speaks TLS): bring it in, so that only the restore's own memory counts.
    if (!backup::derive_backup_cipher(kPassword, std::string(backup::kSaltBytes, 's'))) return 1;
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    const long before = status_kib("VmRSS:");
    const std::size_t heap_before = heap_bytes();
    auto restored = backup::run_resource_restore(target, empty, vault, file, kPassword, token);
    const long peak = status_kib("VmHWM:");
    if (!restored) {
        std::fprintf(stderr, "restore: %s\n", restored.error().display().c_str());
        return 1;
    }
    std::printf("%zu %ld\n", (heap_bytes() - heap_before) / 1024, peak - before);
    return 0;
}

// What restore_once printed, in KiB (heap, resident); none when it failed.
std::optional<std::pair<long, long>> restored_peak_kib(const fs::path& file, const fs::path& target,
                                                       const fs::path& vault, const std::string& token) {
    const std::string command = "'" + fs::read_symlink("/proc/self/exe").string() + "' --restore-once '" +
                                file.string() + "' '" + target.string() + "' '" + vault.string() + "' " + token;
    FILE* out = ::popen(command.c_str(), "r");
    if (!out) return std::nullopt;
    long heap = -1, resident = -1;
    const bool read = std::fscanf(out, "%ld %ld", &heap, &resident) == 2;
    if (::pclose(out) != 0 || !read) return std::nullopt;
    return std::pair(heap, resident);
}

double process_cpu_seconds() {
    rusage self{}, children{};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(self.ru_utime) + seconds(self.ru_stime) + seconds(children.ru_utime) + seconds(children.ru_stime);
}

int run(const std::string& command) {
    const int status = std::system(command.c_str());
    if (status != 0) std::fprintf(stderr, "failed (%d): %s\n", status, command.c_str());
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::string_view(argv[1]) == "--restore-once") return restore_once(argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const fs::path root = fs::temp_directory_path() / ("kavex-backup-bench-" + std::to_string(std::random_device{}()));
    const fs::path data = root / "data";
    const std::uintmax_t bytes = plant_library(data);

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
    const Vault vault(root / "vault.json", nullptr);
    if (!vault_put(vault, p.vault_handle, "sk-bench-0123456789abcdef")) return 1;

    std::vector<double> ours_export, ours_restore, tools_export, tools_restore, tools_durable;
    std::vector<double> ours_restore_cpu, tools_durable_cpu, heap_peaks, peaks;
    const fs::path file = root / "library.kavex-backup";
    for (int r = 0; r < rounds; ++r) {
        auto t = Steady::now();
        auto exported = backup::export_resource_backup_file(data, settings, vault, file, kPassword);
        ours_export.push_back(seconds_since(t));
        if (!exported) {
            std::fprintf(stderr, "export: %s\n", exported.error().display().c_str());
            return 1;
        }

        const fs::path target = root / ("restored-" + std::to_string(r));
        fs::create_directories(target);
        const Vault target_vault(root / ("vault-" + std::to_string(r) + ".json"), nullptr);
        settings::Settings empty;
        auto preview = backup::run_restore_preview(target, empty, file, kPassword);
        if (!preview) {
            std::fprintf(stderr, "preview: %s\n", preview.error().display().c_str());
            return 1;
        }
        auto ours = [&]() -> bool {
            const auto t0 = Steady::now();
            const double cpu = process_cpu_seconds();
            auto restored = backup::run_resource_restore(target, empty, target_vault, file, kPassword, preview->token);
            ours_restore.push_back(seconds_since(t0));
            ours_restore_cpu.push_back(process_cpu_seconds() - cpu);
            if (!restored || restored->added != 11) {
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
            const double cpu = process_cpu_seconds();
            if (run(enc + " -d -in '" + archive + "' | tar -C '" + untarred.string() + "' -xf -")) return false;
            tools_restore.push_back(seconds_since(t0));
            if (run("find '" + untarred.string() + "' -print0 | xargs -0 sync --")) return false;
            tools_durable.push_back(seconds_since(t0));
            tools_durable_cpu.push_back(process_cpu_seconds() - cpu);
            return true;
        };
        // The sides take turns at going first.
        if (r % 2 == 0 ? !ours() || !tools() : !tools() || !ours()) return 1;

        const fs::path again = root / ("restored-again-" + std::to_string(r));
        fs::create_directories(again);
        const auto peak = restored_peak_kib(file, again, root / ("vault-again-" + std::to_string(r) + ".json"),
                                            preview->token);
        if (!peak) return 1;
        heap_peaks.push_back(static_cast<double>(peak->first) / 1024.0);
        peaks.push_back(static_cast<double>(peak->second) / 1024.0);
        // The restored folders stay until the end: files deleted moments
        // before make the file system's inode allocation scan past them, a
        // cost of the bench's own clean-up that no restore meets otherwise.
    }

    const double e = median(ours_export), te = median(tools_export);
    const double re = median(ours_restore), tr = median(tools_restore), td = median(tools_durable);
    std::printf("library: 1000 skill files, %.1f MiB; %d rounds, medians\n", static_cast<double>(bytes) / 1048576.0,
                rounds);
    std::printf("export:  backup %.3f s   tar | openssl enc %.3f s   ratio %.2f\n", e, te, e / te);
    std::printf("restore: backup %.3f s   openssl enc -d | tar -x %.3f s   ratio %.2f\n", re, tr, re / tr);
    std::printf("restore: backup %.3f s   the same, then sync of every file and folder %.3f s   ratio %.2f\n", re, td,
                re / td);
    const double rc = median(ours_restore_cpu), tc = median(tools_durable_cpu);
    std::printf("restore CPU (user and system, the tools' processes too): backup %.3f s   tools with sync %.3f s   "
                "ratio %.2f\n", rc, tc, rc / tc);
    const double library = static_cast<double>(bytes) / 1048576.0, heap = median(heap_peaks), peak = median(peaks);
    std::printf("restore peak memory added, in a fresh process: heap %.1f MiB (%.2fx the library; target at most 3x), "
                "resident %.1f MiB (%.2fx)\n",
                heap, heap / library, peak, peak / library);
    fs::remove_all(root);
    return 0;
}
