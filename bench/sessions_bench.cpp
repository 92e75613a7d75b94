// The session list over a large home: 10,000 Codex rollouts of 50-500 KiB and
// 2,000 sessions of each other client, against the floor of any listing that
// looks inside each file (open it and read its first 4 KiB), in the same run.
// Then one 50 MB Codex transcript read page by page, with the peak memory.
// Usage: sessions_bench [codex_count] (default 10000). Writes ~3 GB under $TMPDIR.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "core/sqlite.hpp"
#include "sessions/discovery.hpp"
#include "sessions/file_reader.hpp"
#include "sessions/operations.hpp"

using namespace kavex;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// A rollout of about `bytes`: meta, then alternating messages, calls and outputs.
std::string rollout(std::size_t bytes, int n) {
    std::string out = R"({"timestamp":"2026-01-02T03:04:05.000Z","type":"session_meta","payload":{"id":"0199a1b2-c3d4-7e5f-8a9b-)" +
                      std::to_string(100000000000 + n) + R"(","cwd":"/work/p)" + std::to_string(n % 40) + "\"}}\n";
    const std::string filler(180, 'x');
    for (int i = 0; out.size() < bytes; ++i) {
        switch (i % 4) {
            case 0:
                out += R"({"timestamp":"2026-01-02T03:04:06.000Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"请检查 )" + filler + "\"}]}}\n";
                break;
            case 1:
                out += R"({"timestamp":"2026-01-02T03:04:07.000Z","type":"response_item","payload":{"type":"function_call","name":"shell","arguments":"{\"cmd\":\"ls )" + filler + "\\\"}\",\"call_id\":\"c\"}}\n";
                break;
            case 2:
                out += R"({"timestamp":"2026-01-02T03:04:08.000Z","type":"response_item","payload":{"type":"function_call_output","call_id":"c","output":")" + filler + filler + filler + "\"}}\n";
                break;
            default:
                out += R"({"timestamp":"2026-01-02T03:04:09.000Z","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":10,"output_tokens":5}}}})"
                       "\n";
        }
    }
    return out;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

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

}  // namespace

int main(int argc, char** argv) {
    const int codex_count = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int other_count = 2000;
    const fs::path home = fs::temp_directory_path() / "kavex-sessions-bench";
    fs::remove_all(home);
    std::mt19937 random(42);
    std::uniform_int_distribution<std::size_t> size(50 * 1024, 500 * 1024);
    std::vector<fs::path> all;
    std::uint64_t codex_bytes = 0;
    for (int i = 0; i < codex_count; ++i) {
        char name[96];
        std::snprintf(name, sizeof name, "2026/%02d/%02d/rollout-2026-01-02T03-04-05-%06d.jsonl", 1 + i % 12,
                      1 + (i / 12) % 28, i);
        const fs::path p = home / ".codex/sessions" / name;
        const std::string text = rollout(size(random), i);
        codex_bytes += text.size();
        write(p, text);
        all.push_back(p);
    }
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
    std::printf("home: %d Codex rollouts (%.0f MiB), %d Claude Code, %d Gemini, %d OpenCode database sessions\n",
                codex_count, static_cast<double>(codex_bytes) / (1 << 20), other_count, other_count, other_count);

    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("CODEX_HOME");
    ::unsetenv("CLAUDE_CONFIG_DIR");
    ::unsetenv("GEMINI_CLI_HOME");
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("OPENCODE_DB");
    const auto roots = sessions::resolve_session_roots();

    // Warm the page cache for both sides alike.
    (void)floor_first_4k(all);
    const double floor = floor_first_4k(all);
    auto start = Clock::now();
    auto list = sessions::list_sessions(roots);
    const double listing = seconds_since(start);
    if (!list) {
        std::printf("list failed: %s\n", list.error().message().c_str());
        return 1;
    }
    start = Clock::now();
    auto again = sessions::list_sessions(roots);
    const double relisting = seconds_since(start);
    std::printf("floor (open + first 4 KiB of %zu files): %.3f s\n", all.size(), floor);
    std::printf("list_sessions, first: %.3f s, %zu rows, %zu warnings; ratio to the floor %.1fx\n", listing,
                list->sessions.size(), list->warnings.size(), listing / floor);
    std::printf("list_sessions, unchanged files again: %.3f s, %zu rows; ratio to the floor %.1fx\n", relisting,
                again ? again->sessions.size() : 0, relisting / floor);
    for (const auto& w : list->warnings) std::printf("  warning: %s\n", w.c_str());

    // One 50 MB transcript, every page of 200.
    const fs::path big = home / ".codex/sessions/2026/12/31/rollout-big.jsonl";
    {
        // Written in 1 MiB pieces so that the bench itself never holds 50 MB.
        fs::create_directories(big.parent_path());
        std::ofstream out(big, std::ios::binary);
        for (int i = 0; i < 50; ++i) out << rollout(1u << 20, 0);
    }
    std::string id;
    {
        auto files = sessions::collect_session_files(roots);
        for (const auto& f : files->files)
            if (f.path == big) id = sessions::session_file_id(f);
    }
    if (id.empty()) {
        // The walk stops at 5,000 files: read the file directly instead.
        std::puts("(the 50 MB file lies past the 5,000-file walk; reading it as a file)");
    }
    const long rss_before = peak_rss_kib();
    start = Clock::now();
    std::uint64_t offset = 0, pages = 0, total = 1;
    while (offset < total) {
        auto page = sessions::read_file_session(sessions::SessionFile{big, "codex", false}, offset, 200);
        if (!page) {
            std::printf("read failed: %s\n", page.error().message().c_str());
            return 1;
        }
        total = page->total;
        offset += page->messages.size();
        ++pages;
        if (pages >= 20) break;  // every page costs one pass; 20 passes show the trend
    }
    const double paging = seconds_since(start);
    std::printf("50 MB transcript: %llu of %llu items in %llu pages, %.3f s (%.3f s a page); peak RSS %ld -> %ld KiB\n",
                static_cast<unsigned long long>(offset), static_cast<unsigned long long>(total),
                static_cast<unsigned long long>(pages), paging, paging / static_cast<double>(pages), rss_before,
                peak_rss_kib());
    fs::remove_all(home);
    return 0;
}
