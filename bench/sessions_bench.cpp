// The session list over a large home: 10,000 Codex rollouts of 50-500 KiB,
// made from one that Codex CLI 0.177.3 wrote (its head, then turns with
// reasoning, tool calls and outputs), with Codex's threads index, plus 2,000
// sessions of each other client; against the floor of any listing that looks
// inside each file (open it and read its first 4 KiB), in the same run.
// The listing a freshly started program makes is measured in child processes
// of this one, alternately without the summary cache file (every listed
// rollout read, the file written) and with it (the start after that), each
// beside the floor measured in the same child.
// Then one 50 MB Codex transcript: a Markdown export against one plain read
// of the file, and reading it page by page, with the peak memory.
// Usage: sessions_bench [codex_count] (default 10000). Writes ~3 GB under $TMPDIR;
// with KAVEX_BENCH_KEEP set the home stays, and a later run with it set again
// reuses it; KAVEX_BENCH_LIST_ONLY stops after the Codex listings (a profile of them);
// KAVEX_BENCH_ROUNDS sets how many starts of each kind (default 5).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "codex_template.hpp"
#include "core/sqlite.hpp"
#include "sessions/discovery.hpp"
#include "sessions/file_reader.hpp"
#include "sessions/operations.hpp"

using namespace kavex;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using bench::kTemplate;
using bench::kTemplateId;
using bench::replace_all;
using bench::template_lines;

void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}


// A rollout of about `bytes`: the real head (meta, instructions, context),
// then turns of the real shape with a reasoning record, a tool call and its
// output added to each.
std::string rollout(const std::vector<std::string>& lines, std::size_t bytes, const std::string& id,
                    std::mt19937& random) {
    std::string out;
    for (std::size_t i = 0; i < 7 && i < lines.size(); ++i) out += lines[i];
    std::uniform_int_distribution<std::size_t> output_size(200, 6000);
    const std::string ts = R"({"timestamp":"2026-12-18T04:17:54.000Z","ordinal":20,)";
    while (out.size() < bytes) {
        out += lines[7];  // the user's message
        out += lines[8];
        out += ts + R"("type":"response_item","payload":{"type":"reasoning","id":"rs_1","summary":[],"content":null,"encrypted_content":")" +
               std::string(1200, 'E') + "\"}}\n";
        out += ts + R"("type":"response_item","payload":{"type":"function_call","id":"fc_1","name":"exec_command","arguments":"{\"cmd\":\"ls -la\"}","call_id":"call_1"}})" "\n";
        out += ts + R"("type":"event_msg","payload":{"type":"exec_command_end","call_id":"call_1","aggregated_output":")" +
               std::string(output_size(random), 'o') + "\"}}\n";
        out += ts + R"("type":"response_item","payload":{"type":"function_call_output","call_id":"call_1","output":")" +
               std::string(output_size(random), 'o') + "\"}}\n";
        for (std::size_t i = 9; i < lines.size(); ++i) out += lines[i];
    }
    replace_all(out, kTemplateId, id);
    return out;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// CPU time of the whole process (every thread), which a loaded machine
// shifts less than the wall time of work spread over threads.
double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

long peak_rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

double floor_first_4k(const std::vector<fs::path>& files) {
    auto start = Clock::now();
    std::vector<char> buffer(4096);
    std::size_t sum = 0;
    for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        in.read(buffer.data(), 4096);
        sum += static_cast<std::size_t>(in.gcount());
    }
    if (sum == 0) std::puts("(nothing read)");
    return seconds_since(start);
}

double whole_read(const fs::path& file) {
    auto start = Clock::now();
    std::ifstream in(file, std::ios::binary);
    std::vector<char> buffer(1 << 20);
    std::size_t sum = 0;
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0)
        sum += static_cast<std::size_t>(in.gcount());
    if (sum == 0) std::puts("(nothing read)");
    return seconds_since(start);
}

fs::path rollout_path(const fs::path& home, int i, std::string* id_out = nullptr) {
    char id[40], name[128];
    std::snprintf(id, sizeof id, "01a2875e-e681-7a70-9535-%012d", i);
    std::snprintf(name, sizeof name, "2026/%02d/%02d/rollout-2026-%02d-%02dT04-17-53-%s.jsonl", 1 + i % 12,
                  1 + (i / 12) % 28, 1 + i % 12, 1 + (i / 12) % 28, id);
    if (id_out) *id_out = id;
    return home / ".codex/sessions" / name;
}

