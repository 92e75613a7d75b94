// The chat history scan over a large home: 10,000 Codex rollouts of 50-500
// KiB (the head Codex CLI 0.177.3 wrote, then turns of calls, outputs and
// messages; one in a hundred carries a misfiled notification), against the
// floor of any scan that looks at every byte: reading every file once, in
// the same run with the same warm page cache. The scan reads each file twice
// (content and digest in one pass, then the digest again to prove the file
// held still) and parses every line, so it cannot reach the floor.
// Usage: chat_repair_bench [count] (default 10000). Writes ~2.7 GB under $TMPDIR.
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/digest.hpp"
#include "repair/chat_scan.hpp"
#include "codex_template.hpp"

using namespace kavex;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using bench::kTemplate;
using bench::kTemplateId;

std::string head_of_template() {
    std::ifstream in(kTemplate, std::ios::binary);
    std::string out, line;
    for (int i = 0; i < 7 && std::getline(in, line); ++i) out += line + "\n";
    return out;
}

std::string rollout(const std::string& head, std::size_t bytes, const std::string& id, bool notification,
                    std::mt19937& random) {
    std::string out = head;
    for (std::size_t at = out.find(kTemplateId); at != std::string::npos; at = out.find(kTemplateId, at + id.size()))
        out.replace(at, kTemplateId.size(), id);
    std::uniform_int_distribution<std::size_t> output(200, 6000);
    const std::string ts = R"({"timestamp":"2026-12-18T04:17:54.000Z","type":"response_item","payload":)";
    int turn = 0;
    while (out.size() < bytes) {
        const std::string call = "call_" + std::to_string(turn++);
        out += ts + R"({"type":"message","role":"user","content":[{"type":"input_text","text":"列出文件"}]}})" "\n";
        out += ts + R"({"type":"function_call","name":"exec_command","arguments":"{\"cmd\":\"ls\"}","call_id":")" + call +
               "\"}}\n";
        out += ts + R"({"type":"function_call_output","call_id":")" + call + R"(","output":")" +
               std::string(output(random), 'o') + "\"}}\n";
        out += R"({"type":"event_msg","payload":{"type":"task_complete"}})" "\n";
    }
    if (notification)
        out += ts + R"({"type":"function_call_output","name":"send_message_to_thread","namespace":"codex_app","id":")" +
               std::string(160, 'x') + R"(","output":"<codex_delegation>done</codex_delegation>"}})" "\n";
    return out;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The least any scan that keeps the file's digest must do: read every file
// once and hash it twice (content pass and the stability pass).
double read_and_hash_twice(const std::vector<fs::path>& files) {
    const auto start = Clock::now();
    std::vector<char> buffer(1 << 16);
    std::string digests;
    for (const auto& f : files) {
        Sha256 first, second;
        std::ifstream in(f, std::ios::binary);
        while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
            first.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
            second.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
        }
        digests += encode_hex(first.finish());
        digests += encode_hex(second.finish());
    }
    if (digests.empty()) std::puts("(nothing read)");
    return seconds_since(start);
}

double read_every_file(const std::vector<fs::path>& files) {
    const auto start = Clock::now();
    std::vector<char> buffer(1 << 16);
    std::size_t sum = 0;
    for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0)
            sum += static_cast<std::size_t>(in.gcount());
    }
    if (sum == 0) std::puts("(nothing read)");
    return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
    const std::string head = head_of_template();
    if (head.empty()) {
        std::printf("template rollout missing: %s\n", kTemplate.c_str());
        return 1;
    }
    const fs::path home = fs::temp_directory_path() / "kavex-chat-repair-bench";
    fs::remove_all(home);
    std::mt19937 random(42);
    std::uniform_int_distribution<std::size_t> size(50 * 1024, 500 * 1024);
    std::vector<fs::path> files;
    std::uint64_t bytes = 0;
    for (int i = 0; i < count; ++i) {
        char id[40];
        std::snprintf(id, sizeof id, "01a2875e-e681-7a70-9535-%012d", i);
        const fs::path p = home / "sessions" / "2026" / std::to_string(1 + i % 12) /
                           ("rollout-2026-12-18T04-17-53-" + std::string(id) + ".jsonl");
        fs::create_directories(p.parent_path());
        const std::string text = rollout(head, size(random), id, i % 100 == 0, random);
        std::ofstream(p, std::ios::binary) << text;
        bytes += text.size();
        files.push_back(p);
    }
    std::printf("home: %d rollouts, %.0f MiB\n", count, static_cast<double>(bytes) / (1 << 20));

    (void)read_every_file(files);  // the page cache warm for both sides
    const double floor = read_every_file(files);
    const double hashed = read_and_hash_twice(files);
    const std::clock_t cpu = std::clock();
    auto start = Clock::now();
    auto report = repair::scan_chat_histories(home, "morvane");
    const double scan = seconds_since(start);
    const double scan_cpu = static_cast<double>(std::clock() - cpu) / CLOCKS_PER_SEC;
    if (!report) {
        std::printf("scan failed: %s\n", report.error().message().c_str());
        return 1;
    }
    std::size_t edits = 0;
    for (const auto& f : report->files) edits += f.edits.size();
    std::printf("read every file once: %.3f s (%.0f MiB/s)\n", floor, static_cast<double>(bytes) / (1 << 20) / floor);
    std::printf("read and SHA-256 twice: %.3f s; %.2fx the floor\n", hashed, hashed / floor);
    std::printf("scan_chat_histories: %.3f s (%.3f s CPU), %zu files, %zu findings, %zu planned edits; %.2fx the floor, "
                "%.2fx read and hash twice\n",
                scan, scan_cpu, report->files.size(), report->issues.size(), edits, scan / floor, scan / hashed);
    fs::remove_all(home);
    return 0;
}
