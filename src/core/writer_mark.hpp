#pragma once
// What a write leaves beside its target until it is done (the atomic writer's
// temporaries, the staged copies of rollouts and skills) carries in its name a
// mark of the process writing it: its id and the time it started, "PID.START"
// (the start in clock ticks since boot). A process id alone is handed out
// again, so a later process would take a dead writer's leftovers for its own
// (and never remove them) or collide with their names; the pair names one
// process only. A name found later whose mark names a process that no longer
// runs is what a killed write left: the name proves it ours and its writer
// gone, and one sweep removes it wherever the next operation or start finds it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/file.hpp"

namespace kavex {

struct WriterMark {
    int pid = 0;
    // None in the names of older releases, which carried the id alone: those
    // count as gone only once no process has the id.
    std::optional<std::uint64_t> start;
    friend bool operator==(const WriterMark&, const WriterMark&) = default;
};

// This process's mark as names carry it: "PID.START", or "PID" where the
// start time cannot be read.
const std::string& writer_mark_text();

// The mark at the front of `text` (decimal digits, then "." and digits when it
// has a start time) and what follows it; none when the text starts otherwise.
std::optional<std::pair<WriterMark, std::string_view>> read_writer_mark(std::string_view text);

// Whether the writer has ended: no process has its id, or the one that has it
// started at another time. This process's own mark, and every doubt (a start
// that cannot be read), count as a writer that still runs.
bool writer_gone(const WriterMark& mark);

// Reads the mark from a name in a folder; none for names that are not ours.
using MarkOfName = std::function<std::optional<WriterMark>(std::string_view name)>;

enum class LeftoverKind { files, folders };

// Removes every entry of `dir` whose name `mark_of` reads a mark from and
// whose writer is gone: files and links (never followed), or with `folders`
// folders too, with all they hold. Failures are skipped; returns how many
// entries went.
std::size_t remove_dead_writers_leftovers(const std::filesystem::path& dir, const MarkOfName& mark_of,
                                          LeftoverKind kind = LeftoverKind::files);

// A private folder for this process's work in `parent` (the system's
// temporary folder, where nothing else would ever clear what a killed
// process left): "<prefix><mark>-<six random>". The folders of the same
// prefix there whose writer is gone, and which this user owns, are removed
// first.
std::expected<platform::PrivateDir, std::error_code> make_work_folder(const std::filesystem::path& parent,
                                                                      std::string_view prefix);

}  // namespace kavex
