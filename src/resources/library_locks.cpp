/*
 * Hands out the process's four library locks as guards, singly or all together. lock_library turns
 * a failed lock into a refusal with the caller's text or the library's own, and lock_all_libraries
 * calls it in enum order.
 */
#include "resources/library_locks.hpp"

namespace kavex::resources {

namespace {

async::PoisonMutex<std::monostate>& mutex_of(Library library) {
    // The enum's value is the index, Mcp 0 to Project 3, so a new library needs a larger array.
    static std::array<async::PoisonMutex<std::monostate>, 4> locks;
    return locks[static_cast<std::size_t>(library)];
}

}  // namespace

std::string_view broken_lock_text(Library library) {
    switch (library) {
        case Library::Mcp: return kMcpLockBroken;
        case Library::Prompt: return kPromptLockBroken;
        case Library::Skill: return kSkillLockBroken;
        case Library::Project: return kProjectLockBroken;
    }
    return kMcpLockBroken;
}

Result<LibraryGuard> lock_library(Library library, std::optional<std::string_view> broken_text) {
    auto guard = mutex_of(library).lock();
    if (!guard)
        return fail(refusal_error(broken_text.value_or(broken_lock_text(library)), RefusalReason::system_unavailable));
    return LibraryGuard(std::move(*guard));
}

AllLibrariesGuard::~AllLibrariesGuard() {
    for (auto it = guards.rbegin(); it != guards.rend(); ++it) it->reset();
}

Result<AllLibrariesGuard> lock_all_libraries(const std::array<std::optional<std::string_view>, 4>& broken_texts) {
    AllLibrariesGuard all;
    for (std::size_t i = 0; i < all.guards.size(); ++i) {
        auto guard = lock_library(static_cast<Library>(i), broken_texts[i]);
        // Leaving here destroys `all`, which frees the locks already taken: if Skill is broken,
        // Prompt goes first, then Mcp.
        if (!guard) return fail(std::move(guard).error());
        all.guards[i].emplace(std::move(*guard));
    }
    return all;
}

}  // namespace kavex::resources
