#pragma once
// The chat repair's fuzz harnesses. The record harness takes the bytes as one
// record of a rollout behind a valid header and scans it: nothing may crash,
// and a planned repair must keep the line's length and be one JSON record
// whose payload is a user message. The head harness takes the bytes as a
// whole rollout, plain or zstd-compressed (by the first byte), and scans it:
// a report or a clear error, never a crash.

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "core/json/reader.hpp"
#include "fuzz/fuzz_input.hpp"
#include "fuzz/scratch_home.hpp"
#include "repair/chat_scan.hpp"

namespace kavex::fuzz {

// A fresh Codex home per input, under /dev/shm where there is one.
inline std::filesystem::path chat_fuzz_home() {
    static InputFolders folders("chat");
    return folders.next();
}

inline constexpr std::string_view kChatFuzzId = "01a2875e-0000-7000-8000-000000000001";

// Scans a home holding one rollout with these bytes; false when the scan broke a rule.
inline bool scan_one_rollout(std::string_view bytes, bool compressed) {
    namespace fs = std::filesystem;
    const fs::path home = chat_fuzz_home();
    const fs::path file = home / "sessions" / ("rollout-2026-01-01T00-00-00-" + std::string(kChatFuzzId) + ".jsonl" +
                                               (compressed ? ".zst" : ""));
    fs::create_directories(file.parent_path());
    {
        std::ofstream out(file, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    bool ok = true;
    auto report = repair::scan_chat_histories(home, "morvane");
    if (!report) {
        ok = !report.error().message().empty();
    } else {
        for (const auto& f : report->files) {
            for (const auto& e : f.edits) {
                auto rewritten = json::parse_json_value(e.after);
                const auto* record = rewritten ? rewritten->if_object() : nullptr;
                const auto* payload = record ? record->find("payload") : nullptr;
                const auto* object = payload ? payload->if_object() : nullptr;
                const auto* role = object ? object->find("role") : nullptr;
                ok = ok && e.after.size() == e.before.size() && e.end - e.start == e.before.size() && role &&
                     role->if_string() && *role->if_string() == "user";
            }
        }
    }
    std::error_code ec;
    fs::remove_all(home, ec);
    return ok;
}

inline bool chat_record_one_input(std::string_view bytes) {
    std::string rollout = std::string(R"({"type":"session_meta","payload":{"id":")") + std::string(kChatFuzzId) + "\"}}\n";
    rollout += bytes;
    return scan_one_rollout(rollout, false);
}

inline bool rollout_head_one_input(std::string_view bytes) {
    InputCursor in(bytes);
    const bool compressed = in.byte() % 2 == 1;
    return scan_one_rollout(in.rest(), compressed);
}

}  // namespace kavex::fuzz
