#pragma once
// Blocks of a document that come from the reader's arena while a large text
// is read, else from the heap: the tables (Owned) and their entries
// (ArenaVector). An arena block goes back to its chunk when it is dropped (or
// an array grows out of it), and a chunk lives while one of its blocks does,
// so what is taken out of a document stays valid after it. A copy is always
// on the heap: only the reader fills the arena.

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json/arena.hpp"

namespace kavex::toml::detail {

// What a reader fills: the arena, and the blocks of entries that tables grew
// out of, which the next tables take rather than new room (the arena cannot
// reuse a block, and a table grows once or twice while it is read).
class ArenaPool {
public:
    ArenaPool() = default;
    ArenaPool(const ArenaPool&) = delete;
    ArenaPool& operator=(const ArenaPool&) = delete;
    ~ArenaPool() {
        for (auto& s : spares_)
            for (void* b : s.blocks) json::Arena::release(b);
    }

    json::Arena arena;

    void* reuse(std::size_t bytes) noexcept {
        for (auto& s : spares_)
            if (s.bytes == bytes && !s.blocks.empty()) {
                void* b = s.blocks.back();
                s.blocks.pop_back();
                return b;
            }
        return nullptr;
    }
    // Keeps a block of the arena for reuse; false when it cannot (the caller
    // then releases it).
    bool keep(void* block, std::size_t bytes) noexcept {
        try {
            for (auto& s : spares_)
                if (s.bytes == bytes) {
                    s.blocks.push_back(block);
                    return true;
                }
            if (spares_.size() >= kSizes) return false;
            spares_.push_back({bytes, {block}});
            return true;
        } catch (...) {
            return false;
        }
    }

private:
    static constexpr std::size_t kSizes = 8;
    struct Spare {
        std::size_t bytes;
        std::vector<void*> blocks;
    };
    std::vector<Spare> spares_;
};

template <class T>
class ArenaVector {
    static_assert(std::is_nothrow_move_constructible_v<T> && std::is_nothrow_move_assignable_v<T>);
    static_assert(alignof(T) <= 16);

public:
    ArenaVector() noexcept = default;
    ArenaVector(const ArenaVector& o) {
        if (o.size_ == 0) return;
        T* p = allocate(o.size_, nullptr, arena_block_);
        std::size_t done = 0;
        try {
            for (; done < o.size_; ++done) ::new (static_cast<void*>(p + done)) T(o.data_[done]);
        } catch (...) {
            for (std::size_t i = 0; i < done; ++i) p[i].~T();
            deallocate(p, arena_block_);
            throw;
        }
        data_ = p;
        size_ = cap_ = o.size_;
    }
    ArenaVector(ArenaVector&& o) noexcept { steal(o); }
    ArenaVector& operator=(const ArenaVector& o) {
        if (this != &o) {
            ArenaVector copy(o);
            *this = std::move(copy);
        }
        return *this;
    }
    ArenaVector& operator=(ArenaVector&& o) noexcept {
        if (this != &o) {
            release();
            steal(o);
        }
        return *this;
    }
    ~ArenaVector() { release(); }

    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
    T& operator[](std::size_t i) noexcept { return data_[i]; }
    const T& operator[](std::size_t i) const noexcept { return data_[i]; }
    T* begin() noexcept { return data_; }
    T* end() noexcept { return data_ + size_; }
    const T* begin() const noexcept { return data_; }
    const T* end() const noexcept { return data_ + size_; }

    // A new last element, default-made; room for `first` when there was none.
    T& emplace_back(ArenaPool* pool = nullptr, std::size_t first = 4) {
        if (size_ == cap_) grow(cap_ == 0 ? first : cap_ * 2, pool);
        T* e = ::new (static_cast<void*>(data_ + size_)) T();
        ++size_;
        return *e;
    }

    void erase(T* at) noexcept {
        for (T* p = at; p + 1 < end(); ++p) *p = std::move(p[1]);
        data_[--size_].~T();
    }

private:
    T* data_ = nullptr;
    std::uint32_t size_ = 0;
    std::uint32_t cap_ = 0;
    bool arena_block_ = false;

