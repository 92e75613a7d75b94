#include "core/writer_mark.hpp"

#include <system_error>

#include "platform/file.hpp"
#include "platform/user.hpp"

namespace kavex {

namespace {

// Up to `max_digits` decimal digits at the front of `text`, and their count.
std::pair<std::uint64_t, std::size_t> leading_number(std::string_view text, std::size_t max_digits) {
    std::uint64_t n = 0;
    std::size_t digits = 0;
    for (; digits < text.size() && digits < max_digits && text[digits] >= '0' && text[digits] <= '9'; ++digits)
        n = n * 10 + static_cast<std::uint64_t>(text[digits] - '0');
    return {n, digits};
}

struct OwnMark {
    WriterMark mark;
    std::string text;
};

OwnMark read_own_mark(int pid) {
    OwnMark out;
    out.mark.pid = pid;
    out.mark.start = platform::process_start_ticks(pid);
    out.text = std::to_string(pid);
    if (out.mark.start) out.text += "." + std::to_string(*out.mark.start);
    return out;
}

const OwnMark& own_mark() {
    // A process's id and start never change, but a child forked without exec
    // inherits the parent's copy and would write under the parent's mark,
    // which the parent then takes for its own and never sweeps: a copy made
    // for another id is read again. One copy a thread, so none is shared.
    thread_local OwnMark own;
    const int pid = platform::process_id();
    if (own.mark.pid != pid) own = read_own_mark(pid);
    return own;
}

}  // namespace

const std::string& writer_mark_text() { return own_mark().text; }

std::optional<std::pair<WriterMark, std::string_view>> read_writer_mark(std::string_view text) {
    // Process ids stay below ten digits, clock ticks below twenty.
    const auto [pid, pid_digits] = leading_number(text, 9);
    if (pid_digits == 0 || pid == 0 || (pid_digits < text.size() && text[pid_digits] >= '0' && text[pid_digits] <= '9'))
        return std::nullopt;
    WriterMark mark;
    mark.pid = static_cast<int>(pid);
    std::string_view rest = text.substr(pid_digits);
    if (rest.starts_with('.')) {
        const auto [start, start_digits] = leading_number(rest.substr(1), 19);
        if (start_digits == 0) return std::nullopt;
        rest.remove_prefix(1 + start_digits);
        if (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') return std::nullopt;
        mark.start = start;
    }
    return std::pair(mark, rest);
}

bool writer_gone(const WriterMark& mark) {
    const WriterMark& own = own_mark().mark;
    if (mark.pid == own.pid && (!mark.start || mark.start == own.start)) return false;
    if (!platform::process_exists(mark.pid)) return true;
    if (!mark.start) return false;
    // Read again after the check above: a process that ended in between has no start.
    const auto start = platform::process_start_ticks(mark.pid);
    return start && *start != *mark.start;
}

std::size_t remove_dead_writers_leftovers(const std::filesystem::path& dir, const MarkOfName& mark_of,
                                          LeftoverKind kind) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir.empty() ? std::filesystem::path(".") : dir, ec);
    std::size_t removed = 0;
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().native();
        const std::optional<WriterMark> mark = mark_of(name);
        if (!mark || !writer_gone(*mark)) continue;
        auto info = platform::stat_nofollow(it->path());
        if (!info) continue;
        if (info->kind != platform::FileKind::directory) {
            if (!platform::remove_file(it->path())) ++removed;
            continue;
        }
        // remove_all takes a link inside as a link, never what it points to.
        std::error_code gone;
        if (kind == LeftoverKind::folders && std::filesystem::remove_all(it->path(), gone) > 0 && !gone) ++removed;
    }
    return removed;
}

std::expected<platform::PrivateDir, std::error_code> make_work_folder(const std::filesystem::path& parent,
                                                                      std::string_view prefix) {
    // mkdtemp's six characters follow the mark and its dash.
    constexpr std::size_t kRandomLength = 6;
    remove_dead_writers_leftovers(
        parent,
        [&](std::string_view name) -> std::optional<WriterMark> {
            if (!name.starts_with(prefix)) return std::nullopt;
            const auto read = read_writer_mark(name.substr(prefix.size()));
            if (!read || read->second.size() != 1 + kRandomLength || !read->second.starts_with('-')) return std::nullopt;
            const auto info = platform::stat_nofollow(parent / name);
            if (!info || info->kind != platform::FileKind::directory || info->owner != platform::current_user_id())
                return std::nullopt;
            return read->first;
        },
        LeftoverKind::folders);
    return platform::PrivateDir::create(parent, std::string(prefix) + writer_mark_text() + "-");
}

}  // namespace kavex
