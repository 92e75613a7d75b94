/*
 * Keeps the quick-check state of the lines in one JSON file, always loading and saving it whole.
 * update_lines_state runs load, change and save under one process-wide mutex; the load and save
 * functions take no lock themselves, so a caller pairing them has to hold lock_line_stores across
 * both.
 */
#include "lines/lines_store.hpp"

#include "core/atomic.hpp"
#include "core/paths.hpp"

namespace kavex::lines {

std::filesystem::path lines_state_path() { return data_dir() / "lines.json"; }

Result<LinesState> load_lines_state() {
    auto bytes = TRY(read_optional_file(lines_state_path()));
    if (!bytes) return LinesState{};
    auto state = json::parse_text<LinesState>(*bytes);
    // A damaged file reads as empty; the next save replaces it.
    if (!state) return LinesState{};
    return std::move(*state);
}

void record_probe_result(LinesState& state, ProbeResult result) {
    // Taken before the move below, which may leave line_id empty.
    auto& history = state.lines[result.line_id].history;
    history.push_back(std::move(result));
    if (history.size() > kQuickCheckHistory)
        history.erase(history.begin(), history.end() - static_cast<std::ptrdiff_t>(kQuickCheckHistory));
}

Status save_lines_state(const LinesState& state) {
    auto text = json::to_pretty(state);
    if (!text) return fail(internal_error(text.error().display()));
    return atomic_write(lines_state_path(), *text, false);
}

// The mutex is not recursive: change in update_lines_state runs while it is held and must not lock
// it again.
std::unique_lock<std::mutex> lock_line_stores() {
    static std::mutex mutex;
    return std::unique_lock(mutex);
}

Result<LinesState> update_lines_state(const std::function<void(LinesState&)>& change) {
    auto held = lock_line_stores();
    LinesState state = TRY(load_lines_state());
    change(state);
    TRY(save_lines_state(state));
    return state;
}

}  // namespace kavex::lines
