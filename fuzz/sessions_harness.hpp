#pragma once
// The session file fuzz harness: the bytes become one Codex rollout, Claude
// Code transcript or Gemini CLI session (by the first byte) in a client home
// of its own, which is then listed, read page by page and exported as the
// session commands do. Nothing may crash, and every failure is a clear error.
// The high bits of the first byte, when set, hold back all lines after that
// many: they are appended after the first listing, and the list a new start
// makes from the summary cache must equal the list of a full read.

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "core/json/codec.hpp"
#include "fuzz/fuzz_input.hpp"
#include "fuzz/scratch_home.hpp"
#include "sessions/file_reader.hpp"
#include "sessions/operations.hpp"

namespace kavex::fuzz {

// A fresh folder per input, under /dev/shm where there is one.
inline std::filesystem::path sessions_fuzz_home() {
    static InputFolders folders("sessions");
    return folders.next();
}

inline bool sessions_one_input(std::string_view bytes) {
    namespace fs = std::filesystem;
    InputCursor in(bytes);
    const std::uint8_t choice = in.byte();
    const std::uint64_t offset = in.byte() % 8;
    const std::uint64_t limit = in.byte() % 8;
    const std::string_view content = in.rest();

    // The lines written first, the rest appended later.
    std::size_t first = content.size();
    if (const unsigned held = choice >> 4; held > 0) {
        std::size_t at = 0;
        for (unsigned n = 0; n < held && at != std::string_view::npos; ++n) {
            at = content.find('\n', at);
            if (at != std::string_view::npos) ++at;
        }
        if (at != std::string_view::npos) first = at;
    }

    const fs::path home = sessions_fuzz_home();
    sessions::SessionRoots roots;
    roots.codex_home = home / "codex";
    roots.claude_dir = home / "claude";
    roots.gemini_home = home / "gemini";
    fs::path file;
    switch (choice % 4) {
        case 0: file = roots.codex_home / "sessions/2026/01/02/rollout-2026-01-02T03-04-05-a.jsonl"; break;
        case 1: file = roots.codex_home / "archived_sessions/rollout-2026-01-02T03-04-05-b.jsonl"; break;
        case 2: file = roots.claude_dir / "projects/-work-app/1b4e28ba-2fa1-11d2-883f-0016d3cca427.jsonl"; break;
        default: file = *roots.gemini_home / ((choice & 4) ? "tmp/abc/chats/session-1.json" : "tmp/abc/chats/s.jsonl"); break;
    }
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary).write(content.data(), static_cast<std::streamsize>(first));

    bool ok = true;
    sessions::SessionRoots cached = roots;
    cached.summary_cache = home / "data/session-summaries.bin";
    sessions::forget_session_summaries();
    auto list = sessions::list_sessions(cached);
    if (list) {
        for (const auto& row : list->sessions) {
            auto detail = sessions::read_session(roots, row.id, offset, limit);
            if (!detail && detail.error().message().empty()) ok = false;
            (void)sessions::export_session_markdown(roots, row.id);
        }
    }
    if (first < content.size())
        std::ofstream(file, std::ios::binary | std::ios::app)
            .write(content.data() + first, static_cast<std::streamsize>(content.size() - first));
    sessions::forget_session_summaries();
    auto restarted = sessions::list_sessions(cached);
    sessions::forget_session_summaries();
    auto read = sessions::list_sessions(roots);
    if (restarted.has_value() != read.has_value() ||
        (read && json::to_compact(*restarted).value_or("") != json::to_compact(*read).value_or("")))
        ok = false;
    (void)sessions::parse_gemini_document(content);
    (void)sessions::gemini_log_damaged(content);
    std::error_code ec;
    fs::remove_all(home, ec);
    return ok;
}

}  // namespace kavex::fuzz
