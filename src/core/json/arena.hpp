#pragma once
// Where a reader puts the strings, arrays and objects of one large document:
// chunks of 64 KiB, each aligned to its size, filled in order. A block is
// found from its pointer by masking, and its chunk counts the blocks still
// alive; the last one released frees the chunk. So a value taken out of a
// document stays valid after the rest is gone, on whichever thread.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kavex::json {

class Arena {
public:
    static constexpr std::size_t kChunkSize = std::size_t{64} * 1024;
    // Larger blocks come from the heap: they would waste too much of a chunk.
    static constexpr std::size_t kLargestBlock = kChunkSize / 4;
    // Smaller documents keep to the heap, so that a few values kept from
    // them never hold a whole chunk.
    static constexpr std::size_t kSmallestDocument = std::size_t{64} * 1024;

    Arena() noexcept = default;
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    ~Arena() { retire(); }

    // A block of n bytes at the given alignment (at most 16), or null when it
    // is too large for a chunk; the caller then takes it from the heap.
    void* take(std::size_t n, std::size_t align) {
        if (n > kLargestBlock) return nullptr;
        auto p = (reinterpret_cast<std::uintptr_t>(next_) + (align - 1)) & ~(std::uintptr_t{align} - 1);
        if (p + n > reinterpret_cast<std::uintptr_t>(end_)) {
            open_chunk();
            p = (reinterpret_cast<std::uintptr_t>(next_) + (align - 1)) & ~(std::uintptr_t{align} - 1);
        }
        next_ = reinterpret_cast<char*>(p + n);
        ++taken_;
        return reinterpret_cast<void*>(p);
    }

    // Gives back one block taken from some arena.
    static void release(const void* block) noexcept;

private:
    void open_chunk();
    // Lets go of the chunk being filled: it lives on while its blocks do.
    void retire() noexcept;

    char* next_ = nullptr;
    char* end_ = nullptr;
    void* chunk_ = nullptr;
    std::uint64_t taken_ = 0;
};

// Gives back many blocks, one atomic step per run of blocks of one chunk: a
// tree read in order is released mostly in runs.
class ArenaReleaser {
public:
    ArenaReleaser() noexcept = default;
    ArenaReleaser(const ArenaReleaser&) = delete;
    ArenaReleaser& operator=(const ArenaReleaser&) = delete;
    ~ArenaReleaser() { flush(); }
    // Inline: a teardown takes this step for every block of its tree.
    void add(const void* block) noexcept {
        void* chunk = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(block) &
                                              ~(std::uintptr_t{Arena::kChunkSize} - 1));
        if (chunk != chunk_) {
            flush();
            chunk_ = chunk;
        }
        ++count_;
    }
    void flush() noexcept;

private:
    void* chunk_ = nullptr;
    std::uint64_t count_ = 0;
};

}  // namespace kavex::json