    static T* allocate(std::size_t n, ArenaPool* pool, bool& from_arena) {
        if (pool) {
            void* p = pool->reuse(n * sizeof(T));
            if (!p) p = pool->arena.take(n * sizeof(T), alignof(T));
            if (p) {
                from_arena = true;
                return static_cast<T*>(p);
            }
        }
        from_arena = false;
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    static void deallocate(T* p, bool from_arena) noexcept {
        if (from_arena) json::Arena::release(p);
        else ::operator delete(p);
    }

    void grow(std::size_t n, ArenaPool* pool) {
        if (n > UINT32_MAX) throw std::bad_alloc();
        bool from_arena = false;
        T* p = allocate(n, pool, from_arena);
        for (std::size_t i = 0; i < size_; ++i) {
            ::new (static_cast<void*>(p + i)) T(std::move(data_[i]));
            data_[i].~T();
        }
        if (data_ && !(arena_block_ && pool && pool->keep(data_, cap_ * sizeof(T)))) deallocate(data_, arena_block_);
        data_ = p;
        cap_ = static_cast<std::uint32_t>(n);
        arena_block_ = from_arena;
    }
    void release() noexcept {
        if (!data_) return;
        for (std::size_t i = 0; i < size_; ++i) data_[i].~T();
        deallocate(data_, arena_block_);
        data_ = nullptr;
        size_ = cap_ = 0;
    }
    void steal(ArenaVector& o) noexcept {
        data_ = std::exchange(o.data_, nullptr);
        size_ = std::exchange(o.size_, 0);
        cap_ = std::exchange(o.cap_, 0);
        arena_block_ = std::exchange(o.arena_block_, false);
    }
};

// An object of its own block, or none. The lowest bit of the address (free,
// as T is aligned) marks a block of the arena.
template <class T>
class Owned {
public:
    Owned() noexcept = default;
    // A default-made T, in the arena when it has room.
    static Owned make(json::Arena* arena = nullptr) {
        static_assert(alignof(T) > kArenaBit);
        Owned o;
        if (arena) {
            if (void* p = arena->take(sizeof(T), alignof(T))) {
                try {
                    ::new (p) T();
                } catch (...) {
                    json::Arena::release(p);
                    throw;
                }
                o.bits_ = reinterpret_cast<std::uintptr_t>(p) | kArenaBit;
                return o;
            }
        }
        o.bits_ = reinterpret_cast<std::uintptr_t>(new T());
        return o;
    }
    static Owned from(T v) {
        Owned o;
        o.bits_ = reinterpret_cast<std::uintptr_t>(new T(std::move(v)));
        return o;
    }
    Owned(const Owned& o) : bits_(o ? reinterpret_cast<std::uintptr_t>(new T(*o)) : 0) {}
    Owned(Owned&& o) noexcept : bits_(std::exchange(o.bits_, 0)) {}
    Owned& operator=(const Owned& o) {
        if (this != &o) {
            Owned copy(o);
            *this = std::move(copy);
        }
        return *this;
    }
    Owned& operator=(Owned&& o) noexcept {
        if (this != &o) {
            reset();
            bits_ = std::exchange(o.bits_, 0);
        }
        return *this;
    }
    ~Owned() { reset(); }

    T* get() const noexcept { return reinterpret_cast<T*>(bits_ & ~kArenaBit); }
    T& operator*() const noexcept { return *get(); }
    T* operator->() const noexcept { return get(); }
    explicit operator bool() const noexcept { return bits_ != 0; }
    void reset() noexcept {
        if (!bits_) return;
        T* p = get();
        if (bits_ & kArenaBit) {
            p->~T();
            json::Arena::release(p);
        } else {
            delete p;
        }
        bits_ = 0;
    }

private:
    static constexpr std::uintptr_t kArenaBit = 1;
    std::uintptr_t bits_ = 0;
};

}  // namespace kavex::toml::detail
