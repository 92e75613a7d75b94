// The conversation move to the site's provider (`recover_threads` recording
// where each thread came from) and its way back (`move_back`), each round on
// a fresh copy of one Codex home: the rollouts Codex CLI 0.177.3 wrote (about
// 35 KiB each, two provider lines), nine in ten on a legacy provider
// ("openai"/"OpenAI"), one in ten on the site's already, each with its
// threads row and the history index's offsets behind its head. Beside each,
// on the same copies, its floor: every rollout the move changes rewritten by
// a temporary file that is flushed and renamed over it (its provider lines
// changed, nothing else read), and the index rows and offsets updated in one
// SQLite transaction; and its recoverable floor, which adds the flushes a
// batch of the move's size needs to be taken back after a crash (its journal,
// each folder once after the batch's renames, the batch's own commit). Wall and CPU time (user and system, and user alone) a
// side, medians of the rounds, which turn the order of the sides.
// Usage: move_bench [threads] [rounds] [sides]
// (defaults 1000, 3, "all"; sides "back" runs the way back alone, for a
// comparison with another build of this same source: `bench/move_bench_pair.py`).
// Each side prints "side NAME wall W cpu C" a round, for that script.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "codex_template.hpp"
#include "core/sqlite.hpp"
#include "migrate/route_rewrite.hpp"
#include "migrate/thread_recovery.hpp"
#include "scan_bench_support.hpp"

using namespace kavex;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSite = "morvane";

struct Thread {
    std::string id;
    fs::path rel;          // the rollout, relative to the home
    std::string provider;  // before the move
};

std::vector<Thread> threads_of(int count) {
    std::vector<Thread> out;
    for (int i = 0; i < count; ++i) {
        char id[40], rel[160];
        std::snprintf(id, sizeof id, "01a2875e-e681-7a70-9535-%012d", i);
        std::snprintf(rel, sizeof rel, "sessions/2026/%02d/%02d/rollout-2026-%02d-%02dT04-17-53-%s.jsonl", 1 + i % 12,
                      1 + (i / 12) % 28, 1 + i % 12, 1 + (i / 12) % 28, id);
        out.push_back({id, rel, i % 10 == 9 ? std::string(kSite) : i % 2 ? "OpenAI" : "openai"});
    }
    return out;
}

std::string first_line_of(const std::string& text) { return text.substr(0, text.find('\n') + 1); }

bool make_home(const fs::path& home, const std::vector<Thread>& threads) {
    const auto lines = bench::template_lines();
    if (lines.size() < 2) return false;
    std::string text_template;
    for (const auto& line : lines) text_template += line;
    fs::remove_all(home);
    fs::create_directories(home);
    std::ofstream(home / "config.toml", std::ios::binary)
        << "model_provider = \"morvane\"\n\n[model_providers.morvane]\nname = \"morvane\"\n"
           "base_url = \"https://www.morvane.example/v1\"\nwire_api = \"responses\"\n";
    auto state = sqlite::Database::open(home / "state_5.sqlite", {.write = true, .create = true});
    auto turns = sqlite::Database::open(home / "thread_history_1.sqlite", {.write = true, .create = true});
    if (!state || !turns) return false;
    if (!state->exec("PRAGMA journal_mode=WAL; CREATE TABLE threads(id TEXT PRIMARY KEY, rollout_path TEXT,"
                     " model_provider TEXT, host_id TEXT); BEGIN") ||
        !turns->exec("PRAGMA journal_mode=WAL; " + std::string(bench::kHistoryOffsetTables) + " BEGIN"))
        return false;
    auto insert = state->prepare("INSERT INTO threads VALUES(?1,?2,?3,'local')");
    auto turn = turns->prepare("INSERT INTO thread_turns VALUES(?1,'t1',1,?2,2,?3)");
    auto point = turns->prepare("INSERT INTO thread_history_projection_state VALUES(?1,?2,3)");
    if (!insert || !turn || !point) return false;
    for (const Thread& t : threads) {
        std::string text = text_template;
        bench::replace_all(text, bench::kTemplateId, t.id);
        for (const char* key : {"model_provider", "model_provider_id"})
            bench::replace_all(text, "\"" + std::string(key) + "\":\"fake\"", "\"" + std::string(key) + "\":\"" + t.provider + "\"");
        const fs::path p = home / t.rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
        const auto head = static_cast<std::int64_t>(first_line_of(text).size());
        const auto size = static_cast<std::int64_t>(text.size());
        insert->reset();
        turn->reset();
        point->reset();
        if (!insert->bind(1, std::string_view(t.id)) || !insert->bind(2, p.native()) ||
            !insert->bind(3, std::string_view(t.provider)) || !insert->step() ||
            !turn->bind(1, std::string_view(t.id)) || !turn->bind(2, head) || !turn->bind(3, size) || !turn->step() ||
            !point->bind(1, std::string_view(t.id)) || !point->bind(2, size) || !point->step())
            return false;
    }
    return state->exec("COMMIT") && turns->exec("COMMIT");
}