void point_at(const fs::path& home) {
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("KAVEX_DATA_DIR", (home / "kavex-data").c_str(), 1);
    ::unsetenv("CODEX_HOME");
    ::unsetenv("CLAUDE_CONFIG_DIR");
    ::unsetenv("GEMINI_CLI_HOME");
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("OPENCODE_DB");
}

// One start of the program: the floor, its first listing, the floor again
// (the floor's mean is the anchor). "fresh" removes the cache file first,
// "none" lists without one (as before there was one).
enum class Kind { fresh, cached, none };
constexpr const char* kKindNames[] = {"fresh", "cached", "none"};

int child_listing(const fs::path& home, int codex_count, Kind kind) {
    point_at(home);
    std::vector<fs::path> codex;
    for (int i = 0; i < codex_count; ++i) codex.push_back(rollout_path(home, i));
    auto roots = sessions::resolve_session_roots();
    if (kind == Kind::fresh && roots.summary_cache) fs::remove(*roots.summary_cache);
    if (kind == Kind::none) roots.summary_cache.reset();
    (void)floor_first_4k(codex);
    double cpu = process_cpu_seconds();
    const double before = floor_first_4k(codex);
    const double floor_cpu = process_cpu_seconds() - cpu;
    cpu = process_cpu_seconds();
    const auto start = Clock::now();
    auto list = sessions::list_sessions(roots);
    const double listing = seconds_since(start);
    const double listing_cpu = process_cpu_seconds() - cpu;
    const double after = floor_first_4k(codex);
    if (!list) {
        std::printf("list failed: %s\n", list.error().message().c_str());
        return 1;
    }
    std::printf("RESULT %.6f %.6f %.6f %.6f %zu\n", listing, (before + after) / 2, listing_cpu, floor_cpu,
                list->sessions.size());
    return 0;
}

struct Start {
    double listing = 0, floor = 0, cpu = 0, floor_cpu = 0;
    std::size_t rows = 0;
};

std::optional<Start> run_child(const char* self, int codex_count, Kind kind) {
    const std::string command = std::string("KAVEX_BENCH_CHILD=") + kKindNames[static_cast<int>(kind)] + " '" + self +
                                "' " + std::to_string(codex_count);
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    char line[512];
    std::optional<Start> out;
    while (std::fgets(line, sizeof line, pipe)) {
        Start s;
        if (std::sscanf(line, "RESULT %lf %lf %lf %lf %zu", &s.listing, &s.floor, &s.cpu, &s.floor_cpu, &s.rows) == 5)
            out = s;
        else std::fputs(line, stdout);
    }
    if (::pclose(pipe) != 0) return std::nullopt;
    return out;
}

