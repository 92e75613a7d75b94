#pragma once
// The process-wide locks of the four resource libraries (MCP servers, prompts,
// skills, projects). Every operation of a library holds its lock from its
// first read to its last write; the libraries never wait for each other.
// An operation that leaves by an exception breaks its lock for the rest of
// the process: whatever it was writing may be half done, so every later
// operation of that library is refused until the program restarts.
//
// Lock order where several are held (the resource backup holds all four):
// MCP, prompt, skill, project; released in the reverse order. A command that
// also holds the App's operation lock (the resource backup's, and a change of
// Codex's MCP servers, whose config.toml the connection's record covers) takes
// that one first; no library operation waits for it.

#include <array>
#include <optional>
#include <string_view>

#include "core/async/sync.hpp"
#include "core/error.hpp"

namespace kavex::resources {

enum class Library : std::uint8_t { Mcp, Prompt, Skill, Project };

inline constexpr std::string_view kMcpLockBroken = "MCP 操作锁不可用。";
inline constexpr std::string_view kPromptLockBroken = "提示词操作锁不可用。";
inline constexpr std::string_view kSkillLockBroken = "技能操作锁不可用。";
inline constexpr std::string_view kProjectLockBroken = "项目目录操作锁不可用。";

// What one library's operations report for a broken lock.
std::string_view broken_lock_text(Library library);

class LibraryGuard {
public:
    LibraryGuard(LibraryGuard&&) noexcept = default;
    LibraryGuard& operator=(LibraryGuard&&) = delete;

private:
    friend Result<LibraryGuard> lock_library(Library, std::optional<std::string_view>);
    explicit LibraryGuard(async::PoisonMutex<std::monostate>::Guard guard) : guard_(std::move(guard)) {}
    async::PoisonMutex<std::monostate>::Guard guard_;
};

// Waits for the library's lock without limit. A broken lock is refused at
// once (CONFIG_AMBIGUOUS) with `broken_text`, the library's own text by default.
Result<LibraryGuard> lock_library(Library library, std::optional<std::string_view> broken_text = std::nullopt);

// All four, in the lock order; the guards go in the reverse order. A broken
// one is refused with its text from `broken_texts` (each library's own where
// none is given), after the locks taken before it were released again.
struct AllLibrariesGuard {
    std::array<std::optional<LibraryGuard>, 4> guards;
    AllLibrariesGuard() = default;
    AllLibrariesGuard(AllLibrariesGuard&&) noexcept = default;
    ~AllLibrariesGuard();
};
Result<AllLibrariesGuard> lock_all_libraries(
    const std::array<std::optional<std::string_view>, 4>& broken_texts = {});

}  // namespace kavex::resources