// A copy of `from` at `to`, the index paths rewritten to the copy's rollouts,
// which were last written a day ago, as the conversations a move finds
// mostly were (the copy itself would make them all written this second).
// Their change time cannot be set back: a timed side waits for it (settle).
bool copy_home(const fs::path& from, const fs::path& to) {
    fs::remove_all(to);
    std::error_code ec;
    fs::copy(from, to, fs::copy_options::recursive, ec);
    if (ec) return false;
    const auto day_ago = fs::file_time_type::clock::now() - std::chrono::hours(24);
    for (auto it = fs::recursive_directory_iterator(to / "sessions", ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file()) fs::last_write_time(it->path(), day_ago, ec);
    if (ec) return false;
    auto state = sqlite::Database::open(to / "state_5.sqlite", {.write = true});
    if (!state) return false;
    auto update = state->prepare("UPDATE threads SET rollout_path = ?2 || substr(rollout_path, ?1)");
    return update && update->bind(1, static_cast<std::int64_t>(from.native().size() + 1)) &&
           update->bind(2, std::string_view(to.native())) && update->step().has_value();
}

// Until the copy's last change lies as far back as the move's stamps need
// to vouch for a rollout's bytes, as the change of one written a day ago does.
void settle() {
    std::this_thread::sleep_for(std::chrono::nanoseconds(migrate::kStampSettledAgeNs + 100'000'000));
}

bool flush_path(const fs::path& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// What a batch that a crash must not leave half done writes first: the list
// of the files it replaces, flushed, its name in the home flushed too.
bool write_batch_journal(const fs::path& home, const std::vector<Thread>& threads, std::size_t from, std::size_t to) {
    std::string text;
    for (std::size_t i = from; i < to; ++i) text += (home / threads[i].rel).native() + "\n";
    const fs::path path = home / ".floor-journal";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    ::close(fd);
    return ok && flush_path(home, O_RDONLY | O_DIRECTORY);
}

// The floor: the provider lines of each rollout that changes, by temporary
// file, flush and rename; the rows and offsets in one transaction. With
// `batch` groups a batch (the second floor), also the flushes a batch that
// can be taken back after a crash needs: its journal, each folder it renamed
// into once after its renames, and its own commit of the rows and offsets.
bool floor_rewrite(const fs::path& home, const std::vector<Thread>& threads, bool back, std::size_t batch = 0) {
    auto state = sqlite::Database::open(home / "state_5.sqlite", {.write = true});
    auto turns = sqlite::Database::open(home / "thread_history_1.sqlite", {.write = true});
    auto begin = [&] { return state->exec("BEGIN IMMEDIATE") && turns->exec("BEGIN IMMEDIATE"); };
    if (!state || !turns || !begin()) return false;
    auto row = state->prepare("UPDATE threads SET model_provider = ?2 WHERE id = ?1");
    auto shift = turns->prepare(
        "UPDATE thread_turns SET rollout_byte_offset = rollout_byte_offset + ?2,"
        " rollout_end_byte_offset = rollout_end_byte_offset + ?2 WHERE thread_id = ?1");
    auto next = turns->prepare(
        "UPDATE thread_history_projection_state SET next_rollout_byte_offset = next_rollout_byte_offset + ?2"
        " WHERE thread_id = ?1");
    if (!row || !shift || !next) return false;
    std::string text;
    std::set<fs::path> folders;
    std::size_t in_batch = 0;
    for (std::size_t i = 0; i < threads.size(); ++i) {
        const Thread& t = threads[i];
        if (t.provider == kSite) continue;
        if (batch && in_batch == 0) {
            std::size_t end = i, groups = 0;
            for (; end < threads.size() && groups < batch; ++end) groups += threads[end].provider != kSite;
            if (!write_batch_journal(home, threads, i, end)) return false;
        }
        const std::string from = "\":\"" + (back ? std::string(kSite) : t.provider) + "\"";
        const std::string to = "\":\"" + (back ? t.provider : std::string(kSite)) + "\"";
        const fs::path path = home / t.rel;
        {
            std::ifstream in(path, std::ios::binary);
            text.assign(std::istreambuf_iterator<char>(in), {});
        }
        for (const char* key : {"\"model_provider", "\"model_provider_id"})
            bench::replace_all(text, key + from, key + to);
        const fs::path temporary = path.native() + ".floor";
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::fsync(fd) != 0)
            return false;
        ::close(fd);
        if (::rename(temporary.c_str(), path.c_str()) != 0) return false;
        if (batch) folders.insert(path.parent_path());
        const auto delta = static_cast<std::int64_t>(to.size()) - static_cast<std::int64_t>(from.size());
        for (auto* s : {&*row, &*shift, &*next}) s->reset();
        if (!row->bind(1, std::string_view(t.id)) || !row->bind(2, back ? std::string_view(t.provider) : kSite) ||
            !row->step() || !shift->bind(1, std::string_view(t.id)) || !shift->bind(2, delta) || !shift->step() ||
            !next->bind(1, std::string_view(t.id)) || !next->bind(2, delta) || !next->step())
            return false;
        if (!batch || (++in_batch < batch && i + 1 < threads.size())) continue;
        for (const fs::path& folder : folders)
            if (!flush_path(folder, O_RDONLY | O_DIRECTORY)) return false;
        folders.clear();
        in_batch = 0;
        if (!state->exec("COMMIT") || !turns->exec("COMMIT") || ::unlink((home / ".floor-journal").c_str()) != 0 ||
            !begin())
            return false;
    }
    for (const fs::path& folder : folders)
        if (!flush_path(folder, O_RDONLY | O_DIRECTORY)) return false;
    (void)::unlink((home / ".floor-journal").c_str());
    return state->exec("COMMIT") && turns->exec("COMMIT");
}

Result<migrate::RecoverReport> move(const fs::path& home, bool back) {
    migrate::RecoveryRequest request{home, std::string(kSite), std::nullopt, [] { return Status{}; }};
    request.record_origins = !back;
    request.move_back = back;
    return migrate::recover_threads(request);
}

// User time alone: the part of the CPU time that is this program's own code
// (and SQLite's), without the kernel's file work.
double user_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec) + static_cast<double>(usage.ru_utime.tv_usec) / 1e6;
}

