#include "core/json/arena.hpp"

#include <new>

namespace kavex::json {

namespace {

// The head of every chunk: the count of its live blocks. While an arena fills
// the chunk the count carries a large bias, so that blocks released meanwhile
// never bring it to zero; the arena takes the bias off (less the blocks it
// handed out) when it moves on.
struct alignas(16) ArenaChunkHead {
    std::atomic<std::uint64_t> live;
};

constexpr std::uint64_t kArenaBias = std::uint64_t{1} << 48;

ArenaChunkHead* arena_chunk_of(const void* block) noexcept {
    return reinterpret_cast<ArenaChunkHead*>(reinterpret_cast<std::uintptr_t>(block) &
                                             ~(std::uintptr_t{Arena::kChunkSize} - 1));
}

void arena_drop(ArenaChunkHead* head, std::uint64_t n) noexcept {
    if (head->live.fetch_sub(n, std::memory_order_acq_rel) == n) {
        head->~ArenaChunkHead();
        ::operator delete(static_cast<void*>(head), std::align_val_t{Arena::kChunkSize});
    }
}

}  // namespace

void Arena::open_chunk() {
    retire();
    void* chunk = ::operator new(kChunkSize, std::align_val_t{kChunkSize});
    auto* head = new (chunk) ArenaChunkHead{};
    head->live.store(kArenaBias, std::memory_order_relaxed);
    chunk_ = chunk;
    next_ = static_cast<char*>(chunk) + sizeof(ArenaChunkHead);
    end_ = static_cast<char*>(chunk) + kChunkSize;
    taken_ = 0;
}

void Arena::retire() noexcept {
    if (!chunk_) return;
    arena_drop(static_cast<ArenaChunkHead*>(chunk_), kArenaBias - taken_);
    chunk_ = nullptr;
    next_ = end_ = nullptr;
    taken_ = 0;
}

void Arena::release(const void* block) noexcept { arena_drop(arena_chunk_of(block), 1); }

void ArenaReleaser::flush() noexcept {
    if (count_) arena_drop(static_cast<ArenaChunkHead*>(chunk_), count_);
    count_ = 0;
}

}  // namespace kavex::json
