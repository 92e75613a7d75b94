#include "migrate/codex_process.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace kavex::migrate {

bool is_codex_process(const platform::ProcessEntry& process) {
    const std::string name = ascii_lower(utf8_lossy(process.name));
    static constexpr std::string_view kCodex[] = {"codex", "codex.exe", "codexapp.exe", "codex helper",
                                                  "codex helper (renderer)"};
    static constexpr std::string_view kHosts[] = {"chatgpt", "chatgpt.exe", "electron", "electron.exe"};
    if (std::find(std::begin(kCodex), std::end(kCodex), name) != std::end(kCodex)) return true;
    if (std::find(std::begin(kHosts), std::end(kHosts), name) == std::end(kHosts)) return false;
    // A generic host counts only when it runs from a Codex install; one whose
    // path is hidden from us counts too, since it may be one.
    if (!process.executable) return true;
    return ascii_lower(utf8_lossy(process.executable->native())).find("codex") != std::string::npos;
}

std::string describe_codex_process(const platform::ProcessEntry& process) {
    std::string out = utf8_lossy(process.name);
    out += " (PID ";
    append_decimal(out, process.pid);
    out += ')';
    return out;
}

std::vector<platform::ProcessEntry> system_processes() {
    auto listed = platform::list_processes();
    if (!listed) return {};
    return std::move(*listed);
}

std::vector<std::string> running_codex_processes(const ProcessLister& lister) {
    std::vector<std::string> out;
    for (const auto& process : lister())
        if (is_codex_process(process)) out.push_back(describe_codex_process(process));
    std::sort(out.begin(), out.end());
    return out;
}

Status ensure_codex_not_running(const ProcessLister& lister, std::string_view message) {
    auto running = running_codex_processes(lister);
    if (running.empty()) return {};
    json::Array list;
    for (auto& text : running) list.push_back(json::Value(std::move(text)));
    return fail(KavexError(ErrorCode::CODEX_RUNNING, std::string(message))
                    .with_param("processes", json::Value(std::move(list))));
}

}  // namespace kavex::migrate