double wall_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Timed {
    std::string name;
    std::function<bool(const fs::path&)> run;
    bool on_moved = false;  // runs on a copy of the moved home
    std::vector<double> wall, cpu, user;
};

double median(std::vector<double> v) { return bench::quantile(std::move(v), 0.5); }

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const std::string only = argc > 3 ? argv[3] : "all";
    const std::vector<Thread> threads = threads_of(count);
    const fs::path root = fs::weakly_canonical(fs::temp_directory_path()) / ("kavex-move-bench-" + std::to_string(::getpid()));
    const fs::path master = root / "home", moved = root / "moved", work = root / "work";
    if (!make_home(master, threads) || !copy_home(master, moved)) {
        std::puts("home setup failed");
        return 1;
    }
    const auto first = move(fs::canonical(moved), false);
    if (!first || first->threads_recovered == 0) {
        std::printf("the move failed: %s\n", first ? "nothing moved" : first.error().message().c_str());
        return 1;
    }
    std::printf("home: %d threads, %llu moved, %llu session files and %llu offsets changed, %llu issues\n", count,
                static_cast<unsigned long long>(first->threads_recovered),
                static_cast<unsigned long long>(first->session_files_updated),
                static_cast<unsigned long long>(first->history_offsets_repaired),
                static_cast<unsigned long long>(first->issue_count));

    std::vector<Timed> sides;
    auto recovered = [&](bool back, std::uint64_t expected) {
        return [back, expected](const fs::path& home) {
            auto report = move(home, back);
            if (report && report->threads_recovered == expected && report->issue_count == 0) return true;
            if (!report) std::printf("failed: %s\n", report.error().message().c_str());
            else std::printf("%llu threads, %llu issues\n", static_cast<unsigned long long>(report->threads_recovered),
                             static_cast<unsigned long long>(report->issue_count));
            return false;
        };
    };
    const std::size_t batch = migrate::RecoveryEnv{}.batch_groups;
    auto floors = [&](bool back) {
        const std::string of = back ? " of the way back" : " of the move";
        sides.push_back({"floor" + of, [&, back](const fs::path& h) { return floor_rewrite(h, threads, back); }, back});
        sides.push_back({"recoverable floor" + of,
                         [&, back, batch](const fs::path& h) { return floor_rewrite(h, threads, back, batch); }, back});
    };
    if (only == "all" || only == "move") {
        sides.push_back({"move (recover_threads, record_origins)", recovered(false, first->threads_recovered), false});
        floors(false);
    }
    if (only == "all" || only == "back") {
        sides.push_back({"way back (recover_threads, move_back)", recovered(true, first->session_files_updated), true});
        if (only == "all") floors(true);
    }
    for (int r = 0; r < rounds; ++r) {
        for (std::size_t i = 0; i < sides.size(); ++i) {
            Timed& side = sides[(i + static_cast<std::size_t>(r)) % sides.size()];
            if (!copy_home(side.on_moved ? moved : master, work)) return 1;
            const fs::path home = fs::canonical(work);
            ::sync();
            settle();
            const double cpu = bench::process_cpu_seconds(), user = user_seconds(), wall = wall_now();
            const bool ok = side.run(home);
            side.wall.push_back(wall_now() - wall);
            side.cpu.push_back(bench::process_cpu_seconds() - cpu);
            side.user.push_back(user_seconds() - user);
            std::printf("side %s wall %.4f cpu %.4f user %.4f%s\n", side.name.c_str(), side.wall.back(), side.cpu.back(),
                        side.user.back(), ok ? "" : " (FAILED)");
            if (!ok) return 1;
        }
    }
    std::printf("%d threads, %d rounds, medians:\n", count, rounds);
    for (const Timed& side : sides)
        std::printf("  %-44s wall %.3f s, CPU %.3f s (%.0f us CPU, %.0f us user a thread)\n", side.name.c_str(),
                    median(side.wall), median(side.cpu), 1e6 * median(side.cpu) / count, 1e6 * median(side.user) / count);
    for (std::size_t i = 0; i + 2 < sides.size(); i += 3)
        for (std::size_t f : {i + 1, i + 2})
            std::printf("  %s / %s: wall %.2fx, CPU %.2fx (target at most 2x)\n", sides[i].name.c_str(),
                        sides[f].name.c_str(), median(sides[i].wall) / median(sides[f].wall),
                        median(sides[i].cpu) / median(sides[f].cpu));
    fs::remove_all(root);
    return 0;
}