void report_starts(const char* what, std::vector<Start> starts) {
    if (starts.empty()) return;
    std::vector<double> ratios, cpu_ratios;
    double listing = 0, floor = 0;
    for (const auto& s : starts) {
        ratios.push_back(s.listing / s.floor);
        cpu_ratios.push_back(s.cpu / s.floor_cpu);
        listing += s.listing;
        floor += s.floor;
    }
    std::sort(ratios.begin(), ratios.end());
    std::sort(cpu_ratios.begin(), cpu_ratios.end());
    const auto n = static_cast<double>(starts.size());
    std::printf("%s: %zu starts, listing %.3f s (mean), floor %.3f s (mean), %zu rows; ratio median %.2fx "
                "(spread %.2f-%.2fx); CPU time of all threads vs the floor's median %.2fx (%.2f-%.2fx)\n",
                what, starts.size(), listing / n, floor / n, starts.front().rows, ratios[ratios.size() / 2],
                ratios.front(), ratios.back(), cpu_ratios[cpu_ratios.size() / 2], cpu_ratios.front(),
                cpu_ratios.back());
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* child = std::getenv("KAVEX_BENCH_CHILD")) {
        const fs::path home = fs::temp_directory_path() / "kavex-sessions-bench";
        Kind kind = Kind::cached;
        for (int k = 0; k < 3; ++k)
            if (std::strcmp(child, kKindNames[k]) == 0) kind = static_cast<Kind>(k);
        return child_listing(home, argc > 1 ? std::atoi(argv[1]) : 10000, kind);
    }
    const int codex_count = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int other_count = 2000;
    const auto lines = template_lines();
    if (lines.size() < 14) {
        std::printf("template rollout missing: %s\n", kTemplate.c_str());
        return 1;
    }
    const fs::path home = fs::temp_directory_path() / "kavex-sessions-bench";
    const bool reuse = std::getenv("KAVEX_BENCH_KEEP") && fs::exists(home / ".codex/complete");
    if (!reuse) fs::remove_all(home);
    // What a reused home kept beyond the rollouts is made again below.
    for (const char* other : {".claude", ".gemini", ".local", ".codex/sessions/2026/12/31", "kavex-data"})
        fs::remove_all(home / other);
    std::mt19937 random(42);
    std::uniform_int_distribution<std::size_t> size(50 * 1024, 500 * 1024);
    std::vector<fs::path> all, codex;
    std::uint64_t codex_bytes = 0;
    {
        const fs::path db_path = home / ".codex/state_5.sqlite";
        fs::create_directories(db_path.parent_path());
        auto db = sqlite::Database::open(db_path, {.write = true, .create = true});
        if (reuse) {
            for (int i = 0; i < codex_count; ++i) {
                codex.push_back(rollout_path(home, i));
                all.push_back(codex.back());
                codex_bytes += fs::file_size(codex.back());
            }
        } else if (!db || !db->exec("PRAGMA journal_mode=WAL; CREATE TABLE threads(id TEXT PRIMARY KEY, rollout_path TEXT NOT NULL,"
                             " title TEXT NOT NULL, archived INTEGER NOT NULL DEFAULT 0, archived_at INTEGER,"
                             " updated_at INTEGER NOT NULL DEFAULT 0, updated_at_ms INTEGER); BEGIN")) {
            std::puts("index setup failed");
            return 1;
        }
        auto insert = db->prepare("INSERT INTO threads(id,rollout_path,title) VALUES(?1,?2,?3)");
        for (int i = 0; !reuse && i < codex_count; ++i) {
            std::string id;
            const fs::path p = rollout_path(home, i, &id);
            const std::string text = rollout(lines, size(random), id, random);
            codex_bytes += text.size();
            write(p, text);
            all.push_back(p);
            codex.push_back(p);
            const std::string title = "列出这个文件夹中的文件 " + std::to_string(i);
            if (!insert || !insert->bind(1, std::string_view(id)) || !insert->bind(2, p.native()) ||
                !insert->bind(3, title) || !insert->step()) {
                std::puts("index insert failed");
                return 1;
            }
            insert->reset();
        }
        if (!reuse && !db->exec("COMMIT")) return 1;
        if (!reuse) std::ofstream(home / ".codex/complete") << "";
    }
    std::printf("home: %d Codex rollouts (%.0f MiB) with their threads index\n", codex_count,
                static_cast<double>(codex_bytes) / (1 << 20));

    point_at(home);
    const auto roots = sessions::resolve_session_roots();

    // Warm the page cache for both sides alike: the listing reads the newest
    // 5,000 files whole (the last ones written), the floor the head of each.
    const std::vector<fs::path> listed(codex.end() - std::min<std::ptrdiff_t>(5000, std::ssize(codex)), codex.end());
    for (const auto& f : listed) (void)whole_read(f);
    (void)floor_first_4k(codex);
    double cpu = process_cpu_seconds();
    const double floor_codex = floor_first_4k(codex);
    const double floor_cpu = process_cpu_seconds() - cpu;
    auto start = Clock::now();
    cpu = process_cpu_seconds();
    auto list = sessions::list_sessions(roots);
    const double listing = seconds_since(start);
    const double listing_cpu = process_cpu_seconds() - cpu;
    if (!list) {
        std::printf("list failed: %s\n", list.error().message().c_str());
        return 1;
    }
    start = Clock::now();
    auto again = sessions::list_sessions(roots);
    const double relisting = seconds_since(start);
    std::size_t titled = 0;
    for (const auto& r : list->sessions) titled += r.title.starts_with("列出这个文件夹中的文件");
    std::printf("floor (open + first 4 KiB of each of the %zu Codex rollouts): %.3f s\n", codex.size(), floor_codex);
    std::printf("list_sessions, first (no cache file yet): %.3f s, %zu rows (%zu titled from the index), %zu warnings; %.2fx the floor\n",
                listing, list->sessions.size(), titled, list->warnings.size(), listing / floor_codex);
    std::printf("  CPU time of all threads: floor %.3f s, first listing %.3f s (%.2fx)\n", floor_cpu, listing_cpu,
                listing_cpu / floor_cpu);
    std::printf("list_sessions, unchanged files again: %.3f s, %zu rows; %.2fx the floor\n", relisting,
                again ? again->sessions.size() : 0, relisting / floor_codex);
    // The program started afresh, alternately without and with its cache file.
    {
        const char* rounds_text = std::getenv("KAVEX_BENCH_ROUNDS");
        const int rounds = rounds_text ? std::max(1, std::atoi(rounds_text)) : 5;
        std::vector<Start> fresh, cached, none;
        for (int r = 0; r < rounds; ++r) {
            auto a = run_child(argv[0], codex_count, Kind::fresh);
            auto b = run_child(argv[0], codex_count, Kind::cached);
            auto c = run_child(argv[0], codex_count, Kind::none);
            if (!a || !b || !c) {
                std::puts("a listing child failed");
                return 1;
            }
            fresh.push_back(*a);
            cached.push_back(*b);
            none.push_back(*c);
        }
        report_starts("started without the cache file (reads the listed rollouts, writes the file)", fresh);
        report_starts("started with the cache file", cached);
        report_starts("started with no cache file in use (reads the listed rollouts, writes nothing)", none);
        // Codex went on with some sessions: each start follows a record
        // appended to 500 of the listed rollouts, whose tails alone are read.
        std::vector<Start> grown;
        const std::string record =
            R"({"timestamp":"2026-12-18T04:18:00.000Z","type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"好的。"}]}})"
            "\n";
        for (int r = 0; r < rounds; ++r) {
            for (std::size_t i = 0; i < 500 && i < listed.size(); ++i)
                std::ofstream(listed[(static_cast<std::size_t>(r) * 500 + i) % listed.size()],
                              std::ios::binary | std::ios::app)
                    << record;
            auto a = run_child(argv[0], codex_count, Kind::cached);
            if (!a) {
                std::puts("a listing child failed");
                return 1;
            }
            grown.push_back(*a);
        }
        report_starts("started with the cache file after a record was appended to 500 listed rollouts", grown);
    }
    // Beside it, what touching every byte the list reads costs one thread.
    start = Clock::now();
    for (const auto& f : listed) (void)whole_read(f);
    const double every_byte = seconds_since(start);
    std::printf("open + read every byte of the %zu listed rollouts, one thread: %.3f s (%.2fx the floor)\n",
                listed.size(), every_byte, every_byte / floor_codex);
    for (std::size_t i = 0; i < list->warnings.size() && i < 5; ++i)
        std::printf("  warning: %s\n", list->warnings[i].c_str());

    if (std::getenv("KAVEX_BENCH_LIST_ONLY")) return 0;  // a profile of the listing alone

    // The same home with the other clients' sessions beside it.
    for (int i = 0; i < other_count; ++i) {
        const std::string n = std::to_string(i);
        const fs::path claude = home / ".claude/projects/p" / ("s" + n + ".jsonl");
        write(claude, R"({"type":"user","sessionId":"5f0e9a3c-1b2d-4c6e-8f70-)" + std::to_string(100000000000 + i) +
                          R"(","cwd":"/w","message":{"role":"user","content":"你好 )" + n + "\"}}\n" +
                          R"({"type":"assistant","message":{"id":"m","role":"assistant","content":[{"type":"text","text":"在"}],"usage":{"input_tokens":1,"output_tokens":1}}})" "\n");
        all.push_back(claude);
        const fs::path gemini = home / ".gemini/tmp/h/chats" / ("session-" + n + ".json");
        write(gemini, R"({"sessionId":"g)" + n + R"(","messages":[{"id":"1","type":"user","content":"列出 )" + n +
                          R"("},{"id":"2","type":"gemini","content":"好"}]})");
        all.push_back(gemini);
    }
    {
        const fs::path db_path = home / ".local/share/opencode/opencode.db";
        fs::create_directories(db_path.parent_path());
        fs::remove(db_path);
        auto db = sqlite::Database::open(db_path, {.write = true, .create = true});
        if (!db || !db->exec("CREATE TABLE session_v2(id TEXT, title TEXT, directory TEXT, time_updated INTEGER);"
                             "CREATE TABLE session_message(id TEXT, session_id TEXT, type TEXT, time_created INTEGER,"
                             " time_updated INTEGER, seq INTEGER, data TEXT);"
                             "CREATE INDEX m_s ON session_message(session_id);"
                             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<2000) "
                             "INSERT INTO session_v2 SELECT 'ses_'||i,'t'||i,'/d',1714552215000+i FROM n;"
                             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<4000) "
                             "INSERT INTO session_message SELECT 'm'||i,'ses_'||(1+i%2000),'user',1,1,i,'{\"text\":\"hi\"}' FROM n;")) {
            std::puts("database setup failed");
            return 1;
        }
    }
    (void)floor_first_4k(all);
    const double floor_all = floor_first_4k(all);
    start = Clock::now();
    auto mixed = sessions::list_sessions(roots);
    const double mixed_listing = seconds_since(start);
    std::printf("with %d Claude Code, %d Gemini and %d OpenCode sessions: floor of all %zu files %.3f s; list_sessions "
                "%.3f s, %zu rows; %.2fx that floor\n",
                other_count, other_count, other_count, all.size(), floor_all, mixed_listing,
                mixed ? mixed->sessions.size() : 0, mixed_listing / floor_all);

    // One 50 MB transcript: exported in one pass, then read page by page.
    const fs::path big = home / ".codex/sessions/2026/12/31/rollout-2026-12-31T04-17-53-01a2875e-e681-7a70-9535-999999999999.jsonl";
    {
        fs::create_directories(big.parent_path());
        std::ofstream out(big, std::ios::binary);
        for (int i = 0; i < 50; ++i) out << rollout(lines, 1u << 20, "01a2875e-e681-7a70-9535-999999999999", random);
    }
    std::string id;
    {
        auto files = sessions::collect_session_files(roots);
        for (const auto& f : files->files)
            if (f.path == big) id = sessions::session_file_id(f);
    }
    (void)whole_read(big);
    const double plain = whole_read(big);
    double one_pass = 1;
    if (!id.empty()) {
        start = Clock::now();
        auto markdown = sessions::export_session_markdown(roots, id);
        const double exporting = seconds_since(start);
        std::printf("50 MB transcript: Markdown export %.3f s (%s, %.1f MiB); one plain read of the file %.3f s\n",
                    exporting, markdown ? "ok" : markdown.error().message().c_str(),
                    markdown ? static_cast<double>(markdown->size()) / (1 << 20) : 0.0, plain);
        start = Clock::now();
        auto one = sessions::read_file_session(sessions::SessionFile{big, "codex", false}, 0, 0);
        one_pass = seconds_since(start);
        std::printf("  one reader pass over it (the row and its counts, no page): %.3f s (%s)\n", one_pass,
                    one ? "ok" : one.error().message().c_str());
    } else {
        std::puts("(the 50 MB file is not among the listed files)");
    }
    // Read the way the page does it: the whole transcript, 200 items at a
    // time. The first page makes the one pass (and the index), the others read
    // only their own records. A transcript being read is rarely one written
    // within the last moment, which gets no index: the file is dated back.
    fs::last_write_time(big, fs::file_time_type::clock::now() - std::chrono::hours(1));
    const long rss_before = peak_rss_kib();
    start = Clock::now();
    std::uint64_t offset = 0, pages = 0, total = 1;
    double first_page = 0;
    while (offset < total) {
        auto page = sessions::read_file_session(sessions::SessionFile{big, "codex", false}, offset, 200);
        if (!page) {
            std::printf("read failed: %s\n", page.error().message().c_str());
            return 1;
        }
        if (pages == 0) first_page = seconds_since(start);
        total = page->total;
        offset += page->messages.size();
        ++pages;
        if (page->messages.empty()) break;
    }
    const double paging = seconds_since(start);
    std::printf("50 MB transcript: all %llu items in %llu pages of 200, %.3f s (first page %.3f s, then %.4f s a page), "
                "%.2fx one reader pass; peak RSS %ld -> %ld KiB\n",
                static_cast<unsigned long long>(offset), static_cast<unsigned long long>(pages), paging, first_page,
                pages > 1 ? (paging - first_page) / static_cast<double>(pages - 1) : 0.0, paging / one_pass, rss_before,
                peak_rss_kib());
    if (!std::getenv("KAVEX_BENCH_KEEP")) fs::remove_all(home);
    return 0;
}
